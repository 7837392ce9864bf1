// The CAT manager's host-data entry points: reads and writes of host blocks through the host-data
// cache, whose miss fill and write-back reach the clusters through the cluster-range operations.
// This file has no lock of its own: a request's ranges are held in the cache (by the caller or
// here), the CAT by "lCATMLock" inside the cache's write-back.
#include <ostream>

#include "cat/CATManager.h"
#include "cat/ClientRequest.h"
#include "cat/HostLbaTracker.h"
#include "cat/PostWriteElem.h"
#include "platform/Fatal.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/DataStore.h"
#include "util/Diagnostics.h"
#include "util/HexPrint.h"
#include "util/Trace.h"
#include "util/Traces.h"

namespace {

constexpr int kReadMark = 0;
constexpr int kWriteMark = 2;

// Fetched anew by each entry point rather than kept. LockAndReadData and LockAndWriteData test the
// result for null and answer DiskPackNotLoaded before they touch the cache.
HostLbaTracker* hostDataCache() {
    return SystemContext::GetInstance()->hostLbaCacheTracker();
}

// A request-level operation in flight, for the diagnostics.
class RequestContext : public DiagnosticContext {
  public:
    // Keeps the heading pointer and the request's address, so both must outlive the context; the
    // derived contexts pass string literals. LUN, LBA and length are copied here, so a dump shows
    // the range as it was when the operation began, while the transaction ID is read from the live
    // request at display time.
    RequestContext(char const* heading, ClientRequest& request)
        : DiagnosticContext(CATManagerDiagnosticsHandler),
          mHeading(heading),
          mRequest(&request),
          mLun(request.mLun),
          mLba(request.mLba),
          mLength(request.mLength) {}
    void DisplayContext(std::ostream& out) override {
        out << mHeading << std::endl
            << "ClientRequest = " << HexPrint(reinterpret_cast<uintptr_t>(mRequest), false)
            << ", LUN = " << mLun << ", LBA = " << HexPrint(mLba, false) << ", length = " << mLength
            << ", transId = " << HexPrint(mRequest->mIOTracker.getID(), true) << std::endl
            << std::endl;
    }

  private:
    char const* mHeading;
    ClientRequest* mRequest;
    uint32_t mLun;
    uint64_t mLba;
    uint32_t mLength;
};

class CATMReadDataContext : public RequestContext {
  public:
    explicit CATMReadDataContext(ClientRequest& request)
        : RequestContext("CATManager::ReadData() context", request) {}
};

class CATMWriteDataContext : public RequestContext {
  public:
    explicit CATMWriteDataContext(ClientRequest& request)
        : RequestContext("CATManager::WriteData() context", request) {}
};

// Times its scope into the accumulator, however it is left.
class LongOperation {
  public:
    // The threshold is narrowed to 32 bits, so it must not exceed 4294967295. The message pointer
    // is handed to the timer, and the callers pass literals.
    LongOperation(PerfAccumulator& accumulator, char const* message, uint64_t thresholdUs)
        : mTimer{&accumulator, 0, message, static_cast<uint32_t>(thresholdUs)} {
        mTimer.start();
    }
    ~LongOperation() { mTimer.sample(); }
    // A copy would take a second sample for the same scope when it is destroyed.
    LongOperation(LongOperation const&) = delete;
    LongOperation& operator=(LongOperation const&) = delete;

  private:
    RequestTimer mTimer;
};

}  // namespace

// Needs a range already locked in request.mCacheTracker, by the caller or by LockAndReadData. The
// result is both returned and left in mStatus.
StatusCode CATManager::ReadData(ClientRequest& request) {
    wvEvent(kReadMark, nullptr, 0);
    DiagnosticContextOf<CATMReadDataContext> context(request);
    HostLbaTracker* const cache = hostDataCache();
    CacheTrackerObject* const cto = request.mCacheTracker;
    StatusCode const status = cache->LookupRange(*cto, request.mIOTracker);
    if (status == StatusCode::Success) {
        request.mDataWindow = cto->mWindow;
    }
    // A transport read is answered from the locked range, which goes with the request.
    if (status != StatusCode::Success || (request.mFlags & ClientRequest::kFromTransport) == 0) {
        // On a failed lookup the lock is dropped even for a transport read, since there is no data
        // to answer from. Clearing the pointer shows that the request no longer holds a range, so
        // a non-null tracker after the call means the lock is still to be released.
        cache->UnlockRange(*cto);
        request.mCacheTracker = nullptr;
    }
    request.mStatus = status;
    return status;
}

// A missing cache or a refused lock returns before ReadData runs, so request.mStatus is not set on
// those paths and the return value is the one to test. After a successful transport read the range
// is still locked.
StatusCode CATManager::LockAndReadData(ClientRequest& request) {
    HostLbaTracker* const cache = hostDataCache();
    if (cache == nullptr) {
        return StatusCode::DiskPackNotLoaded;
    }
    StatusCode const status = cache->LockRange(request.mLun, request.mLba, request.mLength,
                                               request.mCacheTracker, request.mIOTracker, 0);
    if (status != StatusCode::Success) {
        return status;
    }
    return ReadData(request);
}

void CATManager::ReadAhead(unsigned long lun, unsigned long long lba, unsigned long length,
                           IOTracker& tracker) {
    wvEvent(kReadMark, nullptr, 0);
    // Must stay a named local: an unnamed temporary would be destroyed, and take its sample,
    // before the read-ahead starts.
    LongOperation timed(mReadAheadPerf, "Long CATM readahead detected, duration = ", kLongReadAheadUs);
    // Read-ahead is a hint: a range it could not read is read when the host asks for it.
    (void)hostDataCache()->ReadAheadRange(lun, lba, length, tracker);
}

// Writes several locked ranges as one unit. Every tag's range is looked up first, then a single
// WriteRangeMultiple covers them all, and at the end each remaining lock is released and the
// outcome handed to the tags' requests.
StatusCode CATManager::WriteData(PostWriteElem& element) {
    wvEvent(kWriteMark, nullptr, 0);
    LongOperation timed(mWriteDataPerf,
                        "Long CATM write detected (PWE request), duration = ", kLongUnitWriteUs);
    HostLbaTracker* const cache = hostDataCache();
    StatusCode result = StatusCode::Success;
    // One failed lookup stops the whole unit: with three tags and an error on the second, the
    // third is not looked up and nothing is written, yet all three go through the release loop
    // below.
    for (uint32_t i = 0; i < element.numEntries; ++i) {
        StatusCode const status = cache->LookupRange(*element.entries[i].cto, *element.setIot);
        if (status != StatusCode::Success) {
            tracef(catmTraceErrorFlow, "%s:%u CATManager::WriteData error during LookupRange (%s)\n",
                   __FILE__, unsigned(__LINE__), status.Dump().c_str());
            result = status;
            break;
        }
    }
    if (result == StatusCode::Success) {
        result = cache->WriteRangeMultiple(element);
        if (result != StatusCode::Success) {
            tracef(catmTraceErrorFlow, "%s:%u CATManager::WriteData error writing to disk (%s)\n", __FILE__,
                   unsigned(__LINE__), result.Dump().c_str());
        }
    }
    // Runs on success and failure alike and over every tag, including those the lookup loop did
    // not reach, because their ranges are locked too. Nulling cto keeps a later pass over the
    // element from unlocking the same range twice.
    for (uint32_t i = 0; i < element.numEntries; ++i) {
        PostWriteElem::Entry& tag = element.entries[i];
        if (tag.cto != nullptr) {
            cache->UnlockRange(*tag.cto);
            tag.cto = nullptr;
        }
        // A tag refused on its own (its range, say) keeps its own status.
        if (tag.head != nullptr && tag.head->mStatus == StatusCode::Success) {
            tag.head->mStatus = result;
        }
    }
    return result;
}

// Needs a locked range in request.mCacheTracker and always gives it up, whatever the outcome. A
// caller that wants to try again has to lock the range anew.
StatusCode CATManager::WriteData(ClientRequest& request, bool) {
    wvEvent(kWriteMark, nullptr, 0);
    LongOperation timed(mWriteDataPerf,
                        "Long CATM write detected (Single request), duration = ", kLongSingleWriteUs);
    DiagnosticContextOf<CATMWriteDataContext> context(request);
    HostLbaTracker* const cache = hostDataCache();
    CacheTrackerObject& cto = *request.mCacheTracker;
    StatusCode status = cache->LookupRange(cto, request.mIOTracker);
    // A failed lookup skips the write and its status is the one reported; otherwise the write's
    // own status replaces it.
    if (status == StatusCode::Success) {
        status = cache->WriteRange(cto, request.mIOTracker);
    }
    cache->UnlockRange(cto);
    request.mCacheTracker = nullptr;
    request.mStatus = status;
    return status;
}

// Puts the request's data into the cache, locks the whole clusters around it, writes them through
// WriteData, then drops the data's range from the cache again. The request's LBA and length are
// the caller's own again on return.
StatusCode CATManager::LockAndWriteData(ClientRequest& request) {
    HostLbaTracker* const cache = hostDataCache();
    if (cache == nullptr) {
        return StatusCode::DiskPackNotLoaded;
    }
    uint64_t const lba = request.mLba;
    uint32_t const length = request.mLength;
    // The cache takes a reference of its own: the caller keeps the one it holds.
    request.mDataStore->IncRef();
    // If the cache does not take the range, the reference added for it has to be given back here,
    // or the data store would keep one count too many.
    StatusCode status = cache->AddRange(request.mLun, lba, length, *request.mDataStore, request.mIOTracker);
    if (status != StatusCode::Success) {
        request.mDataStore->DecRef();
        return status;
    }
    // Widens the range to whole clusters of 8 blocks. For LBA 13 and length 10 the last block is
    // 22, start is 8, (22 - 8) >> 3 is 1, so 2 clusters and a widened length of 16 cover blocks 8
    // to 23. The length must be at least 1.
    uint64_t const start = lba & ~uint64_t{7};
    uint64_t const clusters = ((lba + length - 1 - start) >> 3) + 1;
    uint32_t const widened = static_cast<uint32_t>(clusters * 8);
    status = cache->LockRange(request.mLun, start, widened, request.mCacheTracker, request.mIOTracker, 0);
    if (status == StatusCode::Success) {
        // The request carries the widened range only during WriteData, so that its diagnostic
        // context shows what is really written. WriteData also releases the lock taken above,
        // hence no unlock here.
        request.mLba = start;
        request.mLength = widened;
        status = WriteData(request, false);
        request.mLba = lba;
        request.mLength = length;
    }
    // Done even when the lock or the write failed, so the range added above does not stay behind.
    // It uses the caller's unwidened range, the same one given to AddRange. A write error takes
    // precedence over an invalidation error in the result.
    StatusCode const invalidated = cache->InvalidateRange(request.mLun, lba, length, request.mIOTracker);
    return status == StatusCode::Success ? invalidated : status;
}
