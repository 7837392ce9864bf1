#include "host/WriteJournal.h"

#include <iomanip>
#include <ostream>

#include "cat/HostLbaTracker.h"
#include "cat/PostWriteElem.h"
#include "diskpack/DiskPackManager.h"
#include "host/HostRequest.h"
#include "host/J1Tag.h"
#include "host/WJMemoryPool.h"
#include "host/WriteBuffer.h"
#include "journal/NVRam.h"
#include "services/SystemContext.h"
#include "util/Assert.h"
#include "util/DataStore.h"
#include "util/Trace.h"
#include "util/Traces.h"

PerfAccumulator j1FlushPerfAccumulator;

namespace {
bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}

// "0x" and the id's two 32-bit halves in hexadecimal, low half first.
void printPackId(std::ostream& out, uint32_t low, uint32_t high) {
    out << "0x" << std::hex << std::setfill('0') << std::setw(8) << low << std::setw(8) << high << std::dec
        << std::setfill(' ');
}

// The J1 tag table emptied for the pack being loaded, with its id in the header.
void resetTagTable() {
    auto* const header = static_cast<_wjtagheader*>(nvram::GetInstance()->GetBuffer(J1Tag::kTagTable));
    if (header == nullptr) {
        return;  // the tag table's own load has failed the pack load already
    }
    DiskPackId const current = DiskPackManager::GetInstance()->getDiskPackId();
    if (current.getLow() != header->packIdLow || current.getHigh() != header->packIdHigh) {
        if (tracing(j1TraceVRBLInfo)) {
            j1TraceVRBLInfo << "J1Replay: DiskPackId MISMATCH, ";
            j1TraceVRBLInfo << "\tcurrent = ";
            printPackId(j1TraceVRBLInfo, current.getLow(), current.getHigh());
            j1TraceVRBLInfo << "\tjournal = ";
            printPackId(j1TraceVRBLInfo, header->packIdLow, header->packIdHigh);
            j1TraceVRBLInfo << std::endl;
        }
    }
    J1Tag::resetTagCache(header, J1Tag::kMaxTags);
    header->packIdLow = current.getLow();
    header->packIdHigh = current.getHigh();
}
}  // namespace

// Never destroyed: its pools' stores may be released until the process ends.
WriteJournal* WriteJournal::GetInstance() {
    static WriteJournal* const instance = new WriteJournal;
    return instance;
}

StatusCode WriteJournal::Initialize() {
    mCount = 0;
    return StatusCode::Success;
}

StatusCode WriteJournal::LoadDiskPack() {
    if (tracing(j1TraceVRBLJournal)) {
        j1TraceVRBLJournal << "LoadDiskPack" << std::endl;
    }
    auto* const partition = static_cast<unsigned char*>(nvram::GetInstance()->GetBuffer(kWritePartition));
    if (partition == nullptr) {
        if (tracing(j1TraceErrorFlow)) {
            j1TraceErrorFlow << "WJ failed to get NVRAM buffer address" << std::endl;
        }
        return StatusCode::InitFailed;
    }
    // One pool serves every load: it holds no blocks, and stores of an earlier load may still
    // refer to it. The partition is recorded for the driver again.
    if (pWJMemoryPool.load() == nullptr) {
        pWJMemoryPool = new WJMemoryPool(partition, kWritePartitionBytes, 0);
    } else {
        SetWPartitionStart(partition, kWritePartitionBytes, 0);
    }
    pHostLbaTracker = SystemContext::GetInstance()->hostLbaCacheTracker();
    resetTagTable();
    return StatusCode::Success;
}

StatusCode WriteJournal::LoadDiskPack2() {
    if (tracing(j1TraceVRBLJournal)) {
        j1TraceVRBLJournal << "LoadDiskPack2" << std::endl;
    }
    SetupBuffer();
    return StatusCode::Success;
}

StatusCode WriteJournal::ProcessHostWrite(ClientRequest& request, unsigned long sequence) {
    StatusCode const cached = CacheHostWrite(request);
    if (cached == StatusCode::Success) {
        StageHostWrite(request, sequence, nullptr);
    }
    return cached;
}

StatusCode WriteJournal::CacheHostWrite(ClientRequest& request) {
    if (tracing(j1TraceVRBMJournal)) {
        j1TraceVRBMJournal << "PostHostWrite " << static_cast<void*>(&request) << " LUN = " << request.mLun
                           << " LBA = " << request.mLba << " length = " << request.mLength
                           << " transId = " << request.mIOTracker.getID() << std::endl;
    }
    return addToCache(request);
}

WJTAG* WriteJournal::ReserveTag() {
    return J1Tag::GetInstance()->AllocateTag();
}

void WriteJournal::StageHostWrite(ClientRequest& request, unsigned long sequence, WJTAG* reserved) {
    J1Tag* const j1 = J1Tag::GetInstance();
    WJTAG* const tag = j1->SetupTag(request, unsigned(sequence), reserved);
    if (tag == nullptr) {
        reportBinaryAssertion(__FILE__, __LINE__, "ProcessHostWrite", "(uint)tag", 0, "asserted to be ",
                              "!=", "0", 0);
    }
    // From here on a write dispatcher may write the request and release it: it is not touched again.
    ++mCount;
    j1->WakeWorker(false);
    if (tracing(j1TraceVRBMJournal)) {
        j1TraceVRBMJournal << "ProcessHostWrite: count = " << mCount << std::endl;
    }
}

StatusCode WriteJournal::PostWriteRequest(PostWriteElem& unit, unsigned long budget) {
    if (tracing(j1TraceVRBHJournal)) {
        j1TraceVRBHJournal << ">>PostWriteRequest" << std::endl;
    }
    J1Tag::GetInstance()->Coalesce(unit, budget);
    mCount -= unit.numEntries;
    if (tracing(j1TraceVRBHJournal)) {
        j1TraceVRBHJournal << "<<PostWriteRequest " << static_cast<void*>(&unit) << std::endl;
    }
    return StatusCode::Success;
}

// The staged data becomes what later reads of its blocks see (the cache takes the reference taken
// here; the request's own goes to the tag), and read-ahead windows it makes stale are dropped.
StatusCode WriteJournal::addToCache(ClientRequest& request) {
    HostLbaTracker* const cache = pHostLbaTracker;
    if (cache == nullptr || request.mDataStore == nullptr) {
        return StatusCode::Success;
    }
    request.mDataStore->IncRef();
    StatusCode status =
        cache->AddRange(request.mLun, request.mLba, request.mLength, *request.mDataStore, request.mIOTracker);
    if (status != StatusCode::Success) {
        if (tracing(j1TraceErrorFlow)) {
            j1TraceErrorFlow << "2. WARN: Unable to add range to cache (" << status
                             << ") Lun: " << request.mLun << " LBA: " << request.mLba << "(" << std::hex
                             << request.mLba << std::dec << ")"
                             << " Len: " << request.mLength << std::endl;
        }
        request.mDataStore->DecRef();
        return status;
    }
    status = cache->CheckAndInvalidateReadAheadWindow(request.mLun, request.mLba, request.mLength);
    if (status != StatusCode::Success && tracing(j1TraceErrorFlow)) {
        j1TraceErrorFlow << "2. WARN: Unable to remove range out of read ahead windows (" << status << ")"
                         << std::endl;
    }
    return status;
}

StatusCode WriteJournal::PostWriteComplete(PostWriteElem& unit) {
    StatusCode status = StatusCode::Success;
    if (HostLbaTracker* const cache = pHostLbaTracker) {
        for (uint32_t i = 0; i < unit.numEntries; ++i) {
            PostWriteElem::Entry& entry = unit.entries[i];
            status = cache->InvalidateRange(entry.lun, entry.lba, entry.length, *entry.iot);
        }
    }
    (void)J1Tag::GetInstance()->Destroy(unit);  // the tag is dropped either way
    return status;
}
