// The range caches' diagnostics: the state dump, the timings report, a dump of cached elements,
// and the internal consistency check of each clean cached range against a fresh read of the data
// it caches.
#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <ostream>
#include <vector>

#include "journal/CacheRangeTracker.h"
#include "journal/MemoryPoolLRU.h"
#include "platform/LockOrder.h"
#include "services/IOTracker.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/DataWindowCursor.h"
#include "util/HexPrint.h"
#include "util/LockObjectBase.h"
#include "util/MemoryPool.h"

using CacheRangeObject = CacheRangeTracker::CacheRangeObject;

namespace {

CacheRangeObject* nextOf(CacheRangeObject& cro) {
    return static_cast<CacheRangeObject*>(cro.pNext);
}

// The first `length` bytes of the window, flat.
std::vector<unsigned char> bytesOf(DataWindow& window, uint64_t length) {
    std::vector<unsigned char> bytes;
    bytes.reserve(length);
    for (DataWindowCursor cursor(window); !cursor.AtEnd(); cursor.Advance(cursor.Available())) {
        bytes.insert(bytes.end(), cursor.Data(), cursor.Data() + cursor.Available());
    }
    bytes.resize(std::min<uint64_t>(bytes.size(), length));
    return bytes;
}

// The range's own elements as its store caches them.
std::vector<unsigned char> cachedBytes(CacheRangeObject& cro, uint32_t element) {
    uint64_t const length = uint64_t{cro.mRangeLen} * element;
    DataWindow window(*cro.mStore, static_cast<unsigned long>((cro.mRangeBase - cro.mStoredBase) * element),
                      static_cast<unsigned long>(length));
    return bytesOf(window, length);
}

void keepFirst(StatusCode& result, StatusCode status) {
    if (result == StatusCode::Success) {
        result = status;
    }
}

}  // namespace

void CacheRangeTracker::Dump(std::ostream& out, bool full) {
    IOTracker iot(IOTracker::ReadOnly);
    out << CacheName() << " CACHE RANGE TRACKER'S STATE\n"
        << "current IOTracker = " << HexPrint(iot.getID()) << "\n"
        << *mMemPool << " entries on LRU: " << MemoryPool::LRU::Of(*mMemPool).mList.size() << "\n"
        << "Number of sets = " << mSets.size() << "\n";
    if (!full) {
        return;
    }
    // Unlocked: a dump for a quiet system, or for one that has stopped.
    uint32_t onLRU = 0;
    for (uint32_t set = 0; set < mSets.size(); ++set) {
        if (mSets[set].pHead == nullptr) {
            continue;
        }
        out << "\nSet# " << set << "\n";
        for (auto* cro = static_cast<CacheRangeObject*>(mSets[set].pHead); cro != nullptr;
             cro = nextOf(*cro)) {
            out << *cro;
            onLRU += cro->mOnLRU != 0 ? 1 : 0;
        }
    }
    out << "LRU entries found: " << onLRU << "\n";
}

void CacheRangeTracker::PerfInfo(std::ostream& out, bool brief, bool reset) {
    ReportTimings(out,
                  {{"Cache Lookup timings:", mLookupPerf},
                   {"Cache LockMultiple timings:", mLockMultiplePerf},
                   {"Cache Lock timings:", mLockPerf},
                   {"Cache Unlock timings:", mUnlockPerf},
                   {"Cache Add timings:", mAddPerf},
                   {"Cache Invalidate timings:", mInvalidatePerf}},
                  brief, reset);
}

StatusCode CacheRangeTracker::dumpSectors(unsigned long set, unsigned long long lba, unsigned long count,
                                          IOTracker& iot, bool fromDisk, std::ostream& out) {
    // Sets and counts past the cache's 32 bits are refused whole, never cut short.
    StatusCode status = set > UINT32_MAX     ? StatusCode::CACHE_InvalidSet
                        : count > UINT32_MAX ? StatusCode::CACHE_InvalidRange
                                             : StatusCode::Success;
    if (status == StatusCode::Success && fromDisk) {
        // Dropped, the elements are read afresh below; what the journal still holds is spilled first.
        status = InvalidateRange(uint32_t(set), lba, uint32_t(count), iot);
    }
    CacheTrackerObject* cto = nullptr;
    if (status == StatusCode::Success) {
        status = LockAndLookupRange(uint32_t(set), lba, uint32_t(count), cto, iot, 0);
    }
    if (status != StatusCode::Success) {
        out << "read failed : status code " << status << "\n";
        return status;
    }
    std::vector<unsigned char> const bytes = bytesOf(cto->mWindow, uint64_t{count} * GetElementSize());
    byteDump(bytes.data(), static_cast<unsigned long>(bytes.size()), out);
    out << std::dec << std::setfill(' ');
    UnlockRange(*cto);
    return status;
}

StatusCode CacheRangeTracker::internalConsistencyCheck(std::ostream& out, bool verbose) {
    StatusCode result = StatusCode::Success;
    IOTracker iot(IOTracker::ReadOnly);
    // Held for iot, the reads below pass it at once.
    ExtendingLockObject* const first = LockBeforeRanges();
    if (first != nullptr) {
        first->LockShared(iot);
    }
    mLock.LockExclusive();
    for (uint32_t set = 0; set < mSets.size(); ++set) {
        if (mSets[set].pHead == nullptr) {
            continue;
        }
        out << "Checking Set " << set << " ";
        for (auto* cro = static_cast<CacheRangeObject*>(mSets[set].pHead); cro != nullptr;
             cro = nextOf(*cro)) {
            out << "\nRange " << HexPrint(cro->mStoredBase) << "-"
                << HexPrint(cro->mStoredBase + cro->mStoredLen);
            if (cro->mStore == nullptr || cro->mDataNotValid != 0) {
                out << " has no store";
            } else if (LockObjectBase::bypass || cro->mLock.isLocked()) {
                out << " is LOCKED... skipping";
            } else if (cro->mDirtyCount != 0 || cro->IsPinned()) {
                out << " is dirty";  // its newer data is not on the disk yet
            } else if (StatusCode const checked = checkRange(set, *cro, iot, out, verbose);
                       checked != StatusCode::Success) {
                keepFirst(result, checked);
                if (checked != StatusCode::CLT_CachedDataNotConsistent) {
                    break;  // a failed read ends the set's check
                }
            }
        }
        out << "\n";
    }
    mLock.LockRelease();
    if (first != nullptr) {
        first->LockRelease(iot);
    }
    return result;
}

bool CacheRangeTracker::SetHoldsRanges(uint32_t set) {
    mLock.LockExclusive();
    bool const holds = set < mSets.size() && mSets[set].pHead != nullptr;
    mLock.LockRelease();
    return holds;
}

void CacheRangeTracker::WalkCleanRanges(uint32_t set, IOTracker& iot, CleanRangeVisitor const& visit) {
    mLock.LockExclusive();
    auto* cro = set < mSets.size() ? static_cast<CacheRangeObject*>(mSets[set].pHead) : nullptr;
    while (cro != nullptr) {
        if (cro->mLock.isLocked() || cro->mStore == nullptr || cro->mDataNotValid != 0) {
            break;  // never wait for another task's range
        }
        if (cro->mDirtyCount != 0 || cro->IsPinned()) {
            cro = nextOf(*cro);
            continue;
        }
        // Held for iot, the range keeps its place and data without the tracker lock: every other
        // locker meets a range of another transaction and backs off, and eviction passes it over.
        {
            lockorder::Unordered free;  // under the tracker lock: a free range waits for nothing
            cro->mLock.LockExclusiveExtending(iot);
        }
        mLock.LockRelease();
        bool const more = visit(cro->mRangeBase, cro->mRangeLen, cachedBytes(*cro, GetElementSize()));
        mLock.LockExclusive();
        CacheRangeObject* const next = nextOf(*cro);
        cro->mLock.UnextendLock(iot);
        cro->mLock.LockReleaseExtending();
        cro = more ? next : nullptr;
    }
    mLock.LockRelease();
}

StatusCode CacheRangeTracker::checkRange(uint32_t set, CacheRangeObject& cro, IOTracker& iot,
                                         std::ostream& out, bool verbose) {
    // Held for the check's own transaction, the range stays put without the tracker lock: every
    // other locker meets a range of another transaction and backs off.
    {
        lockorder::Unordered free;  // under the tracker lock, of no other transaction: waits for nothing
        cro.mLock.LockExclusiveExtending(iot);
    }
    mLock.LockRelease();

    char name[kSemNameSize];
    buildSemName(name, set, cro.mStoredBase, cro.mStoredLen, iot.getID());
    auto* const scratch = new CacheRangeObject(*cro.mSetList, this, *cro.mSplayRoot, mMemPool,
                                               cro.mStoredBase, cro.mStoredLen, name);
    // Locked, the scratch range is passed over by the pool's eviction while it is on the LRU list:
    // it is in no set to be unlinked from.
    {
        lockorder::Unordered fresh;            // no other task knows the scratch range
        (void)scratch->mLock.LockExclusive();  // a new lock: taken at once
    }
    StatusCode status = ReadRangeNotPresent(set, *scratch, iot, false);
    if (status == StatusCode::DiskNotPresent) {
        // A member pulled at run time: its ranges stay cached until it returns or the pack goes.
        out << " disk not present... skipping";
        status = StatusCode::Success;
    } else if (status != StatusCode::Success) {
        out << "ERROR: reading range " << HexPrint(cro.mStoredBase) << "-"
            << HexPrint(cro.mStoredBase + cro.mStoredLen) << " from disk";
    } else {
        // Only the range's own elements: the rest of a stored range (a split piece's siblings, a
        // read widened past the range) is never served from this range and may have moved on.
        uint32_t const element = GetElementSize();
        unsigned long const length = static_cast<unsigned long>(uint64_t{cro.mRangeLen} * element);
        DataWindow fresh(*scratch->mStore,
                         static_cast<unsigned long>((cro.mRangeBase - scratch->mStoredBase) * element),
                         length);
        std::vector<unsigned char> disk = bytesOf(fresh, length);
        fresh.clear();
        std::vector<unsigned char> cached = cachedBytes(cro, element);
        if (disk == cached) {
            out << (verbose ? " checked ok" : ".");
        } else {
            out << " INCONSISTENT ERROR entries on disk != cache (set, rangestart, length)=(" << set << ", "
                << HexPrint(cro.mStoredBase) << ", " << cro.mStoredLen << ") ERROR: cache != disk";
            if (verbose) {
                out << "\nDISK COPY\n";
                hexDump(disk.data(), length, out);
                out << "CACHE COPY\n";
                hexDump(cached.data(), length, out);
            }
            status = StatusCode::CLT_CachedDataNotConsistent;
        }
    }

    mLock.LockExclusive();
    DropData(*scratch);
    delete scratch;
    cro.mLock.UnextendLock(iot);
    cro.mLock.LockReleaseExtending();
    return status;
}
