/*
 * Runs the requests for one drive slot one at a time and in arrival order, and turns the driver's
 * answers into status codes. Producers append under mLock and count mRequestCount up; the slot's
 * task pops in DoRequestLoop, calls the driver through HandleRequest and signals the issuer. A
 * read that finds the slot idle skips that handover and runs on its issuer's task, with mExecuting
 * keeping the two apart. DiskErrHandler can reach back from a failed request to the whole slot, by
 * flushing the queue or power-cycling the drive. Shutdown drains the queue and closes it for good.
 */
#include "disk/DiskQueue.h"

#include <cstdio>
#include <ostream>
#include <string>

#include "disk/DiskPowerManager.h"
#include "disk/ErrorMan.h"
#include "disk/SataDriverCalls.h"
#include "platform/Clock.h"
#include "platform/Semaphores.h"
#include "platform/Tasks.h"
#include "services/EventLog.h"
#include "services/SystemContext.h"
#include "util/Assert.h"
#include "util/OsWrappers.h"
#include "util/TimeBase.h"
#include "util/Traces.h"

namespace {

constexpr uint32_t kFlushTimeoutSeconds = 20;
constexpr uint32_t kSpinUpReadTimeoutSeconds = 5;
constexpr uint64_t kQueueWaitLimitSeconds = 4;  // waited above this: 5 s or more
constexpr uint32_t kQueueTimeoutMax = 5;
// One microsecond below 20 seconds, so with the "greater than" test a transfer counts from 20
// seconds on.
constexpr unsigned long long kRecoveredTimeoutUs = 19999999;
constexpr uint32_t kRecoveredTimeoutMax = 20;
constexpr uint64_t kSeekCap = 4294967295ull;

// Shared ownership lets a queue be replaced while the slot's task still works on the old one: that
// task's own reference keeps it alive until its loop ends.
std::atomic<std::shared_ptr<DiskQueue>> gSlotQueues[4];

}  // namespace

DiskQueue::DiskQueue() {
    vxworks_mutex_init(&mLock, nullptr);
    mRequestCount = semCCreate(SEM_Q_PRIORITY, 0);
    // Starts empty, so that Shutdown blocks until the loop gives it.
    mStopped = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
}

DiskQueue::~DiskQueue() {
    semDelete(mStopped);
    semDelete(mRequestCount);
    vxworks_destroy(&mLock);
}

void DiskQueue::Initialize(unsigned short slot) {
    mSlot = slot;
}

void DiskQueue::SetSlotQueue(unsigned short slot, std::shared_ptr<DiskQueue> queue) {
    if (slot < 4) {
        gSlotQueues[slot].store(std::move(queue));
    }
}

std::shared_ptr<DiskQueue> DiskQueue::GetSlotQueue(unsigned short slot) {
    // The caller gets its own reference, or null for a slot out of range or without a queue.
    return slot < 4 ? gSlotQueues[slot].load() : nullptr;
}

// ---- Producers ----

void DiskQueue::Append(__DiskQReqStruct* request) {
    // The caller must hold mLock: the links, the depth and the peak change together.
    request->next = nullptr;
    request->prev = mTail;
    if (mTail) {
        mTail->next = request;
    } else {
        mHead = request;
    }
    mTail = request;
    int32_t depth = ++mDepth;
    if (uint32_t(depth) > mMaxDepth) {
        mMaxDepth = uint32_t(depth);
    }
}

bool DiskQueue::PushToQ(unsigned long, __DiskQReqStruct* request) {
    // The caller sleeps on this semaphore, so a request without one is refused before it is
    // queued. A false result means the request never ran; true means only that it was dealt with,
    // and the outcome is in its status.
    if (request->ownSem == nullptr) {
        request->status = StatusCode::InternalError;
        return false;
    }
    vxworks_lock(&mLock);
    if (mClosed) {
        vxworks_unlock(&mLock);
        request->status = StatusCode::DiskNotPresent;
        return false;
    }
    // With no holder and no completionSem, SignalCompletion falls through to ownSem, the semaphore
    // waited on below.
    request->semHolder = nullptr;
    // A read that finds the slot idle runs on the issuer's task: it would only wait for the slot's
    // task to wake, run it, and wake the issuer again. One request still runs at a time, in
    // arrival order: the slot's task starts nothing while it runs, and nothing queued waits.
    bool const read = request->type == kDiskQRead || request->type == kDiskQReadSG;
    // The short path signals nobody, so it is open only to a request whose completion concerns its
    // issuer alone: no separate semaphore, and the last or only part of its group.
    if (read && mLoopRunning && !mStopRequest && !mExecuting && mHead == nullptr &&
        request->completionSem == nullptr && request->completionCount == request->completionIndex + 1) {
        // Claimed before the lock is dropped. From here the slot's task pops nothing and other
        // producers queue up behind this read.
        mExecuting = true;
        vxworks_unlock(&mLock);
        Execute(request);
        vxworks_lock(&mLock);
        mExecuting = false;
        // The slot's task may have used up the counts for these requests while mExecuting held it
        // back, and gone to sleep again. Without one more count it would not look at the queue or
        // at the stop request.
        bool const slotTaskWaits = mHead != nullptr || mStopRequest;
        vxworks_unlock(&mLock);
        if (slotTaskWaits) {
            semGive(mRequestCount);
        }
        return true;
    }
    Append(request);
    vxworks_unlock(&mLock);
    semGive(mRequestCount);
    semTake(request->ownSem, WAIT_FOREVER);
    return true;
}

bool DiskQueue::PushToQNoWait(unsigned long, __DiskQReqStruct* request) {
    vxworks_lock(&mLock);
    if (mClosed) {
        vxworks_unlock(&mLock);
        request->status = StatusCode::DiskNotPresent;
        return false;
    }
    // Unlike PushToQ this leaves the issuer's choice of semaphore alone and returns at once, so
    // the record and its buffer must stay valid until the completion is signalled.
    Append(request);
    vxworks_unlock(&mLock);
    semGive(mRequestCount);
    return true;
}

__DiskQReqStruct* DiskQueue::pPopFromQ(unsigned long) {
    // DoRequestLoop and ShutdownSteps call this with the lock already held, so mLock must allow
    // the same task to take it again.
    vxworks_lock(&mLock);
    __DiskQReqStruct* head = mHead;
    if (head) {
        mHead = head->next;
        if (mHead) {
            mHead->prev = nullptr;
        } else {
            // The last request has left, so the tail must go too, or the next Append would link to
            // a record that is no longer queued.
            mTail = nullptr;
        }
        head->next = head->prev = nullptr;
        --mDepth;
    }
    vxworks_unlock(&mLock);
    return head;
}

void DiskQueue::SignalCompletion(__DiskQReqStruct* request) {
    // Exactly one semaphore is given, the first that exists in this order. The holder is followed
    // at the moment of signalling, so a handle that has become null meanwhile falls back to
    // ownSem. After the give the issuer may reuse the record, so callers must not touch it again.
    if (request->completionSem) {
        semGive(request->completionSem);
    } else if (request->semHolder && *request->semHolder) {
        semGive(*request->semHolder);
    } else {
        semGive(request->ownSem);
    }
}

void DiskQueue::FlushQ() {
    // Held throughout, so an issuer woken here that queues again waits for the lock and does not
    // land in the list being emptied. The request being executed is not in the list and keeps its
    // own status.
    vxworks_lock(&mLock);
    while (__DiskQReqStruct* request = mHead) {
        mHead = request->next;  // read before the issuer may reuse the record
        request->status = StatusCode::DM_DeviceTimeoutFlush;
        SignalCompletion(request);
    }
    // The loop moves only the head, so tail and depth are put right here. Counts already given for
    // the flushed requests remain in mRequestCount and merely cause empty wake-ups of the slot's
    // task.
    mTail = nullptr;
    mDepth = 0;
    vxworks_unlock(&mLock);
}

uint32_t DiskQueue::GetDiskQueueMaxDepth() {
    vxworks_lock(&mLock);
    uint32_t max = mMaxDepth;
    // Reading starts a new measuring period; the next Append raises the peak again to the depth it
    // finds.
    mMaxDepth = 0;
    vxworks_unlock(&mLock);
    return max;
}

// ---- The slot task ----

void DiskQueue::ReportRecoveredTimeout(__DiskQReqStruct* request, unsigned long long elapsedUs) {
    // Catches transfers that succeeded although they took at least as long as their own limit of
    // 20 seconds or less, as when the driver recovered internally. The time is reported in
    // milliseconds: 21500000 microseconds become 21500.
    if (elapsedUs > kRecoveredTimeoutUs && request->status == StatusCode::Success &&
        request->timeout <= kRecoveredTimeoutMax) {
        ErrorPolicy::GetInstance()->blockError(ErrorPolicy::RECOVERED_TIMEOUT, StatusCode::Success, mSlot,
                                               request->lba, request->sectorCount, elapsedUs / 1000, false);
    }
}

void DiskQueue::Execute(__DiskQReqStruct* request) {
    // Called without the lock, so producers can go on queueing during the transfer. The start time
    // is set right before the driver is called, so the elapsed time below leaves out the wait in
    // the queue.
    HandleRequest(request);
    unsigned long long elapsed = microsecondsSinceTimebase(request->startTime);
    if (request->status == StatusCode::Success && request->retryCount != 0) {
        DMTraceErrorFlow << "DQ: Slot " << mSlot << " Retried Request " << static_cast<void*>(request)
                         << " succeeded after " << request->retryCount << " retries" << std::endl;
    }
    ReportRecoveredTimeout(request, elapsed);
}

void DiskQueue::DoRequestLoop() {
    vxworks_lock(&mLock);
    if (mClosed) {  // shut down while no task worked it
        vxworks_unlock(&mLock);
        return;
    }
    // From now on reads may take the short path, and Shutdown hands over to this loop instead of
    // draining the queue itself.
    mLoopRunning = true;
    vxworks_unlock(&mLock);
    for (;;) {
        // The head starts only once an issuer's own read has ended; that issuer gives the count.
        vxworks_lock(&mLock);
        __DiskQReqStruct* request = mExecuting ? nullptr : pPopFromQ(0);
        // Stays true if an issuer's read is running, and becomes true if a request was popped
        // here.
        mExecuting = mExecuting || request != nullptr;
        // Nothing executing also means that the pop found the queue empty, so a stop is honoured
        // only after the queued requests have been served.
        bool const stop = !mExecuting && mStopRequest;
        vxworks_unlock(&mLock);
        if (stop) {
            break;
        }
        if (request == nullptr) {
            // A count is only a hint to look again: flushed requests leave surplus counts, and a
            // wake-up during an issuer's read finds nothing to start.
            semTake(mRequestCount, WAIT_FOREVER);
            continue;
        }
        Execute(request);
        vxworks_lock(&mLock);
        mExecuting = false;
        vxworks_unlock(&mLock);
        // Parts of one group share a completion, and only the last part signals it: with a count
        // of 3, the parts 0 and 1 pass silently and part 2 matches.
        if (request->completionCount == request->completionIndex + 1) {
            SignalCompletion(request);
        }
    }
    ShutdownSteps();
    mStopRequest = false;
    // Given last, because Shutdown returns to its caller as soon as it gets this.
    semGive(mStopped);
}

// Runs what is still queued and closes the queue, holding the lock: a producer that comes now
// waits for the lock and then finds the queue closed.
void DiskQueue::ShutdownSteps() {
    vxworks_lock(&mLock);
    mClosed = true;
    // A time-out during this drain makes DiskErrHandler flush the rest, which sets the depth to 0
    // and ends the loop. HandleRequest is called directly, so the retry trace and the recovered
    // time-out report of Execute are left out.
    while (mDepth > 0) {
        __DiskQReqStruct* request = pPopFromQ(0);
        if (request == nullptr) {
            break;
        }
        coutTrace << "Handling request during shutdown" << std::endl;
        HandleRequest(request);
        if (request->completionCount == request->completionIndex + 1) {
            SignalCompletion(request);
        }
    }
    mLoopRunning = false;
    vxworks_unlock(&mLock);
}

void DiskQueue::Shutdown() {
    vxworks_lock(&mLock);
    // No task works the queue, so waiting for one would never end; the caller drains it on its own
    // task. A repeated call also ends here and finds nothing left to do.
    if (!mLoopRunning) {
        ShutdownSteps();
        vxworks_unlock(&mLock);
        return;
    }
    mStopRequest = true;
    vxworks_unlock(&mLock);
    // Wakes the loop if it sleeps on an empty queue. If an issuer's read is running, the loop goes
    // back to sleep and that issuer gives the next count.
    semGive(mRequestCount);
    semTake(mStopped, WAIT_FOREVER);
}

int RequestHandlerThread(void* argument) {
    auto* slotWord = static_cast<uint16_t*>(argument);
    // Copied first, because the caller's word is overwritten right after.
    unsigned short slot = *slotWord;
    *slotWord = 255;
    for (;;) {
        // The task parks itself until another task resumes it, and then works whichever queue the
        // slot has at that moment. When that queue is shut down, or there is none, it parks again.
        taskSuspend(0);
        if (std::shared_ptr<DiskQueue> queue = DiskQueue::GetSlotQueue(slot)) {
            queue->DoRequestLoop();
        }
    }
}

// ---- Executing one request ----

void DiskQueue::RecordSeek(uint64_t lba) {
    // Subtracts the smaller from the larger, as the unsigned difference would wrap on a backward
    // seek: from 1000 to 400 gives 600. Distances run from start to start and ignore the length of
    // the transfer.
    uint64_t distance = lba > mLastLba ? lba - mLastLba : mLastLba - lba;
    mLastLba = lba;
    mSeekDistances.AddSample(uint32_t(distance > kSeekCap ? kSeekCap : distance));
}

StatusCode DiskQueue::TransferSG(__DiskQReqStruct* request) {
    bool write = request->type == kDiskQWriteSG;
    // Taken before the presence check, so the timing sample includes that check and is added even
    // when no drive is there.
    unsigned long long noted = getTimebase();
    StatusCode status = StatusCode::Success;
    if (CheckDriveValid(mSlot) < 0) {
        if (write) {
            DMTraceVRBHWrite << "DQ " << mSlot << "::WriteSGLDrive DiskNotPresent\n";
        } else {
            DMTraceVRBHRead << "DQ " << mSlot << "::ReadSGLDrive DiskNotPresent\n";
        }
        status = StatusCode::DiskNotPresent;
    } else {
        request->startTime = getTimebase();
        int answer =
            write
                ? WriteSGLDrive(mSlot, request->buffer, request->lba, request->sectorCount, request->timeout)
                : ReadSGLDrive(mSlot, request->buffer, request->lba, request->sectorCount, request->timeout);
        if (answer != 0) {
            // The handler translates the driver's code into request->status, and its side effects,
            // such as a flush or a power cycle, have happened when it returns.
            DiskErrHandler(request, answer);
            status = request->status;
        }
    }
    (write ? mWriteDataSG : mReadDataSG).AddSample(uint32_t(microsecondsSinceTimebase(noted)));
    return status;
}

StatusCode DiskQueue::ReadOne(__DiskQReqStruct* request) {
    if (CheckDriveValid(mSlot) < 0) {
        DMTraceVRBHRead << "DQ " << mSlot << "::ReadDrive DiskNotPresent\n";
        return StatusCode::DiskNotPresent;
    }
    request->startTime = getTimebase();
    int answer = ReadDrive(mSlot, request->buffer, request->lba, request->sectorCount, request->timeout);
    mReadData.AddSample(uint32_t(microsecondsSinceTimebase(request->startTime)));
    if (answer != 0) {
        DiskErrHandler(request, answer);
    }
    // HandleRequest presets Success, so a read without an error returns that unchanged.
    return request->status;
}

StatusCode DiskQueue::Flush(__DiskQReqStruct* request) {
    request->startTime = getTimebase();
    // Uses the fixed limit of 20 seconds, whatever time-out the request carries.
    int answer = FlushDriveWriteCache(mSlot, kFlushTimeoutSeconds);
    mFlushCache.AddSample(uint32_t(microsecondsSinceTimebase(request->startTime)));
    if (answer != 0) {
        DMTraceErrorFlow << "DQ " << mSlot << "DQ::FlushWriteCache Failed \n";
        DiskErrHandler(request, answer);
    }
    return request->status;
}

StatusCode DiskQueue::SpinUp(__DiskQReqStruct* request) {
    request->startTime = getTimebase();
    int answer = SetDrivePowerMode(mSlot, kSataCmdIdle);
    if (answer == 0) {
        // Accepting the mode command does not prove that the drive can deliver data, so one sector
        // is read from address 0. The request's buffer must have room for it.
        if (ReadDrive(mSlot, request->buffer, 0, 1, kSpinUpReadTimeoutSeconds) != 0) {
            tracef(DMTraceErrorFlow, "%s:%u _doSpinUP: Pilot Read Failed \n", __FILE__, __LINE__);
            return StatusCode::DiskError;
        }
        return StatusCode::Success;
    }
    // A missing drive is no start failure and goes unreported to the error policy, though the
    // request still fails.
    if (answer != int(kSataNoDisk)) {
        ErrorPolicy::GetInstance()->blockError(ErrorPolicy::DISK_START_FAILURE, StatusCode::DiskError, mSlot,
                                               0, 1, 0, false);
    }
    DMTraceErrorFlow << "DQ " << mSlot << "DQ::SpinupDrive Failed \n";
    return StatusCode::DiskError;
}

StatusCode DiskQueue::Reset(__DiskQReqStruct* request) {
    request->startTime = getTimebase();
    // A failure here bypasses DiskErrHandler, so it neither flushes the queue nor power-cycles the
    // slot.
    if (ResetDrive(mSlot) != 0) {
        DMTraceErrorFlow << "DQ " << mSlot << "DQ::ResetDrive Failed \n";
        return StatusCode::DiskError;
    }
    return StatusCode::Success;
}

bool DiskQueue::HandleRequest(__DiskQReqStruct* request) {
    request->status = StatusCode::Success;
    uint64_t now = tick64Get();
    // An enqueue tick later than now counts as no wait, where the subtraction would wrap to a huge
    // one.
    uint64_t waited =
        now > request->enqueueTick ? (now - request->enqueueTick) / uint64_t(sysClkRateGet()) : 0;
    // A short request that waited too long is refused without touching the drive. At 60 ticks a
    // second, 299 ticks make 4 whole seconds and the request runs; 300 make 5 and it is refused.
    // Retries, and requests with a limit above 5 seconds, run however long they waited.
    if (waited > kQueueWaitLimitSeconds && request->timeout <= kQueueTimeoutMax && request->retryCount == 0) {
        DMTraceVRBHRead << "DQ " << mSlot << "::Request timed out in the queue, wait time = " << waited
                        << " secs" << std::endl;
        request->status = StatusCode::DM_QueueTimeout;
        return false;
    }
    uint16_t type = request->type;
    // Only these types carry an address that moves the heads; flush, spin-up and reset would
    // distort the seek statistics.
    if (type == kDiskQRead || type == kDiskQWriteSG || type == kDiskQReadSG) {
        RecordSeek(request->lba);
    }
    switch (type) {
        case kDiskQWriteSG:
        case kDiskQReadSG:
            request->status = TransferSG(request);
            break;
        case kDiskQRead:
            request->status = ReadOne(request);
            break;
        case kDiskQFlush:
            request->status = Flush(request);
            break;
        case kDiskQSpinUp:
            request->status = SpinUp(request);
            break;
        case kDiskQReset:
            request->status = Reset(request);
            break;
        default:
            request->status = StatusCode::BadCommand;
            break;
    }
    return request->status == StatusCode::Success;
}

// ---- Driver codes ----

void DiskQueue::PostChannelFailure() {
    // Without a log manager the event is dropped, and the power cycle that follows happens all the
    // same.
    if (EventLogManager* log = SystemContext::GetInstance()->eventLogManager()) {
        std::string text = "DQ::DiskErrHandler: SATA driver reports disk " + std::to_string(mSlot) +
                           ":  channel_failed, doing power cycle";
        (void)log->PostEvent(text.c_str());  // never fails
    }
}

void DiskQueue::DiskErrHandler(__DiskQReqStruct* request, int driverStatus) {
    // Set only by the codes that leave the switch with break and end in the assertion below; the
    // other cases store a status and return.
    const char* fatal = nullptr;
    switch (driverStatus) {
        case kSataOk:
            if (request->retryCount != 0) {
                request->status = StatusCode::DM_RecoveredError;
                std::printf("DQ %d Request %lx succeeded \n", mSlot, (unsigned long)(uintptr_t)request);
                DMTraceErrorFlow << "DQ " << mSlot << ": Request succeeded \n"
                                 << static_cast<void*>(request) << std::endl;
            } else {
                request->status = StatusCode::Success;
            }
            return;
        case kSataMediaError:
            request->status = StatusCode::DM_MediaError;
            DMTraceErrorFlow << "DQ " << mSlot << ": driver reports MediaError\n";
            return;
        case kSataChannelFailed:
            request->status = StatusCode::DiskNotPresent;
            DMTraceErrorFlow << "DQ " << mSlot << ": driver reports channel_failed\n";
            ErrorPolicy::GetInstance()->blockError(ErrorPolicy::SLOT_POWER_CYCLED,
                                                   StatusCode::DM_DeviceTimeout, mSlot, request->lba,
                                                   request->sectorCount, 0, false);
            PostChannelFailure();
            // The slot is already off when this returns, and the power manager's task switches it
            // on again later. The request itself is not repeated here.
            DiskPowerManager::GetInstance()->SlotPowerCycleAsync(mSlot);
            return;
        case kSataRecoveredError:
            // The data arrived, but this is not Success, so HandleRequest answers false and the
            // issuer has to tell the two apart.
            request->status = StatusCode::DM_RecoveredError;
            return;
        case kSataChannelTimeout:
        case kSataAccessTimeout:
            request->status = StatusCode::DM_DeviceTimeout;
            DMTraceErrorFlow << "DQ " << mSlot
                             << (driverStatus == kSataChannelTimeout
                                     ? ": driver reports Channel_timeout, Returning DeviceTimeout\n"
                                     : ": driver reports Access_timeout, Returning DeviceTimeout\n");
            // What waits behind a drive that has stopped answering fails at once, instead of each
            // request running into its own time-out.
            FlushQ();
            return;
        case kSataNoDisk:
            request->status = StatusCode::DiskNotPresent;
            DMTraceErrorFlow << "DQ " << mSlot << ": Driver returns : Disk Not Present \n";
            return;
        case kSataAdapterError:
            fatal = ": Adapter Error returned, Rebooting KOV -1\n";
            break;
        case kSataBadParams:
            fatal = ": Driver returns : Command Bad Params\n";
            break;
        case kSataBadLba:
            fatal = ": Driver returns : Command Bad LBA Address\n";
            break;
        case kSataBadAlignment:
            fatal = ": Driver returns : Command Bad Buffer Alignment\n";
            break;
        case kSataBadAddress:
            fatal = ": Driver returns : Command Bad Buffer Address\n";
            break;
        case kSataStartFailure:
            request->status = StatusCode::DM_DriveStartFailure;
            return;
        default:
            // A code the queue does not know is a failure all the same, never a success.
            request->status = StatusCode::DiskError;
            DMTraceErrorFlow << "DQ " << mSlot << ": driver returns unknown status " << driverStatus << "\n";
            return;
    }
    // Flushed before the assertion is raised, so the cause is in the trace whatever the assertion
    // does.
    DMTraceErrorFlow << "DQ " << mSlot << fatal << std::flush;
    reportUnaryAssertion(__FILE__, __LINE__, __func__, "false");
}

// ---- Statistics ----

void DiskQueue::PerfInfo(std::ostream& os, bool summary, bool reset) {
    // A reset only clears the statistics and prints nothing, whatever the summary flag says.
    if (reset) {
        for (PerfAccumulator* p : {&mReadData, &mWriteData, &mReadDataSG, &mWriteDataSG, &mFlushCache}) {
            p->Clear();
        }
        mSeekDistances.Clear();
        return;
    }
    struct {
        const char* title;
        // A reference, so the dump reads the live accumulator and not a copy.
        PerfAccumulator& data;
    } timings[] = {
        {"DiskQueue ReadData timings:", mReadData},     {"DiskQueue ReadDataSG timings:", mReadDataSG},
        {"DiskQueue WriteData timings:", mWriteData},   {"DiskQueue WriteDataSG timings:", mWriteDataSG},
        {"DiskQueue FlushCache timings:", mFlushCache},
    };
    for (auto& t : timings) {
        os << t.title << std::endl;
        t.data.Dump(os, !summary, 1);
        os << std::endl;
    }
    os << "DiskQueue seek distances:" << std::endl;
    mSeekDistances.Dump(os, !summary);
    os << std::endl;
}
