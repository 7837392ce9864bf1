// The host request handler. One task, "tHRHThread", takes every host read and write the host
// request manager admitted, in arrival order: it gives it a transaction id, lets host write
// snooping re-address it, then stages a write in the write journal (answered at once unless the
// system is in one-at-a-time mode) or starts a read (answered at once when the host-data cache
// holds all of it and fewer than 100 reads are queued) and puts it on the read queue the read
// dispatchers drain. A request that crosses from one alignment record into the next is served
// in pieces, each at its own internal LBA: a write staged as one write per piece
// (host/SplitWrite.h), a read read piece by piece on the handler's task (rare: no read-ahead, no
// early answer). It also owns the one-at-a-time switch (either flag set: fast-path writes are not
// acknowledged at receipt, admission does not throttle, the write dispatchers take one stream at
// a time and answer only once it is on the disks), the byte counters with their 60-minute
// throughput history, and the console commands "oneatatime" and "throughputHistory".
//
// The handler hands a write to the write journal and a read to the read queue as its last step
// with the request (host/HostRequest.h): an answer at staging is sent before the hand-over.
//
// One instance (GetInstance). "lTopEnd" guards the read queue's links and length (and the nodes
// kept for reuse); the handler pushes, the read dispatchers pop. The flags and byte counters are atomics read
// without a lock: the handler writes the byte counters, the write dispatchers the one-at-a-time counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>

#include "host/AdjustedRuns.h"
#include "platform/Types.h"
#include "util/LockObject.h"
#include "util/StatusCode.h"

class HostWriteSnoop;
class ClientRequest;
class HostLbaTracker;
class HRManager;
class WriteJournal;

class TopEnd {
  public:
    // The length of the throughput charts the callers read.
    static constexpr uint32_t kSamples = 120;  // 30-second samples: an hour

    static TopEnd* GetInstance();

    TopEnd(TopEnd const&) = delete;
    TopEnd& operator=(TopEnd const&) = delete;

    // Creates "lTopEnd", the read-queue semaphore and "tHRHThread"; InitFailed when the task cannot
    // be created. Registers the console commands and diagnostics.
    StatusCode Initialize();
    // Lets the handler loop start; caches the host-data cache. Success.
    StatusCode LoadDiskPack();

    // The handler loop (on "tHRHThread"); never returns.
    void HostRequestHandlerLoop();
    // One request through the handler's steps; the loop's body, for a caller that took it.
    void HandleRequest(ClientRequest& request);
    // Starts a read: answers it at once when it may and the data is all at hand, then queues it.
    // The lock's failure (the request still the caller's), else Success (it is the read
    // dispatchers': the caller touches it no more).
    StatusCode ProcessHostRead(ClientRequest& request, unsigned long sequence);

    void PushToReadQueue(ClientRequest& request, unsigned long sequence);
    // The oldest queued read and its sequence number; null and 0 with an empty queue.
    void PopFromReadQueue(ClientRequest** request, unsigned long* sequence);
    uint32_t readQueueLength() const { return mReadQueueLength; }
    SEM_ID readQueueSemaphore() const { return mReadQueueSem; }

    // A staged write is on the disks (or replaced by a newer duplicate): its data dropped, answered
    // unless held (answered), then released.
    void ReleaseRequest(ClientRequest& request);

    // The code-driven flag, set (unless the flash key says demo mode) and cleared by the disk
    // utilisation daemon.
    void setOneAtATime();
    void clearOneAtATime() { mOneAtATime = 0; }
    bool codeOneAtATime() const { return mOneAtATime != 0; }
    // The console's flag ("oneatatime on|off").
    void forceOneAtATime(bool on) { mForcedOneAtATime = on ? 1 : 0; }
    bool forcedOneAtATime() const { return mForcedOneAtATime != 0; }
    bool inOneAtATimeMode() const { return mOneAtATime != 0 || mForcedOneAtATime != 0; }
    // A write dispatcher took a unit in one-at-a-time mode (throttled: it answered late). Several
    // dispatchers count at once: the counters are atomic.
    void noteOneAtATimeWrite(bool throttled);
    uint32_t oneAtATimeWrites() const { return mOneAtATimeWrites; }
    uint32_t throttledOneAtATimeWrites() const { return mThrottledOneAtATimeWrites; }
    // The last transaction id the handler gave.
    uint32_t sequence() const { return mSequence; }

    // One read and one write sample of the history (every 30 seconds).
    void RecordThroughputHistory();
    // "Dumping system throughput history:" and the read and write charts.
    void DumpThroughputHistory(std::ostream& out);
    // One slot of the history: the MiB/s of bytes over elapsed ticks, kept at kSampleCeiling (0
    // when no time passed).
    static uint8_t ThroughputSample(uint64_t bytes, uint64_t elapsed, uint64_t ticksPerSecond);
    // One chart of kSamples slots, the oldest at next.
    static void DumpChart(std::ostream& out, char const* heading, uint8_t const* samples, uint32_t next);

  private:
    static constexpr uint8_t kSampleCeiling = 255;   // a sample at or above it is kept as it
    static constexpr uint32_t kQueuedReadsMax = 99;  // above this the handler answers no read

    struct ReadQueueNode {
        ReadQueueNode* older;
        ReadQueueNode* newer;
        uint32_t sequence;
        ClientRequest* request;
    };

    TopEnd();

    void stageWrite(ClientRequest& request, unsigned long sequence);
    void stageWriteInPieces(ClientRequest& request, AdjustedRuns const& runs);
    void readInPieces(ClientRequest& request, AdjustedRuns const& runs);
    void discardWrite(ClientRequest& request);
    void dropWriteData(ClientRequest& request);

    // The counters and flags: atomics that other tasks read without a lock.
    std::atomic<uint32_t> mThrottledOneAtATimeWrites{0};
    std::atomic<uint32_t> mOneAtATimeWrites{0};
    std::atomic<uint32_t> mSequence{0};
    std::atomic<uint8_t> mOneAtATime{1};        // code-driven
    std::atomic<uint8_t> mForcedOneAtATime{0};  // the console's
    std::atomic<uint64_t> mReadBytes{0};
    std::atomic<uint64_t> mWriteBytes{0};
    // The history, written by RecordThroughputHistory's caller alone.
    uint32_t mLastSampleTick = 0;
    uint64_t mReadBytesAtLastSample = 0;
    uint64_t mWriteBytesAtLastSample = 0;
    uint32_t mNextSample = 0;
    uint8_t mReadSamples[kSamples] = {};
    uint8_t mWriteSamples[kSamples] = {};
    std::atomic<uint8_t> mPackLoaded{0};

    TASK_ID mHandlerTask = 0;
    HostWriteSnoop* pSnooper = nullptr;
    HRManager* pHRManager = nullptr;
    WriteJournal* pWriteJournal = nullptr;
    LockObject mReadQueueLock{"lTopEnd"};
    ReadQueueNode* mNewest GUARDED_BY(mReadQueueLock) = nullptr;
    ReadQueueNode* mOldest GUARDED_BY(mReadQueueLock) = nullptr;
    // Nodes of reads taken, linked by `newer`, for the next pushes: a read allocates none.
    ReadQueueNode* mSpareNodes GUARDED_BY(mReadQueueLock) = nullptr;
    std::atomic<uint32_t> mReadQueueLength{0};
    SEM_ID mReadQueueSem = nullptr;
    // Given by LoadDiskPack: the handler waits on it for the pack, so the first requests after a
    // load are taken at once rather than at the handler's next look.
    SEM_ID mPackLoadedSem = nullptr;
    HostLbaTracker* pHostLbaTracker = nullptr;
};

// "oneatatime on|off|count".
int OneAtATimeCommandhandler(int argc, char** argv, std::ostream& out);
int throughputHistoryCommandHandler(int argc, char** argv, std::ostream& out);
