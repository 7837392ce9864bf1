// Internals of the lock family: the internal guards, the waiter record with its own wake-up
// semaphore, the registries of live locks and the pieces of the lock printers. Used only by
// LockObject, ReentrantLockObject and ExtendingLockObject.
//
// Every wait of the family (an internal guard, a wake-up semaphore, a recursive lock's mutex) goes
// through waitOn(): a caller that holds the preemption lock gives it up, whole, while it waits and
// has it back on return, so it never blocks the tasks that would release what it waits for.
//
// Deletion: the family's bookkeeping runs safe from deletion (an internal guard held, a registry
// walk, a destructor), so a deleted task never ends half-way through it. A task holding a guard
// (ScopedHold and the transaction-extended lock's guards) is safe from deletion until it releases
// its last one. A task waiting for its turn can be deleted unless it holds a guard: its entry then
// leaves the queue as it unwinds, passing the lock on when it had just been handed it.
#pragma once

#include <cstdint>
#include <list>
#include <ostream>
#include <string>

#include "platform/Tasks.h"
#include "platform/Types.h"
#include "util/LockObjectBase.h"
#include "util/StatusCode.h"
#include "util/ThreadSafety.h"

class Binary;

namespace lockfamily {

// Waits for `sem` (a mutex or binary semaphore handle); the platform's result, errno set on failure.
STATUS waitOn(SEM_ID sem);

// The semaphore handle inside a Mutex.
SEM_ID handleOf(Mutex* mutex);

// Keeps the calling task safe from deletion for a scope (taskSafe, taskUnsafe).
class DeleteSafe {
  public:
    DeleteSafe() { taskSafe(); }
    ~DeleteSafe() { taskUnsafe(); }
    DeleteSafe(DeleteSafe const&) = delete;
    DeleteSafe& operator=(DeleteSafe const&) = delete;
};

// Holds one internal guard of a lock (a Mutex) until destroyed; unlock() and lock() let a waiter
// give it up around its sleep. While held the task is safe from deletion. A guard given a null
// mutex holds nothing.
class SCOPED_CAPABILITY Guard {
  public:
    explicit Guard(Mutex* mutex) ACQUIRE(mutex);
    ~Guard() RELEASE();
    Guard(Guard const&) = delete;
    Guard& operator=(Guard const&) = delete;

    void lock() ACQUIRE();
    void unlock() RELEASE();

  private:
    Mutex* mMutex;
    bool mHeld = false;
};

// One waiting task. The record owns an empty wake-up semaphore of its own, so a wake-up given before
// the task sleeps is kept. Copying gives the copy a new empty semaphore and leaves the other fields
// to the inserting code; destroying the record deletes its semaphore, which wakes a task sleeping on
// it with the object-deleted error.
class LockWaiter {
  public:
    LockWaiter(bool exclusive, int32_t taskId);
    LockWaiter(LockWaiter const&);
    LockWaiter& operator=(LockWaiter const&) = delete;
    ~LockWaiter();

    void wake();

    // The wake-up semaphore's handle; read it under the lock's object guard, before giving that up.
    SEM_ID wakeupHandle() const;

    // Sleeps until the semaphore is given. LockHasBeenDeleted when it was deleted while the caller
    // slept or before it started to (the object-deleted or invalid-id error), else Success. Touches
    // nothing but the handle, so the caller may find its lock destroyed.
    static StatusCode sleep(SEM_ID wakeup);

    Binary* mWakeup;
    uint8_t mExclusive;
    int32_t mTaskId;
};

using WaiterList = std::list<LockWaiter>;

// What a lock does, under its object guard, for a waiter that is deleted just after being handed
// the lock: hands it on to the next waiter, or frees it. Its argument is the lock.
using PassOn = void (*)(void* lock);

// What a releasing wait lets go of once its caller is queued (a lock the caller holds); its
// argument is what it releases.
using Release = void (*)(void* arg);

// Appends the calling task to `waiters`, gives up the object guard held through `guard`, sleeps,
// takes the guard again and erases its own entry. On LockHasBeenDeleted it returns at once: the
// lock, its list and its guard are gone and must not be touched. A task deleted while it sleeps
// (it holds no guard) takes the guard again as it unwinds, leaves the list, and calls
// passOn(lock) when the lock had been handed to it.
// Not checked inside: it gives up and retakes the caller's guard, which it is handed by reference.
StatusCode waitForTurn(WaiterList& waiters, Guard& guard, bool exclusive, PassOn passOn,
                       void* lock) NO_THREAD_SAFETY_ANALYSIS;

// The same, calling release(arg) (when not null) once the caller is queued and the guard given
// up, before it sleeps: the "queue on this lock, release that one, wait" step. A hand-over that
// follows the release gives the caller's own wake-up semaphore, which keeps it, so it is never
// missed; a lock destroyed after the release ends the wait with LockHasBeenDeleted. The release
// runs safe from deletion, so it is done whenever the caller gets that far: a task deleted while
// it then sleeps leaves the list as in waitForTurn, having let go of what it held.
StatusCode waitForTurnReleasing(WaiterList& waiters, Guard& guard, bool exclusive, PassOn passOn, void* lock,
                                Release release, void* arg) NO_THREAD_SAFETY_ANALYSIS;

// Calls release(arg), when not null, safe from deletion.
void releaseHeld(Release release, void* arg);

// Gives the first waiter's wake-up when it wants a shared hold (a reader waking the run behind it).
void wakeSharedHead(WaiterList& waiters);

// A scoped guard: takes `lock` with Take on construction and releases it with Release at the end of
// the scope. While it holds the lock the task is safe from deletion (a deletion takes effect once
// the task has released its last guard). ScopedHold holds it exclusively, ScopedSharedHold shared;
// the two differ only in what they tell the thread-safety analysis.
template <class Lock, auto Take, auto Release>
class ScopedHoldBase {
  public:
    explicit ScopedHoldBase(Lock* lock) : mLock(lock) {
        (void)(mLock->*Take)();  // a lock taken here is held until the destructor
        taskSafe();
    }
    ~ScopedHoldBase() {
        (mLock->*Release)();
        taskUnsafe();
    }
    ScopedHoldBase(ScopedHoldBase const&) = delete;
    ScopedHoldBase& operator=(ScopedHoldBase const&) = delete;

  private:
    Lock* mLock;
};

template <class Lock, auto Take, auto Release>
class SCOPED_CAPABILITY ScopedHold : private ScopedHoldBase<Lock, Take, Release> {
  public:
    explicit ScopedHold(Lock* lock) ACQUIRE(lock) : ScopedHoldBase<Lock, Take, Release>(lock) {}
    ~ScopedHold() RELEASE() = default;
};

template <class Lock, auto Take, auto Release>
class SCOPED_CAPABILITY ScopedSharedHold : private ScopedHoldBase<Lock, Take, Release> {
  public:
    explicit ScopedSharedHold(Lock* lock) ACQUIRE_SHARED(lock) : ScopedHoldBase<Lock, Take, Release>(lock) {}
    ~ScopedSharedHold() RELEASE() = default;
};

// Holds the protection mutex for a scope, safe from deletion.
class ProtectionHold {
  public:
    ProtectionHold() { GetProtectionLock()->Lock(); }
    ~ProtectionHold() { GetProtectionLock()->Unlock(); }
    ProtectionHold(ProtectionHold const&) = delete;
    ProtectionHold& operator=(ProtectionHold const&) = delete;

  private:
    DeleteSafe mSafe;  // made before the mutex is taken, ended after it is given
};

// A registry of the live locks of one class, newest first. Insertions and erasures hold the
// protection mutex; so do walks, unless the bypass switch is set (after a fatal assertion a
// suspended task may hold it).
template <class Lock>
class LockRegistry {
  public:
    using List = std::list<Lock*>;

    static typename List::iterator insert(Lock* lock) {
        ProtectionHold hold;
        list().push_front(lock);
        return list().begin();
    }

    static void erase(typename List::iterator position) {
        ProtectionHold hold;
        list().erase(position);
    }

    // Calls visit(lock) for every registered lock, newest first; answers how many there are.
    template <class Visit>
    static size_t forEach(Visit visit) {
        DeleteSafe safe;
        bool const guarded = !LockObjectBase::bypass;
        if (guarded) {
            GetProtectionLock()->Lock();
        }
        size_t count = 0;
        for (Lock* lock : list()) {
            ++count;
            visit(lock);
        }
        if (guarded) {
            GetProtectionLock()->Unlock();
        }
        return count;
    }

  private:
    // Created on first use and never destroyed, so locks in static objects may outlive everything.
    static List& list() {
        static List* registered = new List;
        return *registered;
    }
};

// Dump(os, all) of a lock class: each registered lock its printIfShown(os, all) shows, newest first,
// then "There are a total of " N " " plural.
template <class Lock>
std::ostream& dumpRegistered(std::ostream& os, bool all, char const* plural) {
    size_t const total = LockRegistry<Lock>::forEach([&os, all](Lock* lock) { lock->printIfShown(os, all); });
    return os << "There are a total of " << total << " " << plural << "\n";
}

// The object guard as a lock printer takes it: not at all while the bypass switch is set.
class PrinterGuard : public Guard {
  public:
    explicit PrinterGuard(Mutex* objectGuard) : Guard(LockObjectBase::bypass ? nullptr : objectGuard) {}
};

// The shared-holder guard as a lock printer takes it: not while diagnostics are being generated.
class SharedWalkGuard : public Guard {
  public:
    explicit SharedWalkGuard(Mutex* sharedGuard);
};

// "<prefix>" HexPrint(address) "(" name "): currently ".
void printHead(std::ostream& os, char const* prefix, void const* lock, std::string const& name);
// HexPrint(task) " (" its name ")"; no name for 0 or a task that is gone.
void printTask(std::ostream& os, int32_t task);
// The holder block of a reader/writer lock: the exclusive owner, or each shared hold (newest first,
// each line continued by `suffix(os, hold)`) and the shared count. The shared-holder guard is taken
// around the walk as a printer takes it.
template <class Owners, class Suffix>
void printHolders(std::ostream& os, bool exclusive, int32_t owner, Owners const& owners, unsigned count,
                  Mutex* sharedGuard, Suffix suffix) {
    if (exclusive) {
        os << "LOCKED "
           << "Exclusive"
           << " by:\n  ";
        printTask(os, owner);
        os << "\n";
        return;
    }
    os << "LOCKED "
       << "Shared"
       << " by:\n";
    {
        SharedWalkGuard walk(sharedGuard);
        for (auto const& hold : owners) {
            os << "  ";
            printTask(os, hold.mTaskId);
            suffix(os, hold);
            os << "\n";
        }
    }
    os << " There are " << count << " active shared locks\n";
}

// The shared hold of task `from` that `matches` accepts, moved to task `to`; false when there is
// none. The caller holds the lock's object guard; the shared-holder guard is taken here.
template <class Owners, class Matches>
bool moveSharedHold(Owners& owners, Mutex* sharedGuard, int32_t from, int32_t to, Matches matches) {
    Guard shared(sharedGuard);
    for (auto& hold : owners) {
        if (hold.mTaskId == from && matches(hold)) {
            hold.mTaskId = to;
            return true;
        }
    }
    return false;
}

// " There are " N " other tasks blocked on this LockObject" and one line per waiter in queue order.
void printWaiters(std::ostream& os, WaiterList const& waiters);

}  // namespace lockfamily
