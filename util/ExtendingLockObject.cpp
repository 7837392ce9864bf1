/*
 * Runs a reader/writer lock whose takes either succeed at once under the object guard or join a
 * queue, and whose last release wakes the queue's head instead of freeing the lock. The locked
 * flag is cleared only when nobody is queued, so newcomers cannot overtake a waiter during a
 * hand-over. Shared holds are counted in total and also listed by task and transaction, which lets
 * a release find its own entry. An extension leaves the exclusive hold in place when its last
 * guard ends, and the commit then releases it. While the bypass switch is on, takes and releases
 * change no lock state.
 */
#include "util/ExtendingLockObject.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>

#include "platform/Tasks.h"
#include "util/Assert.h"
#include "util/HexPrint.h"
#include "util/LockObject.h"
#include "util/LockOrder.h"
#include "util/Mutex.h"
#include "util/Trace.h"

using lockfamily::Guard;

namespace {

using Registry = lockfamily::LockRegistry<ExtendingLockObject>;
using SharedOwners = std::list<ExtendingLockObject::SharedOwner>;

// The first holder entry of `task` for `transaction` (0: a plain hold).
SharedOwners::iterator findHold(SharedOwners& owners, int32_t task, uint32_t transaction) {
    // New entries go in at the front of the list, so this finds the newest match.
    return std::find_if(owners.begin(), owners.end(), [task, transaction](auto const& hold) {
        return hold.mTaskId == task && hold.mTransID == transaction;
    });
}

}  // namespace

ExtendingLockObject::SharedLockInstance::SharedLockInstance(ExtendingLockObject* lock)
    : mLock(lock), mIot(nullptr) {
    mLock->LockShared();
    taskSafe();
}

ExtendingLockObject::SharedLockInstance::SharedLockInstance(ExtendingLockObject* lock, IOTrackerBase& iot)
    : mLock(lock), mIot(&iot) {
    mLock->LockShared(iot);
    taskSafe();
}

ExtendingLockObject::SharedLockInstance::~SharedLockInstance() {
    if (mIot != nullptr) {
        mLock->LockRelease(*mIot);
    } else {
        mLock->LockRelease();
    }
    // Comes after the release, so the task stays protected from deletion for as long as the hold
    // exists.
    taskUnsafe();
}

ExtendingLockObject::ExtendingLockObject(char const* name, unsigned long /*id*/)
    : mSharedGuard(new Mutex(nullptr)), mObjectGuard(new Mutex(nullptr)) {
    storeName(name);
    // Registered last: from here on a dump can reach the lock, and it needs the name and both
    // guards in place.
    mRegistryPosition = Registry::insert(this);
}

ExtendingLockObject::~ExtendingLockObject() {
    lockfamily::DeleteSafe safe;  // a destructor must not end the task
    {
        Guard guard(mObjectGuard);
        // Each waiter's wake-up semaphore goes with its record: the waiter wakes with
        // LockHasBeenDeleted and leaves without touching the lock.
        mWaiters.clear();
        if (!mSharedOwnerList.empty()) {
            reportUnaryAssertion(__FILE__, __LINE__, "ExtendingLockObject", "mSharedOwnerList.empty()");
        }
    }
    lockorder::gone(this);
    // Leaves the registry before the guards are deleted, because a dump locks the object guard of
    // the locks it visits. The scope above has ended by now, so this task no longer holds that
    // guard itself.
    Registry::erase(mRegistryPosition);
    delete mSharedGuard;
    delete mObjectGuard;
}

StatusCode ExtendingLockObject::LockExclusive() {
    return takeExclusive(nullptr, nullptr);
}

StatusCode ExtendingLockObject::LockExclusiveReleasing(LockObject& held) {
    // The caller's hold, ended on its behalf once it is queued.
    return takeExclusive(
        [](void* lock) NO_THREAD_SAFETY_ANALYSIS { static_cast<LockObject*>(lock)->LockRelease(); }, &held);
}

StatusCode ExtendingLockObject::takeExclusive(lockfamily::Release release, void* arg) {
    if (LockObjectBase::bypass) {
        // The caller counts on its other hold being ended in every case, so this happens even when
        // no lock is taken.
        lockfamily::releaseHeld(release, arg);
        return StatusCode::Success;
    }
    Guard guard(mObjectGuard);
    // The flag alone decides here. It is set for shared and exclusive holds alike and stays set
    // through a hand-over, so a clear flag also means that the queue is empty.
    if (mLocked) {
        if (lockfamily::waitForTurnReleasing(mWaiters, guard, true, passOn, this, release, arg) ==
            StatusCode::LockHasBeenDeleted) {
            return StatusCode::LockHasBeenDeleted;
        }
        release = nullptr;  // released while queued
    }
    // After a wait the flag is still set from the previous holder; only a take of a free lock
    // changes it here.
    mLocked = 1;
    mExclusiveOwner = taskIdSelf();
    // The other lock's release runs outside this object guard, so the two locks' bookkeeping is
    // not nested on this path.
    guard.unlock();
    lockfamily::releaseHeld(release, arg);
    // Only now: a lock let go of in the take was never held while this one was waited for.
    lockorder::took(this, mName);
    return StatusCode::Success;
}

void ExtendingLockObject::LockShared() {
    if (LockObjectBase::bypass) {
        return;
    }
    Guard guard(mObjectGuard);
    takeShared(guard, 0);
}

// With the object guard held: wait behind any queued task or an exclusive hold, then count the hold
// with a new entry and wake the reader queued next, if any.
void ExtendingLockObject::takeShared(Guard& guard, uint32_t transaction) {
    // A reader also waits when the lock is merely held shared but somebody is queued; otherwise a
    // steady flow of readers could keep a queued writer out forever. During a hand-over the flag
    // is set with a shared count of 0, which reads as exclusive and holds newcomers back too.
    if ((!mWaiters.empty() || isExclusive()) &&
        lockfamily::waitForTurn(mWaiters, guard, false, passOn, this) == StatusCode::LockHasBeenDeleted) {
        return;
    }
    ++mSharedCount;
    mLocked = 1;
    {
        Guard shared(mSharedGuard);
        mSharedOwnerList.push_front(SharedOwner{taskIdSelf(), transaction, 1});
    }
    // Readers are let in as a chain. With two readers and then a writer queued, the first reader
    // counts itself and wakes the second, which does the same and finds no reader next; the writer
    // gets its turn when the count is back at 0.
    lockfamily::wakeSharedHead(mWaiters);
    lockorder::took(this, mName);
}

void ExtendingLockObject::LockShared(IOTrackerBase& iot) {
    // Under its own extension the transaction has exclusive access already, so nothing is counted.
    // The matching release sees the extension and returns without ending anything.
    if (LockObjectBase::bypass || extendedTo(iot)) {
        return;
    }
    uint32_t const transaction = iot.getID();
    Guard guard(mObjectGuard);
    if (mSharedCount != 0) {
        Guard shared(mSharedGuard);
        auto hold = findHold(mSharedOwnerList, taskIdSelf(), transaction);
        // A nested take must not queue: a writer ahead of it would be waiting for this task's
        // first hold, and neither could go on. Two takes give one entry with count 2 and add 2 to
        // the shared total.
        if (hold != mSharedOwnerList.end()) {
            ++hold->mCount;
            ++mSharedCount;
            lockorder::took(this, mName);
            return;
        }
    }
    takeShared(guard, transaction);
}

void ExtendingLockObject::LockRelease() {
    if (LockObjectBase::bypass) {
        return;
    }
    Guard guard(mObjectGuard);
    lockorder::gave(this);
    // The mode of the lock, not an argument, selects the kind of release. Shared and exclusive
    // cannot be confused, since exclusive means locked with a shared count of 0.
    if (isExclusive()) {
        releaseExclusive();
        return;
    }
    bool found;
    {
        Guard shared(mSharedGuard);
        auto hold = findHold(mSharedOwnerList, taskIdSelf(), 0);
        found = hold != mSharedOwnerList.end();
        if (found) {
            // Each plain hold has an entry of its own, so it is erased without looking at its
            // count; a task with two plain holds has two entries.
            mSharedOwnerList.erase(hold);
        }
    }
    if (!found) {
        reportUnaryAssertion(__FILE__, __LINE__, "LockRelease", "found");
    }
    if (--mSharedCount == 0) {
        handOverAfterShared();
    }
}

void ExtendingLockObject::LockRelease(IOTrackerBase& iot) {
    if (LockObjectBase::bypass) {
        return;
    }
    // Read without the object guard. A caller with a shared hold keeps every exclusive take out,
    // so no extension can begin while it looks.
    if (mExtended) {
        // The transaction's hold ends at its commit.
        if (mTransID != iot.getID()) {
            reportUnaryAssertion(__FILE__, __LINE__, "LockRelease", "mTransID == iot.getID()");
        }
        return;
    }
    Guard guard(mObjectGuard);
    // No shared hold is in force, so there is nothing for this release to end.
    if (mSharedCount == 0) {
        return;
    }
    bool found;
    {
        Guard shared(mSharedGuard);
        auto hold = findHold(mSharedOwnerList, taskIdSelf(), iot.getID());
        found = hold != mSharedOwnerList.end();
        // Only the last nested release removes the entry, while the shared total below drops with
        // each one. An entry of count 2 goes to 1, then disappears.
        if (found && hold->mCount > 1) {
            --hold->mCount;
        } else if (found) {
            mSharedOwnerList.erase(hold);
        }
    }
    if (!found) {
        coutTrace << "LockObject::LockRelease(IOTracker) - shared lock not found" << std::endl;
        return;
    }
    // Reported only once the entry is found, so an unmatched release leaves the order tracking and
    // the shared total alone.
    lockorder::gave(this);
    if (--mSharedCount == 0) {
        handOverAfterShared();
    }
}

// A waiter deleted just as it was handed the lock: a reader's run goes on behind it, or the lock
// goes to the next waiter (or is free).
void ExtendingLockObject::passOn(void* lock) {
    auto* self = static_cast<ExtendingLockObject*>(lock);
    // A count above 0 means other readers hold the lock, so the deleted waiter was a reader
    // joining them and the chain must continue past it. At 0 nobody holds the lock, though its
    // flag is still set, and it would stay locked if it were not handed on.
    if (self->mSharedCount > 0) {
        lockfamily::wakeSharedHead(self->mWaiters);
    } else {
        self->handOverAfterShared();
    }
}

// With the object guard held. Locked stays set while a waiter is being handed the lock.
void ExtendingLockObject::releaseExclusive() {
    mExclusiveOwner = 0;
    if (mWaiters.empty()) {
        mLocked = 0;
    } else {
        mWaiters.front().wake();
    }
}

// Called with the object guard held and the shared count at 0. The flag stays set when somebody is
// queued, so the lock reads as exclusive and already names the waiter's task as owner before that
// task runs. If the waiter is a reader, its own count then turns the lock shared.
void ExtendingLockObject::handOverAfterShared() {
    if (mWaiters.empty()) {
        mLocked = 0;
        return;
    }
    mExclusiveOwner = mWaiters.front().mTaskId;
    mWaiters.front().wake();
}

bool ExtendingLockObject::extendedTo(IOTrackerBase& iot) const {
    // The id is stored before the flag when extending and cleared before the flag when ending, so
    // a set flag is not paired with an id that has yet to be written.
    return mExtended && mTransID == iot.getID();
}

void ExtendingLockObject::LockExclusiveExtending(IOTrackerBase& iot) {
    if (LockObjectBase::bypass) {
        return;
    }
    uint32_t const transaction = iot.getID();
    // A match means this transaction already holds the lock, so only the number of guards grows.
    // Id 0 stands for no extension, so a transaction needs a nonzero id.
    if (mTransID == transaction) {
        ++mExplicitCount;
        return;
    }
    if (LockExclusive() == StatusCode::LockHasBeenDeleted) {
        return;
    }
    ++mExplicitCount;
    mTransID = transaction;
    mExtended = 1;
    // Commits must run in the reverse of this order, because each one expects its lock at the back
    // of the list.
    iot.getLockObjects()->push_back(this);
}

void ExtendingLockObject::LockReleaseExtending() {
    if (LockObjectBase::bypass) {
        return;
    }
    if (!isExclusive()) {
        reportUnaryAssertion(__FILE__, __LINE__, "LockReleaseExtending", "this->isExclusive()");
    }
    uint32_t const left = --mExplicitCount;
    // With two nested guards the count goes from 2 to 1 to 0, and the lock stays held while it is
    // extended. If the commit came first, the guard that reaches 0 releases it here.
    if (!mExtended && left == 0) {
        LockRelease();
    }
}

void ExtendingLockObject::CommitExtendedLock(IOTrackerBase& iot) {
    if (LockObjectBase::bypass) {
        return;
    }
    uint32_t const transaction = iot.getID();
    if (transaction != mTransID) {
        reportBinaryAssertion(__FILE__, __LINE__, "CommitExtendedLock", "iot.getID()", transaction,
                              "asserted to be ", "==", "mTransID", mTransID);
    }
    mTransID = 0;
    std::list<ExtendingLockObject*>* locks = iot.getLockObjects();
    // Calling back() on an empty list is undefined, so an empty list is turned into a null that
    // fails the comparison below.
    ExtendingLockObject* last = locks->empty() ? nullptr : locks->back();
    if (last != this) {
        reportBinaryAssertion(__FILE__, __LINE__, "CommitExtendedLock",
                              "(uint32)iot.getLockObjects()->back()", reinterpret_cast<uintptr_t>(last),
                              "asserted to be ", "==", "(uint32)this", reinterpret_cast<uintptr_t>(this));
    }
    locks->pop_back();
    mExtended = 0;
    // A guard still counted keeps the hold as an ordinary exclusive one and releases it when its
    // scope ends. With none left, this is the last chance to let the lock go.
    if (mExplicitCount == 0) {
        LockRelease();
    }
}

void ExtendingLockObject::UnextendLock(IOTrackerBase& iot) {
    if (LockObjectBase::bypass) {
        return;
    }
    uint32_t const transaction = iot.getID();
    if (transaction != mTransID) {
        reportBinaryAssertion(__FILE__, __LINE__, "UnextendLock", "iot.getID()", transaction,
                              "asserted to be ", "==", "mTransID", mTransID);
    }
    // At 0 no guard would be left to release the lock once the extension is gone. Above 1 the
    // extension also stays, and the commit ends it.
    if (mExplicitCount != 1) {
        return;
    }
    mTransID = 0;
    std::list<ExtendingLockObject*>* locks = iot.getLockObjects();
    // Searches the whole list, since the transaction may have extended other locks after this one.
    // The guard count stays 1, so the end of that guard releases the lock.
    auto entry = std::find(locks->begin(), locks->end(), this);
    if (entry == locks->end()) {
        reportBinaryAssertion(__FILE__, __LINE__, "UnextendLock", "found", 0, "asserted to be ", "==", "true",
                              1);
    }
    locks->erase(entry);
    mExtended = 0;
}

bool ExtendingLockObject::AdoptHold(int32_t from) {
    if (LockObjectBase::bypass) {
        return true;
    }
    Guard guard(mObjectGuard);
    int32_t const self = taskIdSelf();
    if (isExclusive()) {
        // An extended hold belongs to its transaction and is not moved to another task.
        if (mExclusiveOwner != from || mExtended) {
            return false;
        }
        mExclusiveOwner = self;
        lockorder::handedOver(this, from);
        return true;
    }
    // Only the entry's task changes. The shared total stays as it is, because the number of holds
    // is the same.
    bool const moved = lockfamily::moveSharedHold(mSharedOwnerList, mSharedGuard, from, self,
                                                  [](SharedOwner const& hold) { return hold.mTransID == 0; });
    if (moved) {
        lockorder::handedOver(this, from);
    }
    return moved;
}

bool ExtendingLockObject::OwnsLock() const {
    if (LockObjectBase::bypass) {
        return true;
    }
    int32_t const self = taskIdSelf();
    if (isExclusive()) {
        return mExclusiveOwner == self;
    }
    // The caller's own entry cannot vanish while it asks, but other readers add and remove entries
    // meanwhile, so walking the list needs its guard.
    Guard shared(mSharedGuard);
    return std::any_of(mSharedOwnerList.begin(), mSharedOwnerList.end(),
                       [self](SharedOwner const& hold) { return hold.mTaskId == self; });
}

bool ExtendingLockObject::OwnsLock(IOTrackerBase& iot) const {
    if (LockObjectBase::bypass) {
        return true;
    }
    int32_t const self = taskIdSelf();
    uint32_t const transaction = iot.getID();
    if (isExclusive()) {
        // Both must match: another task working for the same transaction gets false here.
        return mExclusiveOwner == self && mTransID == transaction;
    }
    Guard shared(mSharedGuard);
    return std::any_of(mSharedOwnerList.begin(), mSharedOwnerList.end(),
                       [self, transaction](SharedOwner const& hold) {
                           return hold.mTaskId == self && hold.mTransID == transaction;
                       });
}

bool ExtendingLockObject::HasWaiters() const {
    Guard guard(mObjectGuard);
    return !mWaiters.empty();
}

void ExtendingLockObject::SetName(char const* name) {
    storeName(name);
}

void ExtendingLockObject::storeName(char const* name) {
    if (name == nullptr) {
        name = "";
    }
    size_t const length = std::strlen(name);
    // The terminator needs a byte too, so names of up to 95 characters fit inline and one of 96
    // goes to the heap.
    if (length < kInlineName) {
        std::memcpy(mInlineName, name, length + 1);
        mName = mInlineName;
        mLongName.reset();
        return;
    }
    mLongName.reset(new char[length + 1]);
    std::memcpy(mLongName.get(), name, length + 1);
    mName = mLongName.get();
}

void ExtendingLockObject::print(std::ostream& os) {
    lockfamily::printHead(os, "ExtendingLockObject ", this, std::string(mName));
    // With the bypass switch on, the holders and the extension state are printed even for a lock
    // that is not taken.
    if (!mLocked && !LockObjectBase::bypass) {
        os << "UNLOCKED\n";
        return;
    }
    lockfamily::printHolders(os, isExclusive(), mExclusiveOwner, mSharedOwnerList, mSharedCount, mSharedGuard,
                             [](std::ostream& out, SharedOwner const& hold) {
                                 if (hold.mTransID != 0) {
                                     out << " for TransID " << HexPrint(hold.mTransID) << " locked "
                                         << hold.mCount << " times";
                                 } else {
                                     out << " - not associated with a transaction";
                                 }
                             });
    if (mExtended) {
        os << " Lock is currently extended for TransID " << HexPrint(mTransID.load()) << "\n Lock has "
           << mExplicitCount << " current explicit user locks\n";
    } else {
        os << " Lock is not currently extended\n";
    }
    lockfamily::printWaiters(os, mWaiters);
}

std::ostream& operator<<(std::ostream& os, ExtendingLockObject& lock) {
    // Taken here because print does not lock the object guard itself; printIfShown calls print
    // with the guard already held.
    lockfamily::PrinterGuard guard(lock.mObjectGuard);
    lock.print(os);
    return os;
}

void ExtendingLockObject::printIfShown(std::ostream& os, bool all) {
    lockfamily::PrinterGuard guard(mObjectGuard);
    // The test and the printing share one hold of the guard, so what is printed is the state that
    // was tested.
    if (mLocked && (all || !mWaiters.empty())) {
        print(os);
    }
}

std::ostream& ExtendingLockObject::Dump(std::ostream& os, bool all) {
    return lockfamily::dumpRegistered<ExtendingLockObject>(os, all, "ExtendingLockObjects");
}
