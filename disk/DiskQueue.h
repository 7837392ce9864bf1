// One slot's request queue and the work loop of the slot's task ("tDiskQ0" … "tDiskQ3"): every
// read, write, queued flush, spin-up and reset of the slot is executed here, one at a time in
// arrival order, and the driver's answer becomes the request's StatusCode. A waited-for read that
// finds the slot idle (nothing queued, nothing running) is executed on its issuer's task instead.
// Producers are any tasks; the consumer is the slot's task. The queue's mutex guards the links,
// depth, maximum depth, closed flag and the running mark; statistics belong to whichever task runs
// the request (one at a time). A queue is shared
// (std::shared_ptr) by its disk object, the slot's task and callers that raced a shutdown, so a
// closed queue stays valid until its last user lets go.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>

#include "platform/Types.h"
#include "util/PerfAccumulator.h"
#include "util/StatusCode.h"

// Request types.
enum : uint16_t {
    kDiskQRead = 2,     // one buffer
    kDiskQWriteSG = 3,  // scatter-gather write
    kDiskQReadSG = 4,   // scatter-gather read
    kDiskQFlush = 6,    // the drive's write cache
    kDiskQSpinUp = 7,   // idle power mode, then a test read of sector 0
    kDiskQReset = 8,
};

// One request, owned by its issuer until the queue signals its completion.
struct __DiskQReqStruct {
    __DiskQReqStruct* prev;  // queue links, the queue's
    __DiskQReqStruct* next;
    uint16_t type;
    StatusCode status;  // Success when the queue starts it, the outcome when it is done
    uint64_t lba;
    uint32_t sectorCount;
    // A scatter-gather list's image (SataSGList) for types 3 and 4; the buffer of a type 2 read;
    // a 512-byte buffer for a spin-up's test read.
    void* buffer;
    uint16_t completionIndex;  // completion is signalled when count == index + 1
    uint16_t completionCount;
    uint64_t enqueueTick;  // tick count when the issuer queued it
    uint64_t startTime;    // time base when the queue handed it to the driver
    uint16_t retryCount;   // 0 as issued; never changed by the queue
    uint32_t timeout;      // seconds granted to the driver
    SEM_ID completionSem;  // given at completion (may be shared by several requests)
    SEM_ID ownSem;         // PushToQ's issuer waits on it
    SEM_ID* semHolder;     // another place for the completion semaphore
};

class DiskQueue {
  public:
    DiskQueue();
    // Deletes the lock and semaphores: only when no task can use the queue any more.
    ~DiskQueue();
    DiskQueue(const DiskQueue&) = delete;
    DiskQueue& operator=(const DiskQueue&) = delete;

    void Initialize(unsigned short slot);

    // Queues the request and waits for its completion: true with the outcome in its status.
    // False at once with InternalError (no own semaphore) or DiskNotPresent (queue closed). A read
    // signalled on its own semaphore that finds the slot idle runs on the caller's task.
    bool PushToQ(unsigned long, __DiskQReqStruct* request);
    // Queues the request; completion is signalled on its semaphore. False with DiskNotPresent
    // when the queue is closed.
    bool PushToQNoWait(unsigned long, __DiskQReqStruct* request);
    // The head, removed; null when empty.
    __DiskQReqStruct* pPopFromQ(unsigned long);
    // Fails every waiting request with DM_DeviceTimeoutFlush and signals it.
    void FlushQ();
    // Executes one request (the slot task's); true when the driver call succeeded.
    bool HandleRequest(__DiskQReqStruct* request);
    // Turns a nonzero driver code into the request's status, with the code's further effects.
    void DiskErrHandler(__DiskQReqStruct* request, int driverStatus);
    // The slot task's work loop; returns once the queue has been stopped and closed.
    void DoRequestLoop();
    // Runs what is queued, closes the queue and returns when that is done. From any task but the
    // slot's; when no task works the queue, the caller runs the remaining requests itself.
    void Shutdown();

    int GetDiskQueueDepth() const { return mDepth; }
    // The highest depth since the last call; resets it.
    uint32_t GetDiskQueueMaxDepth();
    // The timing and seek statistics; with `reset`, clears them and prints nothing.
    void PerfInfo(std::ostream& os, bool summary, bool reset);

    // The queue each slot's task works next: set by the slot's disk object.
    static void SetSlotQueue(unsigned short slot, std::shared_ptr<DiskQueue> queue);
    static std::shared_ptr<DiskQueue> GetSlotQueue(unsigned short slot);

  private:
    void Append(__DiskQReqStruct* request);
    // Handles the request and reports its retries and a recovered time-out; no completion signal.
    void Execute(__DiskQReqStruct* request);
    void ShutdownSteps();
    void RecordSeek(uint64_t lba);
    StatusCode TransferSG(__DiskQReqStruct* request);
    StatusCode ReadOne(__DiskQReqStruct* request);
    StatusCode Flush(__DiskQReqStruct* request);
    StatusCode SpinUp(__DiskQReqStruct* request);
    StatusCode Reset(__DiskQReqStruct* request);
    void ReportRecoveredTimeout(__DiskQReqStruct* request, unsigned long long elapsedUs);
    static void SignalCompletion(__DiskQReqStruct* request);
    void PostChannelFailure();

    SEM_ID mLock;
    std::atomic<bool> mStopRequest{false};
    bool mClosed = false;
    SEM_ID mRequestCount;
    __DiskQReqStruct* mHead = nullptr;
    __DiskQReqStruct* mTail = nullptr;
    std::atomic<int32_t> mDepth{0};
    uint32_t mMaxDepth = 0;
    unsigned short mSlot = 0;
    PerfAccumulator mReadData, mWriteData, mReadDataSG, mWriteDataSG, mFlushCache;
    DataAccumulator mSeekDistances;
    uint64_t mLastLba = 0;
    bool mLoopRunning = false;  // a task is in DoRequestLoop (under the lock)
    bool mExecuting = false;    // a request is being handled, by the slot's task or an issuer
    SEM_ID mStopped;            // given by the loop when it has stopped
};

// Body of a slot task: the argument points at a u16 slot, copied and then overwritten with 255
// (the creator may reuse it). Suspends itself; each resume runs the work loop of the slot's
// current queue.
int RequestHandlerThread(void* argument);
