/*
 * Implements a fair reader/writer lock whose state is mLocked, mSharedCount and a queue of
 * waiters. A take enters at once or sleeps in the queue; a release hands the lock to the first
 * waiter. While tasks are queued mLocked stays set, and locked with a shared count of 0 reads as
 * exclusive, so newcomers line up even between a hand-over and the waiter's waking. Every live
 * lock is also in a registry, which the dumps walk.
 */
#include "util/LockObject.h"

#include <algorithm>
#include <ostream>

#include "platform/Tasks.h"
#include "util/Assert.h"
#include "util/Diagnostics.h"
#include "util/ExtendingLockObject.h"
#include "util/LockOrder.h"
#include "util/Mutex.h"
#include "util/ReentrantLockObject.h"

using lockfamily::Guard;

namespace {

using Registry = lockfamily::LockRegistry<LockObject>;

DiagnosticHandler LockObjectDiagnosticsHandler(LockObjectDiags, 70);

}  // namespace

LockObject::LockObject(char const* name, unsigned long /*id*/)
    : mSharedGuard(new Mutex(nullptr)), mName(name != nullptr ? name : ""), mObjectGuard(new Mutex(nullptr)) {
    // Registered last, when both guards exist, because a dump takes the object guard of the locks
    // it finds.
    mRegistryPosition = Registry::insert(this);
}

LockObject::~LockObject() {
    lockfamily::DeleteSafe safe;  // a destructor must not end the task
    {
        // The inner scope gives the guard back before the mutex is deleted below.
        Guard guard(mObjectGuard);
        // Each waiter's wake-up semaphore goes with its record: the waiter wakes with
        // LockHasBeenDeleted and leaves without touching the lock.
        mWaiters.clear();
    }
    lockorder::gone(this);
    // Must precede the deletion of the guards, or a dump could still reach the lock and use them.
    Registry::erase(mRegistryPosition);
    delete mSharedGuard;
    delete mObjectGuard;
}

void LockObject::LockExclusive() {
    if (LockObjectBase::bypass) {
        return;
    }
    Guard guard(mObjectGuard);
    // Testing mLocked alone suffices: it is cleared only when the queue is empty.
    if (mLocked &&
        lockfamily::waitForTurn(mWaiters, guard, true, passOn, this) == StatusCode::LockHasBeenDeleted) {
        return;
    }
    mLocked = 1;
    // Needed also after a wait: the last reader's release wakes a writer without recording it as
    // owner.
    mExclusiveOwner = taskIdSelf();
    lockorder::took(this, mName);
}

void LockObject::LockShared() {
    if (LockObjectBase::bypass) {
        return;
    }
    Guard guard(mObjectGuard);
    // A reader also waits behind a queued task when the lock is held shared. If A reads and B
    // waits to write, reader C queues behind B, so a stream of readers cannot starve B.
    if ((!mWaiters.empty() || heldExclusively()) &&
        lockfamily::waitForTurn(mWaiters, guard, false, passOn, this) == StatusCode::LockHasBeenDeleted) {
        return;
    }
    ++mSharedCount;
    mLocked = 1;
    {
        Guard shared(mSharedGuard);
        mSharedOwners.push_front(SharedOwner{taskIdSelf()});
    }
    // Each admitted reader wakes the next one, up to the first writer: with R1, R2, W queued, R1
    // wakes R2, and W waits until both have released.
    lockfamily::wakeSharedHead(mWaiters);
    // releaseExclusive may have entered this reader as owner when handing the lock over; a shared
    // hold has none.
    mExclusiveOwner = 0;
    lockorder::took(this, mName);
}

void LockObject::LockRelease() {
    if (LockObjectBase::bypass) {
        return;
    }
    Guard guard(mObjectGuard);
    if (heldExclusively()) {
        releaseExclusive();
    } else {
        releaseShared();
    }
    lockorder::gave(this);
}

// A waiter deleted just as it was handed the lock: a reader's run goes on behind it, or the lock
// goes to the next waiter (or is free) as after an exclusive release.
void LockObject::passOn(void* lock) {
    auto* self = static_cast<LockObject*>(lock);
    if (self->mSharedCount > 0) {
        lockfamily::wakeSharedHead(self->mWaiters);
    } else {
        self->releaseExclusive();
    }
}

// The owner becomes the first waiter at once: locked stays set, so no newcomer passes it.
void LockObject::releaseExclusive() {
    if (mWaiters.empty()) {
        mLocked = 0;
        mExclusiveOwner = 0;
        return;
    }
    // The first waiter may be a reader; its id then stands here until its LockShared clears it.
    mExclusiveOwner = mWaiters.front().mTaskId;
    mWaiters.front().wake();
}

void LockObject::releaseShared() {
    int32_t const self = taskIdSelf();
    bool found;
    {
        Guard shared(mSharedGuard);
        // The list has one entry per hold, so exactly one is removed and a task's other shared
        // holds stay in force.
        auto hold = std::find_if(mSharedOwners.begin(), mSharedOwners.end(),
                                 [self](SharedOwner const& owner) { return owner.mTaskId == self; });
        found = hold != mSharedOwners.end();
        if (found) {
            mSharedOwners.erase(hold);
        }
    }
    if (!found) {
        reportUnaryAssertion(__FILE__, __LINE__, "LockRelease", "found");
    }
    // Only the last reader out hands the lock on. When a waiter is woken mLocked is left set, so
    // nobody can slip in ahead of it.
    if (--mSharedCount == 0) {
        if (mWaiters.empty()) {
            mLocked = 0;
        } else {
            mWaiters.front().wake();
        }
    }
}

// Only the holder's identity changes: mLocked, mSharedCount and the queue stay as they are, and
// nobody is woken. The lock-order record is moved only when the hold was.
bool LockObject::AdoptHold(int32_t from) {
    if (LockObjectBase::bypass) {
        return true;
    }
    Guard guard(mObjectGuard);
    int32_t const self = taskIdSelf();
    if (heldExclusively()) {
        if (mExclusiveOwner != from) {
            return false;
        }
        mExclusiveOwner = self;
        lockorder::handedOver(this, from);
        return true;
    }
    bool const moved = lockfamily::moveSharedHold(mSharedOwners, mSharedGuard, from, self,
                                                  [](SharedOwner const&) { return true; });
    if (moved) {
        lockorder::handedOver(this, from);
    }
    return moved;
}

bool LockObject::OwnsLock() const {
    if (LockObjectBase::bypass) {
        return true;
    }
    int32_t const self = taskIdSelf();
    if (heldExclusively()) {
        return mExclusiveOwner == self;
    }
    // The object guard is not taken here; the shared guard is what LockShared and releaseShared
    // hold while changing this list.
    Guard shared(mSharedGuard);
    return std::any_of(mSharedOwners.begin(), mSharedOwners.end(),
                       [self](SharedOwner const& owner) { return owner.mTaskId == self; });
}

void LockObject::print(std::ostream& os) {
    lockfamily::printHead(os, "LockObject ", this, mName);
    // Under bypass the holders and waiters are printed even for a lock that is not held.
    if (!mLocked && !LockObjectBase::bypass) {
        os << "UNLOCKED\n";
        return;
    }
    lockfamily::printHolders(os, heldExclusively(), mExclusiveOwner, mSharedOwners, mSharedCount,
                             mSharedGuard, [](std::ostream&, SharedOwner const&) {});
    lockfamily::printWaiters(os, mWaiters);
}

std::ostream& operator<<(std::ostream& os, LockObject& lock) {
    // print takes no object guard itself, so it is taken here, as in printIfShown.
    lockfamily::PrinterGuard guard(lock.mObjectGuard);
    lock.print(os);
    return os;
}

void LockObject::printIfShown(std::ostream& os, bool all) {
    lockfamily::PrinterGuard guard(mObjectGuard);
    if (mLocked && (all || !mWaiters.empty())) {
        print(os);
    }
}

std::ostream& LockObject::Dump(std::ostream& os, bool all) {
    return lockfamily::dumpRegistered<LockObject>(os, all, "LockObjects");
}

void LockObjectDiags(std::ostream& os) {
    os << "These are the diags for the LockObjects\n";
    LockObject::Dump(os, true);
    os << "\n";
    ReentrantLockObject::Dump(os, true);
    os << "\n";
    ExtendingLockObject::Dump(os, true);
}
