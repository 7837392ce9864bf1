#include "util/LockSupport.h"

#include <cerrno>
#include <ostream>

#include "platform/Semaphores.h"
#include "platform/Tasks.h"
#include "services/Diagnostics.h"
#include "util/HexPrint.h"
#include "util/Mutex.h"

namespace lockfamily {

STATUS waitOn(SEM_ID sem) {
    return semTakeRtpUnlocked(sem, WAIT_FOREVER);
}

SEM_ID handleOf(Mutex* mutex) {
    return mutex->mSem;
}

Guard::Guard(Mutex* mutex) : mMutex(mutex) {
    lock();
}

Guard::~Guard() {
    unlock();
}

void Guard::lock() {
    if (mMutex != nullptr && !mHeld) {
        waitOn(handleOf(mMutex));
        mHeld = true;
    }
}

void Guard::unlock() {
    if (mHeld) {
        mHeld = false;
        semGive(handleOf(mMutex));
    }
}

LockWaiter::LockWaiter(bool exclusive, int32_t taskId)
    : mWakeup(new Binary), mExclusive(exclusive), mTaskId(taskId) {}

LockWaiter::LockWaiter(LockWaiter const&) : mWakeup(new Binary), mExclusive(0), mTaskId(0) {}

LockWaiter::~LockWaiter() {
    delete mWakeup;
}

void LockWaiter::wake() {
    semGive(mWakeup->mSem);
}

SEM_ID LockWaiter::wakeupHandle() const {
    return mWakeup->mSem;
}

StatusCode LockWaiter::sleep(SEM_ID wakeup) {
    if (waitOn(wakeup) == OK) {
        return StatusCode::Success;
    }
    int const error = errno;
    if (error == S_objLib_OBJ_DELETED || error == S_objLib_OBJ_ID_ERROR) {
        return StatusCode::LockHasBeenDeleted;
    }
    return StatusCode::Success;
}

StatusCode waitForTurn(WaiterList& waiters, Guard& guard, bool exclusive) {
    return waitForTurnReleasing(waiters, guard, exclusive, nullptr, nullptr);
}

StatusCode waitForTurnReleasing(WaiterList& waiters, Guard& guard, bool exclusive, void (*release)(void*),
                                void* arg) {
    auto self = waiters.emplace(waiters.end(), exclusive, taskIdSelf());
    SEM_ID const wakeup = self->wakeupHandle();
    guard.unlock();
    if (release != nullptr) {
        release(arg);
    }
    if (LockWaiter::sleep(wakeup) == StatusCode::LockHasBeenDeleted) {
        return StatusCode::LockHasBeenDeleted;
    }
    guard.lock();
    waiters.erase(self);
    return StatusCode::Success;
}

void wakeSharedHead(WaiterList& waiters) {
    if (!waiters.empty() && !waiters.front().mExclusive) {
        waiters.front().wake();
    }
}

SharedWalkGuard::SharedWalkGuard(Mutex* sharedGuard)
    : Guard(DiagnosticsManager::GetInstance()->m_inProgress ? nullptr : sharedGuard) {}

void printHead(std::ostream& os, char const* prefix, void const* lock, std::string const& name) {
    os << prefix << HexPrint(reinterpret_cast<uintptr_t>(lock), true) << "(" << name << "): currently ";
}

void printTask(std::ostream& os, int32_t task) {
    char const* name = task != 0 ? taskName(task) : nullptr;
    os << HexPrint(task) << " (" << (name != nullptr ? name : "") << ")";
}

void printWaiters(std::ostream& os, WaiterList const& waiters) {
    os << " There are " << waiters.size() << " other tasks blocked on this LockObject\n";
    for (LockWaiter const& waiter : waiters) {
        os << " Blocked Lock type is " << (waiter.mExclusive ? "Exclusive" : "Shared")
           << ", Blocked ThreadID = ";
        printTask(os, waiter.mTaskId);
        os << "\n";
    }
}

}  // namespace lockfamily
