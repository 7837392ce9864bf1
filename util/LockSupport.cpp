#include "util/LockSupport.h"

#include <cerrno>
#include <ostream>

#include "platform/Semaphores.h"
#include "platform/Tasks.h"
#include "util/Diagnostics.h"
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
        taskSafe();
        waitOn(handleOf(mMutex));
        mHeld = true;
    }
}

void Guard::unlock() {
    if (mHeld) {
        semGive(handleOf(mMutex));
        mHeld = false;
        taskUnsafe();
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

namespace {

// A waiter's place in the queue while it sleeps. Should the task be deleted in its sleep, it
// unwinds through here: it takes the object guard again (the caller's guard object gives it back
// further up), leaves the queue, and passes the lock on when a release had handed it over.
class QueuedTurn {
  public:
    QueuedTurn(WaiterList& waiters, WaiterList::iterator self, Guard& guard, PassOn passOn, void* lock)
        : mWaiters(waiters),
          mSelf(self),
          mWakeup(self->wakeupHandle()),
          mGuard(guard),
          mPassOn(passOn),
          mLock(lock) {}
    ~QueuedTurn() {
        SEM_INFO info{};
        if (mAwake || semInfoGet(mWakeup, &info) != OK) {
            return;  // awake, or the lock was destroyed (its waiters' wake-ups with it)
        }
        mGuard.lock();
        bool const handedOver = semTake(mWakeup, NO_WAIT) == OK;
        mWaiters.erase(mSelf);
        if (handedOver) {
            mPassOn(mLock);
        }
    }
    QueuedTurn(QueuedTurn const&) = delete;
    QueuedTurn& operator=(QueuedTurn const&) = delete;

    SEM_ID wakeup() const { return mWakeup; }
    void awake() { mAwake = true; }

  private:
    WaiterList& mWaiters;
    WaiterList::iterator mSelf;
    SEM_ID mWakeup;
    Guard& mGuard;
    PassOn mPassOn;
    void* mLock;
    bool mAwake = false;
};

}  // namespace

StatusCode waitForTurn(WaiterList& waiters, Guard& guard, bool exclusive, PassOn passOn, void* lock) {
    return waitForTurnReleasing(waiters, guard, exclusive, passOn, lock, nullptr, nullptr);
}

void releaseHeld(Release release, void* arg) {
    if (release != nullptr) {
        DeleteSafe safe;
        release(arg);
    }
}

StatusCode waitForTurnReleasing(WaiterList& waiters, Guard& guard, bool exclusive, PassOn passOn, void* lock,
                                Release release, void* arg) {
    auto self = waiters.emplace(waiters.end(), exclusive, taskIdSelf());
    StatusCode slept;
    {
        QueuedTurn turn(waiters, self, guard, passOn, lock);
        guard.unlock();
        // No platform call comes in between, so a deletion cannot end the task before this release.
        releaseHeld(release, arg);
        // Safe from deletion now only if the task holds a guard.
        slept = LockWaiter::sleep(turn.wakeup());
        turn.awake();
    }
    if (slept == StatusCode::LockHasBeenDeleted) {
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
