#include "host/TopEnd.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <ostream>
#include <string>

#include "cat/CATManager.h"
#include "cat/HostLbaTracker.h"
#include "host/HRManager.h"
#include "host/HostRequest.h"
#include "host/HostWriteSnoop.h"
#include "host/J1Tag.h"
#include "host/SplitWrite.h"
#include "host/WriteJournal.h"
#include "platform/Clock.h"
#include "platform/Semaphores.h"
#include "platform/Tasks.h"
#include "services/FlashConfigData.h"
#include "services/SystemContext.h"
#include "util/ConsoleCommand.h"
#include "util/DataStore.h"
#include "util/Diagnostics.h"
#include "util/OsWrappers.h"
#include "util/Trace.h"
#include "util/Traces.h"

namespace {

constexpr int kHandlerPriority = 115;

bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}

int HostRequestHandlerThread(TASK_ARG) {
    TopEnd::GetInstance()->HostRequestHandlerLoop();
    return 0;
}

void TopEndDiags(std::ostream& out) {
    out << "These are the diags for the TopEnd\n"
        << "READ requests on read queue " << TopEnd::GetInstance()->readQueueLength() << "\n";
}

void throughputHistoryDiags(std::ostream& out) {
    TopEnd::GetInstance()->DumpThroughputHistory(out);
}

}  // namespace

// Never destroyed: the receivers read its flags until the process ends.
TopEnd* TopEnd::GetInstance() {
    static TopEnd* const instance = new TopEnd;
    return instance;
}

TopEnd::TopEnd()
    : pSnooper(HostWriteSnoop::GetInstance()),
      pHRManager(HRManager::GetInstance()),
      pWriteJournal(WriteJournal::GetInstance()) {}

StatusCode TopEnd::Initialize() {
    pSnooper = HostWriteSnoop::GetInstance();
    pHRManager = HRManager::GetInstance();
    pWriteJournal = WriteJournal::GetInstance();
    if (mReadQueueSem == nullptr) {
        // The read dispatchers are alike: the one idle the shortest takes the next read.
        mReadQueueSem = semCCreate(SEM_Q_PRIORITY | SEM_Q_TIES_NEWEST, 0);
    }
    if (mPackLoadedSem == nullptr) {
        mPackLoadedSem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    }
    static ConsoleCommand oneAtATime("oneatatime", "Set one-at-a-time mode on/off", OneAtATimeCommandhandler);
    static ConsoleCommand history("throughputHistory", "Dumps the system throughput history",
                                  throughputHistoryCommandHandler);
    static DiagnosticHandler topEndDiags(TopEndDiags, 50);
    static DiagnosticHandler historyDiags(throughputHistoryDiags, 185);
    if (vxworks_thread_create(&mHandlerTask, "tHRHThread", HostRequestHandlerThread, 0, kHandlerPriority)) {
        mHandlerTask = 0;
        if (tracing(hrmTraceErrorFlow)) {
            hrmTraceErrorFlow << "tHRHThread was not created\n" << std::flush;
        }
        return StatusCode::InitFailed;
    }
    return StatusCode::Success;
}

StatusCode TopEnd::LoadDiskPack() {
    pHostLbaTracker = SystemContext::GetInstance()->hostLbaCacheTracker();
    mPackLoaded = 1;
    if (mPackLoadedSem != nullptr) {
        (void)semGive(mPackLoadedSem);  // a binary semaphore: a second give changes nothing
    }
    return StatusCode::Success;
}

void TopEnd::setOneAtATime() {
    if (mOneAtATime != 0) {
        return;
    }
    // The key as it stands: demo mode keeps the code-driven flag clear.
    uint32_t demo = 0;
    if (FlashConfigData::GetInstance()->GetValueUint32(FlashConfigData::DemoMode, demo) !=
            StatusCode::Success ||
        demo == 0) {
        mOneAtATime = 1;
    }
}

void TopEnd::noteOneAtATimeWrite(bool throttled) {
    ++mOneAtATimeWrites;
    if (throttled) {
        ++mThrottledOneAtATimeWrites;
    }
}

// ---- the handler

void TopEnd::HostRequestHandlerLoop() {
    for (;;) {
        while (mPackLoaded == 0) {
            // Looks again every 2 seconds; the load's give ends the wait early.
            (void)semTake(mPackLoadedSem, 2 * sysClkRateGet());
        }
        ClientRequest* const request = pHRManager->getRequest();
        if (request != nullptr) {
            HandleRequest(*request);
        }
    }
}

void TopEnd::HandleRequest(ClientRequest& request) {
    request.mIOTracker.renewID();  // never 0
    if (request.isWrite() && SystemContext::GetInstance()->hostReadOnly()) {
        discardWrite(request);
        return;
    }
    AdjustedRuns const runs =
        request.isWrite() ? pSnooper->PartitionsCheckAndAdjust(request) : pSnooper->Adjust(request);
    if (runs.CrossesRecords() && request.isWrite()) {
        stageWriteInPieces(request, runs);
        return;
    }
    if (runs.CrossesRecords()) {
        readInPieces(request, runs);
        return;
    }
    unsigned long const sequence = ++mSequence;
    if (request.isWrite()) {
        stageWrite(request, sequence);
        return;
    }
    uint64_t const bytes = uint64_t(request.mLength) * 512;
    StatusCode const status = ProcessHostRead(request, sequence);
    if (status == StatusCode::Success) {
        // Queued: the request is the read dispatchers' (one may have answered and freed it).
        mReadBytes += bytes;
        semGive(mReadQueueSem);
        return;
    }
    request.mStatus = status;
    if (tracing(hrmTraceErrorFlow)) {
        hrmTraceErrorFlow << "host read failed " << status << "\n" << std::flush;
    }
    pHRManager->putResponse(request);
}

// The request's own reference to its write data (the last one gives the buffer back).
void TopEnd::dropWriteData(ClientRequest& request) {
    if (request.isWrite() && request.mDataStore != nullptr) {
        request.mDataStore->DecRef();
        request.mDataStore = nullptr;
    }
}

// Host read-only mode: the write's data is thrown away and the host told it was written.
void TopEnd::discardWrite(ClientRequest& request) {
    request.mStatus = StatusCode::Success;
    dropWriteData(request);
    pHRManager->putResponse(request);
}

// Whatever the answer needs happens before StageHostWrite: from there on a write dispatcher may
// write the request and free it at any moment.
void TopEnd::stageWrite(ClientRequest& request, unsigned long sequence) {
    StatusCode const status = pWriteJournal->CacheHostWrite(request);
    request.mStatus = status;
    if (status != StatusCode::Success) {
        if (tracing(hrmTraceErrorFlow)) {
            hrmTraceErrorFlow << "host write failed " << status << "\n" << std::flush;
        }
        dropWriteData(request);
        pHRManager->putResponse(request);
        return;
    }
    mWriteBytes += uint64_t(request.mLength) * 512;
    WJTAG* const tag = pWriteJournal->ReserveTag();  // a full table holds the answer back too
    // In one-at-a-time mode it is answered once its data is on the disks (ReleaseRequest). Else
    // now: its data is what reads see, its tag is taken, and a flush waits for it until its
    // record is freed.
    if (!inOneAtATimeMode()) {
        request.mFlags |= ClientRequest::kHold;
        pHRManager->putResponse(request);
    }
    pWriteJournal->StageHostWrite(request, sequence, tag);
}

// A write over the start of an alignment record: one staged write per piece. The host's request is
// answered as stageWrite answers it, and released with its last piece.
void TopEnd::stageWriteInPieces(ClientRequest& request, AdjustedRuns const& runs) {
    auto* const split = new SplitWrite(request, runs.size());
    StatusCode status = StatusCode::Success;
    for (AdjustedRun const& run : runs) {
        WritePiece* const piece = split->MakePiece(run);
        if (status == StatusCode::Success) {
            status = pWriteJournal->ProcessHostWrite(*piece, ++mSequence);
        }
        if (status != StatusCode::Success) {
            split->Abandon(*piece, status);
        }
    }
    request.mStatus = status;
    if (status != StatusCode::Success) {
        if (tracing(hrmTraceErrorFlow)) {
            hrmTraceErrorFlow << "host write failed " << status << "\n" << std::flush;
        }
    } else {
        mWriteBytes += uint64_t(request.mLength) * 512;
    }
    if (status != StatusCode::Success || !inOneAtATimeMode()) {
        request.mFlags |= ClientRequest::kHold;
        pHRManager->putResponse(request);
    }
    split->PieceDone(StatusCode::Success);  // the handler's own count
}

// A read over the start of an alignment record, served here: each piece read through the host-data
// cache at its own internal LBA, the answer their data in host order.
void TopEnd::readInPieces(ClientRequest& request, AdjustedRuns const& runs) {
    ++mSequence;
    request.mCacheTracker = nullptr;
    DataWindow data;
    StatusCode status = StatusCode::Success;
    for (AdjustedRun const& run : runs) {
        ClientRequest piece;
        piece.mLun = request.mLun;
        piece.mLba = run.internalLba;
        piece.mLength = run.count;
        status = CATManager::GetInstance()->LockAndReadData(piece);
        // The read's answer stands: a refused commit of what it journalled is taken back by the commit hooks.
        (void)piece.mIOTracker.commit();
        if (status != StatusCode::Success) {
            break;
        }
        DataWindow blocks(piece.mDataWindow, 0, uint64_t(run.count) * 512);
        data.add(blocks);
    }
    request.mStatus = status;
    if (status == StatusCode::Success) {
        request.mDataWindow = data;
        mReadBytes += uint64_t(request.mLength) * 512;
    } else if (tracing(hrmTraceErrorFlow)) {
        hrmTraceErrorFlow << "host read failed " << status << "\n" << std::flush;
    }
    pHRManager->putResponse(request);
}

StatusCode TopEnd::ProcessHostRead(ClientRequest& request, unsigned long sequence) {
    request.mCacheTracker = nullptr;
    HostLbaTracker* const cache = pHostLbaTracker;
    if (cache == nullptr) {
        PushToReadQueue(request, sequence);  // the read dispatcher answers it
        return StatusCode::Success;
    }
    DataWindow window;
    bool const checked = cache->CheckReadAheadRange(window, request.mLun, request.mLba, request.mLength) ==
                         StatusCode::Success;
    bool const fewQueued = mReadQueueLength <= kQueuedReadsMax;
    uint32_t found = window.GetLength() / 512;
    bool const fromWindow = checked && fewQueued && found == request.mLength;
    if (!fromWindow) {
        StatusCode const status = cache->LockRange(request.mLun, request.mLba, request.mLength,
                                                   request.mCacheTracker, request.mIOTracker, 0);
        if (status != StatusCode::Success) {
            if (tracing(hrmTraceErrorFlow)) {
                hrmTraceErrorFlow << "failed to lock range " << status << "\n" << std::flush;
            }
            return status;
        }
        found = request.mCacheTracker->mWindow.GetLength() / 512;
    }
    if ((request.mFlags & ClientRequest::kFromTransport) != 0 && fewQueued && found != 0) {
        request.mFlags |= ClientRequest::kHold;
        request.mStatus = StatusCode::Success;
        request.mDataWindow = fromWindow ? window : request.mCacheTracker->mWindow;
        // The answer carries its own references to the data: the range is not held for it.
        if (request.mCacheTracker != nullptr) {
            cache->UnlockRange(*request.mCacheTracker);
            request.mCacheTracker = nullptr;
        }
        pHRManager->putResponse(request);
    }
    PushToReadQueue(request, sequence);
    return StatusCode::Success;
}

void TopEnd::ReleaseRequest(ClientRequest& request) {
    dropWriteData(request);
    if (!request.isHold()) {
        request.mFlags |= ClientRequest::kHold;
        pHRManager->putResponse(request);
    }
    pHRManager->releaseRequest(request);
}

// ---- the read queue

void TopEnd::PushToReadQueue(ClientRequest& request, unsigned long sequence) {
    LockObject::ExclusiveLockInstance guard(&mReadQueueLock);
    ReadQueueNode* node = mSpareNodes;
    if (node != nullptr) {
        mSpareNodes = node->newer;
    } else {
        node = new ReadQueueNode;
    }
    *node = ReadQueueNode{mNewest, nullptr, uint32_t(sequence), &request};
    if (mNewest != nullptr) {
        mNewest->newer = node;
    } else {
        mOldest = node;
    }
    mNewest = node;
    ++mReadQueueLength;
}

void TopEnd::PopFromReadQueue(ClientRequest** request, unsigned long* sequence) {
    LockObject::ExclusiveLockInstance guard(&mReadQueueLock);
    ReadQueueNode* const node = mOldest;
    *request = node != nullptr ? node->request : nullptr;
    *sequence = node != nullptr ? node->sequence : 0;
    if (node == nullptr) {
        return;
    }
    mOldest = node->newer;
    if (mOldest != nullptr) {
        mOldest->older = nullptr;
    } else {
        mNewest = nullptr;
    }
    --mReadQueueLength;
    node->newer = mSpareNodes;
    mSpareNodes = node;
}

// ---- throughput

void TopEnd::RecordThroughputHistory() {
    uint32_t const now = tickGet();
    uint64_t const elapsed = uint32_t(now - mLastSampleTick);
    uint64_t const rate = uint64_t(sysClkRateGet());
    uint64_t const reads = mReadBytes;
    uint64_t const writes = mWriteBytes;
    mReadSamples[mNextSample] = ThroughputSample(reads - mReadBytesAtLastSample, elapsed, rate);
    mWriteSamples[mNextSample] = ThroughputSample(writes - mWriteBytesAtLastSample, elapsed, rate);
    mReadBytesAtLastSample = reads;
    mWriteBytesAtLastSample = writes;
    mLastSampleTick = now;
    mNextSample = (mNextSample + 1) % kSamples;
}

// A slot holds 8 bits: a rate of 255 MiB/s or more is kept as 255, never wrapped into a small one.
uint8_t TopEnd::ThroughputSample(uint64_t bytes, uint64_t elapsed, uint64_t ticksPerSecond) {
    uint64_t const scaled = (bytes * ticksPerSecond) >> 20;
    return uint8_t(std::min<uint64_t>(elapsed != 0 ? scaled / elapsed : 0, kSampleCeiling));
}

void TopEnd::DumpChart(std::ostream& out, char const* heading, uint8_t const* samples, uint32_t next) {
    out << heading << "\n\n";
    uint8_t const highest = *std::max_element(samples, samples + kSamples);
    if (highest == kSampleCeiling) {
        out << "(" << unsigned(kSampleCeiling) << " stands for " << unsigned(kSampleCeiling)
            << " MiB/s or more)\n\n";
    }
    uint32_t top = std::max<uint32_t>(20, highest);
    top = (top + 19) / 20 * 20;
    uint32_t const step = top / 20;
    for (uint32_t row = top; row >= step && row > 0; row -= step) {
        out << std::setw(10) << row << "|";
        for (uint32_t i = 0; i < kSamples; ++i) {
            uint8_t const value = samples[(next + i) % kSamples];
            out << (value >= row ? '#' : row % 10 == 0 ? '-' : ' ');
        }
        out << "|" << row << "\n";
    }
    out << std::string(10, ' ') << "+" << std::string(kSamples, '-') << "+\n";
    out << std::string(10, ' ') << "|";
    for (int group = 0; group < 12; ++group) {
        out << std::string(9, ' ') << "|";
    }
    out << "\n";
    out << "       -60mins   -55mins   -50mins   -45mins   -40mins   -35mins   -30mins   -25mins   -20mins   "
           "-15mins   -10mins    -5mins     Now\n\n";
}

void TopEnd::DumpThroughputHistory(std::ostream& out) {
    out << "Dumping system throughput history:\n\n";
    DumpChart(out, "Read throughput (MiB/s):", mReadSamples, mNextSample);
    DumpChart(out, "Write throughput (MiB/s):", mWriteSamples, mNextSample);
}

// ---- console

int OneAtATimeCommandhandler(int argc, char** argv, std::ostream& out) {
    TopEnd* const topEnd = TopEnd::GetInstance();
    if (argc == 2 && std::strncmp(argv[1], "on", 2) == 0) {
        topEnd->forceOneAtATime(true);
        out << "Force system to synchronous one-at-a-time I/O mode\n";
        return 0;
    }
    if (argc == 2 && std::strncmp(argv[1], "off", 3) == 0) {
        topEnd->forceOneAtATime(false);
        out << "Disable force to synchronous one-at-a-time I/O mode\n"
            << "current state: "
            << (topEnd->inOneAtATimeMode() ? "synchronous one-at-a-time I/O mode"
                                           : "asynchronous coalesced I/O mode")
            << "\n";
        return 0;
    }
    if (argc == 2 && std::strncmp(argv[1], "count", 5) == 0) {
        out << "One at at time Counts:\n"
            << "Total One at a time Write Count: " << topEnd->oneAtATimeWrites() << "\n"
            << "Throttled One at a time Write Count: " << topEnd->throttledOneAtATimeWrites() << "\n";
        return 0;
    }
    out << "Usage:\n"
        << "oneatatime on|off|count\n"
        << "Use 'on' to force system into one-at-a-time mode\n"
        << "or 'off' to stop forcing system into one-at-a-time mode\n"
        << "or 'count' to print out total and throttled one at a time count\n";
    return -1;
}

int throughputHistoryCommandHandler(int, char**, std::ostream& out) {
    TopEnd::GetInstance()->DumpThroughputHistory(out);
    return 0;
}
