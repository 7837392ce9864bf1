// One disk slot as the system sees it: the drive's identity and size, its request queue, and the
// entry points through which the disk manager reads, writes, flushes, spins up and resets it.
// Any task may call the transfers. The object lock ("rDOLock<slot>") guards the semaphore slots
// and bring-up and take-down and is never held while a request is waited for; the hot-plug lock
// is the disk manager's. The tick fields are written without a lock and only compared.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "disk/BufferAllocator.h"
#include "disk/DiskIdentifier.h"
#include "disk/DiskQueue.h"
#include "platform/Types.h"
#include "util/LockObject.h"
#include "util/ReentrantLockObject.h"
#include "util/StatusCode.h"

class DiskObject {
  public:
    // Disk states as the disk manager keeps them.
    static constexpr unsigned short kNotQualified = 0;
    static constexpr unsigned short kBeingQualified = 17;
    static constexpr unsigned short kQualified = 255;
    static constexpr unsigned short kFailed = 8;

    explicit DiskObject(unsigned short slot);
    ~DiskObject();
    DiskObject(const DiskObject&) = delete;
    DiskObject& operator=(const DiskObject&) = delete;

    // Brings the drive up: queue and buffers, reset, identity, SMART health, size. True when the
    // drive is usable. A false answer after the queue exists leaves it (a size of 0 also leaves
    // the object initialised); the next Initialize replaces it.
    bool Initialize();
    // When initialised: the queue runs what it holds, closes and is released; the state becomes 0
    // unless failed. The driver handle stays open.
    void Shutdown();
    void SetDiskState(unsigned short state) { mDiskState = state; }
    // True when the drive in the slot still reports the stored identity; prints both otherwise.
    bool verifyDiskIdentifier() const;
    void PerfInfo(std::ostream& os, bool summary, bool reset);

    // Synchronous transfers through the queue: the request's outcome. InternalError when 32
    // requests already wait on this disk; DiskNotPresent without a queue.
    StatusCode ReadData(void* buffer, unsigned long long lba, unsigned long count);
    StatusCode ReadSGLData(void* list, unsigned long long lba, unsigned long count);
    StatusCode WriteSGLData(void* list, unsigned long long lba, unsigned long count);
    // Queue a transfer in the caller's record (its completion semaphore set) and return: Success
    // when queued, DiskNotPresent when there is no queue or it refused the request.
    StatusCode ReadDataNoWait(void* list, unsigned long long lba, unsigned long count,
                              __DiskQReqStruct* request);
    StatusCode WriteDataNoWait(void* list, unsigned long long lba, unsigned long count,
                               __DiskQReqStruct* request);

    // Reads `count` sectors at `lba` through the queue, in pieces of at most 8 sectors into the
    // object's own buffers; true when every read succeeded (it stops at the first failure).
    bool ReadWriteSectorTest(unsigned long long lba, unsigned long count);
    // Queues a flush in the caller's record: DM_DiskAlreadyFlushed when nothing was written since
    // the last flush was issued, Success when queued, DiskNotPresent otherwise. The caller hands
    // the completed record to FlushWriteCacheDone.
    StatusCode FlushWriteCacheSync(__DiskQReqStruct* request, SEM_ID completion);
    // A queued flush has completed: on success the second it was queued becomes the last flush
    // time (never moved back); on failure the time stays and the next flush is not skipped.
    void FlushWriteCacheDone(__DiskQReqStruct const& request);
    // Flushes the drive's write cache by a direct driver call, bypassing the queue, and waits.
    StatusCode FlushWriteCacheAsync(bool wake);
    // Queue a spin-up (signalled on the power manager's spin-up semaphore) or a reset in the
    // caller's record: Success when queued, DiskNotPresent otherwise.
    StatusCode SpinupDrive(__DiskQReqStruct* request);
    StatusCode ResetDriveNoWait(__DiskQReqStruct* request, SEM_ID completion);
    int ResetPhysicalDrive();
    int GetSMARTStatus();
    int RunSMARTTest() { return 0; }
    int RunSMARTTestWithResults() { return 0; }
    int GetSMARTTestResults() { return 0; }

    // What the disk manager and the power manager read.
    unsigned short GetSlot() const { return mSlot; }
    unsigned short GetDiskState() const { return mDiskState; }
    bool IsInitialized() const { return mInitialized; }
    uint64_t GetSize() const { return mSize; }
    DiskIdentifier const& GetDiskIdentifier() const { return mIdentity; }
    uint8_t GetLastDriveTemperature() const { return mLastDriveTemperature; }
    void SetLastDriveTemperature(uint8_t celsius) { mLastDriveTemperature = celsius; }
    uint64_t GetLastIOTick() const { return mLastIOTick; }
    uint32_t GetLastFlushTime() const { return mLastFlushTime; }
    LockObject& GetHotPlugLock() { return mHotPlugLock; }
    // The current queue (null while the drive is not brought up).
    std::shared_ptr<DiskQueue> GetQueue();

  private:
    static constexpr int kSemaphoreSlots = 32;
    struct SemaphoreSlot {
        bool free = true;
        SEM_ID sem = nullptr;
    };

    StatusCode TransferAndWait(uint16_t type, void* buffer, unsigned long long lba, unsigned long count,
                               const char* operation);
    StatusCode QueueNoWait(uint16_t type, void* list, unsigned long long lba, unsigned long count,
                           __DiskQReqStruct* request);
    StatusCode QueueControl(uint16_t type, __DiskQReqStruct* request, SEM_ID completion);
    int TakeSemaphoreSlot();
    void ReleaseSemaphoreSlot(int index);
    bool TestPiece(unsigned long long lba, unsigned long count);
    bool ReadIdentity(DiskIdentifier* out) const;
    void RetireQueue();

    SemaphoreSlot mSemaphores[kSemaphoreSlots];
    LockObject mHotPlugLock;
    unsigned char* mSectorBuffer;
    std::shared_ptr<DiskQueue> mQueue;
    // Queues shut down while another task may still hold them (a transfer that raced the
    // shutdown): kept, closed, until nobody else does, so their last release is never on the
    // slot's task.
    std::vector<std::shared_ptr<DiskQueue>> mRetiredQueues;
    ReentrantLockObject mLock;
    bool mInitialized = false;
    unsigned short mDiskState = kNotQualified;
    unsigned short mSlot;
    uint64_t mSize = 0;
    uint8_t mLastDriveTemperature = 0;
    std::atomic<uint64_t> mLastIOTick{0};
    std::atomic<uint64_t> mLastWriteTick{0};
    std::atomic<uint64_t> mLastFlushTick{0};
    std::atomic<uint32_t> mLastFlushTime{0};
    std::shared_ptr<BufferAllocator> mAllocator;
    DiskIdentifier mIdentity;
};
