#include "disk/DiskObject.h"

#include <cstring>
#include <ostream>
#include <string>

#include "disk/DiskPowerManager.h"
#include "disk/SataDriverCalls.h"
#include "platform/Clock.h"
#include "platform/Memory.h"
#include "platform/Semaphores.h"
#include "platform/Tasks.h"
#include "util/Assert.h"
#include "util/TimeBase.h"
#include "util/Traces.h"

namespace {

constexpr int kTestBuffers = 8;
constexpr unsigned short kTestBufferBytes = 4096;
constexpr unsigned long kSectorsPerTestBuffer = 8;
constexpr uint32_t kTimeoutSeconds = 20;
constexpr size_t kSectorBytes = 512;

std::string lockName(unsigned short slot) {
    return "rDOLock" + std::to_string(slot);
}

__DiskQReqStruct clearedRequest() {
    __DiskQReqStruct r{};
    r.status = StatusCode::Success;
    r.completionCount = 1;
    r.timeout = kTimeoutSeconds;
    return r;
}

// The three identity fields as GetIdentityOfDrive fills them, each terminated at its width.
struct IdentityText {
    char model[DiskIdentifier::kModelChars + 1] = {};
    char revision[DiskIdentifier::kRevisionChars + 1] = {};
    char serial[DiskIdentifier::kSerialChars + 1] = {};
};

std::ostream& printIdentity(std::ostream& os, DiskIdentifier const& id) {
    os << id.GetModelString();
    os << " Rev " << id.GetRevisionString();
    return os << " Serial " << id.GetSerialNumString();
}

}  // namespace

DiskObject::DiskObject(unsigned short slot)
    : mHotPlugLock("HotPlugSerialLck", 0),
      mSectorBuffer(static_cast<unsigned char*>(os::memalign(32, kSectorBytes))),
      mLock(lockName(slot).c_str(), 0),
      mSlot(slot) {
    for (SemaphoreSlot& s : mSemaphores) {
        s.sem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    }
    mIdentity.Reset();
}

DiskObject::~DiskObject() {
    os::free(mSectorBuffer);
    if (mInitialized) {
        CloseDrive(mSlot);
        mAllocator.reset();
    }
    if (mQueue) {
        RetireQueue();  // a task working it leaves it first
    }
    // Whoever raced a shutdown lets go within a request's time; wait for that.
    for (int waited = 0; waited < 5 * sysClkRateGet(); ++waited) {
        bool held = false;
        for (const std::shared_ptr<DiskQueue>& q : mRetiredQueues) {
            held = held || q.use_count() > 1;
        }
        if (!held) {
            break;
        }
        taskDelay(1);
    }
    mRetiredQueues.clear();
    for (SemaphoreSlot& s : mSemaphores) {
        semDelete(s.sem);
    }
}

// Shuts the current queue down (what it holds still runs), takes it from the slot's task and
// keeps it until no other task holds it. Caller holds the object lock or is the destructor.
void DiskObject::RetireQueue() {
    mQueue->Shutdown();
    if (DiskQueue::GetSlotQueue(mSlot) == mQueue) {
        DiskQueue::SetSlotQueue(mSlot, nullptr);
    }
    std::erase_if(mRetiredQueues, [](const std::shared_ptr<DiskQueue>& q) { return q.use_count() == 1; });
    mRetiredQueues.push_back(std::move(mQueue));
}

std::shared_ptr<DiskQueue> DiskObject::GetQueue() {
    ReentrantLockObject::LockInstance hold(&mLock);
    return mQueue;
}

// ---- Bring-up and take-down ----

bool DiskObject::Initialize() {
    ReentrantLockObject::LockInstance hold(&mLock);
    mAllocator = std::make_shared<BufferAllocator>(kTestBuffers, kTestBufferBytes);
    mDiskState = kNotQualified;
    if (mQueue) {
        // An earlier bring-up failed after making its queue, and the slot's task may be working
        // it: stop that first, so the task moves to the new one when it is resumed.
        RetireQueue();
    }
    auto queue = std::make_shared<DiskQueue>();
    queue->Initialize(mSlot);
    mQueue = queue;
    DiskQueue::SetSlotQueue(mSlot, queue);
    if (OpenDrive(mSlot) < 0) {
        tracef(DMTraceErrorFlow, "%s:%u OpenDrive Failure ", __FILE__, __LINE__);
    }
    if (ResetDrive(mSlot) != 0) {
        tracef(DMTraceErrorFlow, "%s:%u ResetDrive Failed \n", __FILE__, __LINE__);
        return false;
    }
    DiskIdentifier identity;
    if (!ReadIdentity(&identity)) {
        tracef(DMTraceErrorFlow, "%s:%u GetIdentityOfDrive Failed \n", __FILE__, __LINE__);
        return false;
    }
    mIdentity = identity;
    coutTrace << "Drive " << mSlot << " ";
    printIdentity(coutTrace, mIdentity) << std::endl;
    SetSMARTOps(mSlot, 1);
    if (SMARTStatusFailing(GetSMARTStatus())) {
        tracef(DMTraceErrorFlow, "%s:%u Drive %d SMART Health Check Failure ", __FILE__, __LINE__, mSlot);
        return false;
    }
    SetSMARTOps(mSlot, 0);
    mInitialized = true;
    int64_t size = GetDriveSize(mSlot);
    mSize = size > 0 ? uint64_t(size) : 0;  // a drive that cannot be opened has no size
    mLastDriveTemperature = 0;
    if (mSize == 0) {
        return false;
    }
    taskDelay(0);
    return true;
}

void DiskObject::Shutdown() {
    ReentrantLockObject::LockInstance hold(&mLock);
    if (!mInitialized) {
        return;
    }
    RetireQueue();
    if (mDiskState != kFailed) {
        mDiskState = kNotQualified;
    }
    mAllocator.reset();
    mInitialized = false;
}

bool DiskObject::ReadIdentity(DiskIdentifier* out) const {
    IdentityText text;
    if (GetIdentityOfDrive(mSlot, text.model, text.revision, text.serial, kTimeoutSeconds) != 0) {
        return false;
    }
    text.model[DiskIdentifier::kModelChars] = '\0';
    text.revision[DiskIdentifier::kRevisionChars] = '\0';
    text.serial[DiskIdentifier::kSerialChars] = '\0';
    out->Initialise(text.model, text.revision, text.serial);
    return true;
}

bool DiskObject::verifyDiskIdentifier() const {
    DiskIdentifier now;
    if (!ReadIdentity(&now)) {
        tracef(DMTraceErrorFlow, "%s:%u DO::verifyDiskIdentifier: GetIdentityOfDrive Failed \n", __FILE__,
               __LINE__);
        return false;
    }
    if (now == mIdentity) {
        return true;
    }
    coutTrace << "Drive in slot " << mSlot << " has changed " << std::endl;
    printIdentity(coutTrace << "\told =>"
                            << " ",
                  mIdentity)
        << std::endl;
    printIdentity(coutTrace << "\tnew =>"
                            << " ",
                  now)
        << std::endl;
    return false;
}

void DiskObject::PerfInfo(std::ostream& os, bool summary, bool reset) {
    if (std::shared_ptr<DiskQueue> queue = GetQueue()) {
        queue->PerfInfo(os, summary, reset);
    }
}

// ---- Transfers ----

int DiskObject::TakeSemaphoreSlot() {
    for (int i = 0; i < kSemaphoreSlots; ++i) {
        if (mSemaphores[i].free) {
            mSemaphores[i].free = false;
            return i;
        }
    }
    return -1;
}

void DiskObject::ReleaseSemaphoreSlot(int index) {
    ReentrantLockObject::LockInstance hold(&mLock);
    mSemaphores[index].free = true;
}

StatusCode DiskObject::TransferAndWait(uint16_t type, void* buffer, unsigned long long lba,
                                       unsigned long count, const char* operation) {
    StatusCode result;
    __DiskQReqStruct r = clearedRequest();
    r.type = type;
    r.lba = lba;
    r.sectorCount = uint32_t(count);
    r.buffer = buffer;
    int slot;
    std::shared_ptr<DiskQueue> queue;
    {
        ReentrantLockObject::LockInstance hold(&mLock);
        slot = TakeSemaphoreSlot();
        queue = mQueue;
    }
    if (slot < 0) {
        DMTraceErrorFlow << "DO: " << operation << ": allocate free semaphore failed ..." << std::endl;
        return StatusCode::InternalError;
    }
    if (!queue) {
        result = StatusCode::DiskNotPresent;
    } else {
        r.timeout = DiskPowerManager::GetInstance()->WakeupSystem(mSlot);
        uint64_t now = tick64Get();
        mLastIOTick = now;
        if (type == kDiskQWriteSG) {
            mLastWriteTick = now;
        }
        r.enqueueTick = now;
        r.ownSem = mSemaphores[slot].sem;
        queue->PushToQ(0, &r);
        result = r.status;
    }
    ReleaseSemaphoreSlot(slot);
    return result;
}

StatusCode DiskObject::ReadData(void* buffer, unsigned long long lba, unsigned long count) {
    return TransferAndWait(kDiskQRead, buffer, lba, count, "ReadData");
}

StatusCode DiskObject::ReadSGLData(void* list, unsigned long long lba, unsigned long count) {
    return TransferAndWait(kDiskQReadSG, list, lba, count, "ReadSGLData");
}

StatusCode DiskObject::WriteSGLData(void* list, unsigned long long lba, unsigned long count) {
    return TransferAndWait(kDiskQWriteSG, list, lba, count, "WriteSGLData");
}

StatusCode DiskObject::QueueNoWait(uint16_t type, void* list, unsigned long long lba, unsigned long count,
                                   __DiskQReqStruct* request) {
    SEM_ID completion = request->completionSem;
    *request = clearedRequest();
    request->type = type;
    request->lba = lba;
    request->sectorCount = uint32_t(count);
    request->buffer = list;
    request->completionSem = completion;
    std::shared_ptr<DiskQueue> queue = GetQueue();  // waits for a bring-up or take-down
    if (!queue) {
        return StatusCode::DiskNotPresent;
    }
    request->timeout = DiskPowerManager::GetInstance()->WakeupSystem(mSlot);
    uint64_t now = tick64Get();
    request->enqueueTick = now;
    mLastIOTick = now;
    mLastWriteTick = now;
    return queue->PushToQNoWait(0, request) ? StatusCode::Success : StatusCode::DiskNotPresent;
}

StatusCode DiskObject::ReadDataNoWait(void* list, unsigned long long lba, unsigned long count,
                                      __DiskQReqStruct* request) {
    return QueueNoWait(kDiskQReadSG, list, lba, count, request);
}

StatusCode DiskObject::WriteDataNoWait(void* list, unsigned long long lba, unsigned long count,
                                       __DiskQReqStruct* request) {
    return QueueNoWait(kDiskQWriteSG, list, lba, count, request);
}

// ---- Other operations ----

bool DiskObject::TestPiece(unsigned long long lba, unsigned long count) {
    std::shared_ptr<BufferAllocator> allocator;
    {
        ReentrantLockObject::LockInstance hold(&mLock);
        allocator = mAllocator;
    }
    void* buffer = allocator ? allocator->GetBlock() : nullptr;
    if (buffer == nullptr) {
        tracef(DMTraceErrorFlow, "%s:%u DO::ReadWriteSectorTest OOPS We are out of blocks\n", __FILE__,
               __LINE__);
        return false;
    }
    StatusCode status = ReadData(buffer, lba, count);
    allocator->FreeBlock(buffer);
    return status == StatusCode::Success;
}

bool DiskObject::ReadWriteSectorTest(unsigned long long lba, unsigned long count) {
    if (count <= kSectorsPerTestBuffer) {
        return TestPiece(lba, count);
    }
    unsigned long pieces = count / kSectorsPerTestBuffer;
    for (unsigned long i = 0; i < pieces; ++i) {
        if (!TestPiece(lba + i * kSectorsPerTestBuffer, kSectorsPerTestBuffer)) {
            return false;
        }
    }
    unsigned long rest = count % kSectorsPerTestBuffer;
    return rest == 0 || TestPiece(lba + pieces * kSectorsPerTestBuffer, rest);
}

StatusCode DiskObject::FlushWriteCacheSync(__DiskQReqStruct* request, SEM_ID completion) {
    if (mLastFlushTick > mLastWriteTick) {
        return StatusCode::DM_DiskAlreadyFlushed;
    }
    *request = clearedRequest();
    request->type = kDiskQFlush;
    request->completionSem = completion;
    uint64_t now = tick64Get();
    request->enqueueTick = now;
    mLastIOTick = now;
    mLastFlushTick = now;
    std::shared_ptr<DiskQueue> queue = GetQueue();
    if (!queue || !queue->PushToQNoWait(0, request)) {
        return StatusCode::DiskNotPresent;
    }
    return StatusCode::Success;
}

// The queue runs requests in arrival order: a flush that succeeded covers every write queued before
// it, so the second it was queued becomes the last flush time. A failed one covers nothing, and
// the next flush must not be skipped as if it had.
void DiskObject::FlushWriteCacheDone(__DiskQReqStruct const& request) {
    if (request.status != StatusCode::Success) {
        uint64_t queued = request.enqueueTick;
        mLastFlushTick.compare_exchange_strong(queued, 0);  // unless a later flush was queued since
        return;
    }
    uint32_t const queuedSecond = uint32_t(request.enqueueTick / uint64_t(sysClkRateGet()));
    uint32_t last = mLastFlushTime;
    while (last < queuedSecond && !mLastFlushTime.compare_exchange_weak(last, queuedSecond)) {
    }
}

StatusCode DiskObject::FlushWriteCacheAsync(bool wake) {
    if (!mInitialized) {
        return StatusCode::DiskNotPresent;
    }
    mLastIOTick = tick64Get();
    if (wake) {
        DiskPowerManager::GetInstance()->WakeupSystem(mSlot);
    }
    int answer = FlushDriveWriteCache(mSlot, kTimeoutSeconds);
    if (answer == 0) {
        mLastFlushTime = uint32_t(getTimeSecond());
        return StatusCode::Success;
    }
    std::shared_ptr<DiskQueue> queue = GetQueue();
    if (!queue) {
        return answer == int(kSataNoDisk) ? StatusCode::DiskNotPresent : StatusCode::DiskError;
    }
    __DiskQReqStruct r = clearedRequest();
    r.status = StatusCode::LastStatusCode;
    queue->DiskErrHandler(&r, answer);
    return r.status;
}

StatusCode DiskObject::QueueControl(uint16_t type, __DiskQReqStruct* request, SEM_ID completion) {
    *request = clearedRequest();
    request->type = type;
    request->buffer = mSectorBuffer;
    request->completionSem = completion;
    request->enqueueTick = tick64Get();
    std::shared_ptr<DiskQueue> queue = GetQueue();
    if (!queue) {
        return StatusCode::DiskNotPresent;
    }
    return queue->PushToQNoWait(0, request) ? StatusCode::Success : StatusCode::DiskNotPresent;
}

StatusCode DiskObject::SpinupDrive(__DiskQReqStruct* request) {
    return QueueControl(kDiskQSpinUp, request, DiskPowerManager::GetInstance()->GetSpinUpSemaphore());
}

StatusCode DiskObject::ResetDriveNoWait(__DiskQReqStruct* request, SEM_ID completion) {
    return QueueControl(kDiskQReset, request, completion);
}

int DiskObject::ResetPhysicalDrive() {
    return ResetDrive(mSlot);
}

int DiskObject::GetSMARTStatus() {
    return ReadSMARTStatus(mSlot);
}
