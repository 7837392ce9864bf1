// LockObject: the system's named reader/writer lock. Many tasks may hold it shared or one task
// exclusively; waiting tasks are served strictly in arrival order, each sleeping on a wake-up
// semaphore of its own, and a run of readers at the head of the queue is woken one after another.
// Any task may use any lock. The object guard covers the state and the queue and is held only for
// bookkeeping; the shared-holder guard, taken after it, covers the list of shared holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <list>
#include <string>

#include "util/Assert.h"
#include "util/LockObjectBase.h"
#include "util/LockSupport.h"
#include "util/ThreadSafety.h"

// Not checked inside its own steps: a hold is handed over by the queue, which the analysis cannot see.
class CAPABILITY("LockObject") LockObject {
  public:
    using PendingLockObject = lockfamily::LockWaiter;

    // One shared hold in force.
    struct SharedOwner {
        int32_t mTaskId;
    };

    // A free lock named `name` ("" when null); `id` is not used. The lock must not be destroyed
    // while it is held or waited for; should it be, a task waiting for it leaves its take without
    // the lock and touches it no more.
    explicit LockObject(char const* name, unsigned long id = 0);
    ~LockObject();
    LockObject(LockObject const&) = delete;
    LockObject& operator=(LockObject const&) = delete;

    // Wait until the calling task holds the lock exclusively. Not re-entrant: the caller must not
    // hold the lock in any mode.
    void LockExclusive() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS;
    // Wait until the calling task holds the lock shared. A reader never passes a queued task, so a
    // task must not take a second shared hold while another task may be queued.
    void LockShared() ACQUIRE_SHARED() NO_THREAD_SAFETY_ANALYSIS;
    // Ends one hold of the calling task, shared or exclusive, and hands the lock on. Releasing a
    // shared hold the caller does not have is a fatal assertion ("found").
    void LockRelease() RELEASE_GENERIC() NO_THREAD_SAFETY_ANALYSIS;

    // The hold of task `from` (exclusive, or one of its shared holds) becomes the caller's, for a
    // hold kept past the work of the task that took it. False, nothing changed, when `from` holds
    // the lock in no mode.
    bool AdoptHold(int32_t from);

    // Held exclusively: whether the caller is the owner; otherwise whether it has a shared hold.
    bool OwnsLock() const;
    // Returns when OwnsLock; otherwise a fatal assertion naming the lock. For a step that runs under
    // a hold the analysis cannot follow (one taken by a caller that depends on its answer).
    void assertHeld() const ASSERT_CAPABILITY(this) {
        if (!OwnsLock()) {
            reportUnaryAssertion(__FILE__, __LINE__, mName.c_str(), "lock held by the caller");
        }
    }
    // Returns when some task holds the lock; otherwise a fatal assertion naming the lock. For a step
    // run on behalf of the task that holds it.
    void assertHeldForCaller() const ASSERT_CAPABILITY(this) {
        if (!isLocked()) {
            reportUnaryAssertion(__FILE__, __LINE__, mName.c_str(), "lock held for the caller");
        }
    }
    bool isLocked() const { return LockObjectBase::bypass || mLocked.load(std::memory_order_relaxed) != 0; }

    // Scoped guards: the lock held shared, or exclusively, for a scope; a deletion of the holding
    // task takes effect once it has released its last guard.
    using SharedLockInstance =
        lockfamily::ScopedSharedHold<LockObject, &LockObject::LockShared, &LockObject::LockRelease>;
    using ExclusiveLockInstance =
        lockfamily::ScopedHold<LockObject, &LockObject::LockExclusive, &LockObject::LockRelease>;

    // Prints every registered lock that is held and, unless `all`, contended; then the total.
    static std::ostream& Dump(std::ostream& os, bool all);
    friend std::ostream& operator<<(std::ostream& os, LockObject& lock);

  private:
    template <class Lock>
    friend std::ostream& lockfamily::dumpRegistered(std::ostream&, bool, char const*);

    // Prints the lock when it is held and, unless `all`, contended.
    void printIfShown(std::ostream& os, bool all);

    bool heldExclusively() const { return mLocked != 0 && mSharedCount == 0; }
    static void passOn(void* lock);
    void releaseExclusive();
    void releaseShared();
    // Prints the lock; the caller holds the object guard as a printer holds it.
    void print(std::ostream& os);

    // The exclusive owner; meaningful only while held exclusively or handed to a waiter.
    std::atomic<int32_t> mExclusiveOwner{0};
    std::atomic<uint8_t> mLocked{0};
    std::atomic<uint16_t> mSharedCount{0};
    std::list<PendingLockObject> mWaiters;
    std::list<SharedOwner> mSharedOwners;  // newest first
    Mutex* mSharedGuard;
    std::list<LockObject*>::iterator mRegistryPosition;
    std::string mName;
    Mutex* mObjectGuard;
};

// The diagnostics of the lock family: every held lock of the three classes.
void LockObjectDiags(std::ostream& os);
