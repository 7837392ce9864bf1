#include "util/Mutex.h"

#include "platform/LockOrder.h"
#include "platform/Process.h"
#include "util/LockSupport.h"
#include "util/OsWrappers.h"

namespace {

// The semaphore of each Mutex pool slot, created with the pool. Kept beside the pool rather than in
// the freed slots themselves, so nothing relies on a dead object's bytes.
SEM_ID* poolSemaphores = nullptr;

size_t slotOf(void const* p) {
    auto const offset =
        static_cast<unsigned char const*>(p) - static_cast<unsigned char const*>(Mutex::pPoolBase);
    return size_t(offset) / Mutex::mObjectSize;
}

}  // namespace

void Mutex::createPool() {
    if (exitLeakCheckAsked()) {
        return;  // each Mutex a heap block of its own, which the exit's leak check follows
    }
    // The semaphores exist before the pool is published, so a slot handed out at once already
    // has its own.
    auto* sems = new SEM_ID[kPoolEntries];
    taskRtpLock();
    for (uint32_t i = 0; i < kPoolEntries; ++i) {
        vxworks_mutex_init(&sems[i], nullptr);
    }
    poolSemaphores = sems;
    taskRtpUnlock();
    Allocate(kPoolEntries);
}

Mutex::Mutex(char const* name) {
    if (!init.load(std::memory_order_acquire)) {
        taskRtpLock();
        bool const first = !init;
        init = true;
        taskRtpUnlock();
        if (first) {
            createPool();
        }
    }
    if (CameFromPool()) {
        mSem = poolSemaphores[slotOf(this)];
        semLockOrderName(mSem, name);  // the slot's semaphore served other Mutexes before
    } else {
        vxworks_mutex_init(&mSem, name);
    }
}

Mutex::~Mutex() {
    lockfamily::DeleteSafe safe;  // a destructor must not end the task
    if (!CameFromPool()) {
        vxworks_destroy(&mSem);
    }
}

int Mutex::Lock() {
    return vxworks_lock(&mSem);
}

STATUS Mutex::Unlock() {
    return vxworks_unlock(&mSem);
}

Binary::Binary() {
    vxworks_binary_init(&mSem);
    vxworks_lock(&mSem);
}

Binary::~Binary() {
    lockfamily::DeleteSafe safe;
    vxworks_destroy(&mSem);
}

int Binary::Take() {
    return vxworks_lock(&mSem);
}

STATUS Binary::Give() {
    return vxworks_unlock(&mSem);
}
