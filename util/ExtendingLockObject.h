// ExtendingLockObject: a reader/writer lock with LockObject's strict first-come hand-over whose
// exclusive hold can be extended to a metadata transaction (IOTracker): the hold then outlives the
// guard that took it and ends when the transaction commits, and further takes by that transaction
// do not wait. Shared holds may be tied to a transaction too, which makes them re-entrant for it.
// Any task may use any lock. The object guard covers the state and the queue and is held only for
// bookkeeping; the shared-holder guard, taken after it, covers the shared-holder list. The
// extension fields change only while the lock is held exclusively, by the holding transaction.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <list>
#include <memory>

#include "util/Assert.h"
#include "util/IOTrackerBase.h"
#include "util/LockObjectBase.h"
#include "util/LockSupport.h"
#include "util/StatusCode.h"
#include "util/ThreadSafety.h"

class LockObject;

// Not checked inside its own steps: a hold is handed over by the queue, which the analysis cannot see.
class CAPABILITY("ExtendingLockObject") ExtendingLockObject {
  public:
    using PendingLockObject = lockfamily::LockWaiter;

    // One shared holder entry: a plain hold (transaction 0, one entry per hold), or the nested
    // holds of one task for one transaction.
    struct SharedOwner {
        int32_t mTaskId;
        uint32_t mTransID;
        uint32_t mCount;
    };

    // Holds the lock shared for a scope, for a transaction when one is given. The guards of this
    // class keep the task safe from deletion while they hold the lock, as ScopedHold does.
    class SCOPED_CAPABILITY SharedLockInstance {
      public:
        explicit SharedLockInstance(ExtendingLockObject* lock) ACQUIRE_SHARED(lock);
        SharedLockInstance(ExtendingLockObject* lock, IOTrackerBase& iot) ACQUIRE_SHARED(lock);
        ~SharedLockInstance() RELEASE();
        SharedLockInstance(SharedLockInstance const&) = delete;
        SharedLockInstance& operator=(SharedLockInstance const&) = delete;

      private:
        ExtendingLockObject* mLock;
        IOTrackerBase* mIot;
    };

    // Takes the lock exclusively, extended to `iot`, for a scope; the hold itself lasts until the
    // transaction commits.
    // For the analysis the hold ends with the guard's scope.
    class SCOPED_CAPABILITY ExtendingExclusiveLockInstance {
      public:
        ExtendingExclusiveLockInstance(ExtendingLockObject* lock, IOTrackerBase& iot) ACQUIRE(lock)
            : mLock(lock) {
            mLock->LockExclusiveExtending(iot);
            taskSafe();
        }
        ~ExtendingExclusiveLockInstance() RELEASE() {
            mLock->LockReleaseExtending();
            taskUnsafe();
        }
        ExtendingExclusiveLockInstance(ExtendingExclusiveLockInstance const&) = delete;
        ExtendingExclusiveLockInstance& operator=(ExtendingExclusiveLockInstance const&) = delete;

      private:
        ExtendingLockObject* mLock;
    };

    // A free, unextended lock named `name` ("" when null); `id` is not used.
    explicit ExtendingLockObject(char const* name, unsigned long id = 0);
    // Wakes every task waiting in LockExclusive with LockHasBeenDeleted. Shared holders left are a
    // fatal assertion ("mSharedOwnerList.empty()"). No task may wait in a shared take or in
    // LockExclusiveExtending, and no release may be handing the lock over, when it is destroyed.
    ~ExtendingLockObject();
    ExtendingLockObject(ExtendingLockObject const&) = delete;
    ExtendingLockObject& operator=(ExtendingLockObject const&) = delete;

    // Success once the caller holds the lock exclusively; LockHasBeenDeleted when the lock was
    // destroyed while the caller waited (the caller must not touch it then).
    StatusCode LockExclusive() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS;
    // LockExclusive for a caller that holds `held` and must let it go before it may wait: it is
    // queued for this lock first, then `held` is released, then it waits, so a release of this
    // lock in between is not missed. `held` is released in every case, also when this lock is free
    // (taken at once) and when it is destroyed meanwhile (LockHasBeenDeleted: the caller must not
    // touch it then). A task deleted while it waits leaves the queue as in LockExclusive, `held`
    // released already.
    StatusCode LockExclusiveReleasing(LockObject& held) ACQUIRE()
        RELEASE_GENERIC(held) NO_THREAD_SAFETY_ANALYSIS;
    // Plain shared take and plain release (shared or exclusive; an exclusive release also ends an
    // extended hold). Releasing a plain shared hold the caller does not have is a fatal assertion.
    void LockShared() ACQUIRE_SHARED() NO_THREAD_SAFETY_ANALYSIS;
    void LockRelease() RELEASE_GENERIC() NO_THREAD_SAFETY_ANALYSIS;

    // Shared take and release for a transaction: free for the transaction holding the lock
    // extended, nested without waiting for a task already holding it for the transaction.
    // These and the extended takes below are holds of the transaction, which outlive the step
    // that takes them: the analysis sees them only through the guards, and not inside.
    void LockShared(IOTrackerBase& iot) NO_THREAD_SAFETY_ANALYSIS;
    void LockRelease(IOTrackerBase& iot) NO_THREAD_SAFETY_ANALYSIS;

    // The exclusive take extended to `iot` (no wait when the lock is already extended to it) and
    // the end of one such take. The lock must be held exclusively at LockReleaseExtending.
    void LockExclusiveExtending(IOTrackerBase& iot) NO_THREAD_SAFETY_ANALYSIS;
    void LockReleaseExtending() NO_THREAD_SAFETY_ANALYSIS;
    // Ends the extension at the transaction's commit, which calls it for its locks in reverse
    // extension order; the lock is released unless a guard still holds it.
    // Not checked inside: it ends a hold the transaction kept past the guard that took it.
    void CommitExtendedLock(IOTrackerBase& iot) NO_THREAD_SAFETY_ANALYSIS;
    // Withdraws the extension before commit when one guard holds the lock; the hold stays with it.
    void UnextendLock(IOTrackerBase& iot);

    // A plain hold of task `from` (exclusive and not extended, or a shared hold for no
    // transaction) becomes the caller's, for a hold kept past the work of the task that took it.
    // False, nothing changed, when `from` has no such hold.
    bool AdoptHold(int32_t from);

    bool OwnsLock() const;
    // As OwnsLock, for `iot`: an exclusive hold must be extended to it, a shared one held for it.
    bool OwnsLock(IOTrackerBase& iot) const;
    // Returns when OwnsLock (for `iot` when given); otherwise a fatal assertion naming the lock. For
    // a step under a hold the analysis cannot follow, such as one extended to a transaction.
    void assertHeld() const ASSERT_CAPABILITY(this) {
        if (!OwnsLock()) {
            reportUnaryAssertion(__FILE__, __LINE__, mName, "lock held by the caller");
        }
    }
    void assertHeld(IOTrackerBase& iot) const ASSERT_CAPABILITY(this) {
        if (!OwnsLock(iot)) {
            reportUnaryAssertion(__FILE__, __LINE__, mName, "lock held for the transaction");
        }
    }
    void SetName(char const* name);
    char const* GetName() const { return mName; }
    // The transaction the lock is extended to, 0 when none; read without waiting.
    uint32_t GetTransID() const { return mTransID.load(std::memory_order_relaxed); }
    // Exclusive holds taken by LockExclusiveExtending and not yet ended; read without waiting.
    uint32_t GetExplicitCount() const { return mExplicitCount.load(std::memory_order_relaxed); }
    // Shared holds in force; read without waiting.
    uint16_t GetSharedCount() const { return mSharedCount.load(std::memory_order_relaxed); }
    // Whether any task is queued for the lock (the object guard held for the look only).
    bool HasWaiters() const;

    // Held exclusively; does not look at the bypass switch.
    bool isExclusive() const { return mLocked.load(std::memory_order_relaxed) != 0 && mSharedCount == 0; }
    bool isLocked() const { return LockObjectBase::bypass || mLocked.load(std::memory_order_relaxed) != 0; }

    // The lock held exclusively (plain) for a scope; a deleted lock is not looked at.
    using ExclusiveLockInstance =
        lockfamily::ScopedHold<ExtendingLockObject, &ExtendingLockObject::LockExclusive,
                               static_cast<void (ExtendingLockObject::*)()>(
                                   &ExtendingLockObject::LockRelease)>;

    // Prints every registered lock that is held and, unless `all`, contended; then the total.
    static std::ostream& Dump(std::ostream& os, bool all);
    friend std::ostream& operator<<(std::ostream& os, ExtendingLockObject& lock);

  private:
    template <class Lock>
    friend std::ostream& lockfamily::dumpRegistered(std::ostream&, bool, char const*);

    // Prints the lock when it is held and, unless `all`, contended.
    void printIfShown(std::ostream& os, bool all);

    // LockExclusive, calling release(arg) (when not null) once the caller is queued, or once it
    // holds the lock when it is free.
    StatusCode takeExclusive(lockfamily::Release release, void* arg);
    bool extendedTo(IOTrackerBase& iot) const;
    void takeShared(lockfamily::Guard& guard, uint32_t transaction);
    static void passOn(void* lock);
    void releaseExclusive();
    void handOverAfterShared();
    // Prints the lock; the caller holds the object guard as a printer holds it.
    void print(std::ostream& os);
    void storeName(char const* name);

    std::atomic<uint8_t> mLocked{0};
    std::atomic<uint16_t> mSharedCount{0};
    std::list<PendingLockObject> mWaiters;
    std::atomic<uint8_t> mExtended{0};
    std::atomic<int32_t> mExclusiveOwner{0};
    std::list<SharedOwner> mSharedOwnerList;  // newest first
    Mutex* mSharedGuard;
    // The name is kept in the lock itself: a lock is made and ended with every cached range, whose
    // names all fit, and a heap copy each time cost more than the rest of the lock. A longer name
    // goes to the heap.
    static constexpr size_t kInlineName = 96;
    char const* mName = mInlineName;
    std::unique_ptr<char[]> mLongName;
    char mInlineName[kInlineName];
    std::atomic<uint32_t> mTransID{0};
    std::atomic<uint32_t> mExplicitCount{0};
    Mutex* mObjectGuard;
    std::list<ExtendingLockObject*>::iterator mRegistryPosition;
};
