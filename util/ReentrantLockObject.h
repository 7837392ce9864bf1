// ReentrantLockObject: the system's named recursive lock, a thin wrapper of one operating-system
// mutex (owner, nesting depth and waiters are the semaphore's), registered so that the diagnostics
// and the console can list it. One task holds it at a time; its holder may take it again, and every
// take needs its release. Any task may use it; it has no guard of its own.
#pragma once

#include <iosfwd>
#include <list>
#include <string>

#include "util/LockObjectBase.h"
#include "util/LockSupport.h"
#include "util/ThreadSafety.h"

// Not checked inside its own steps: the hold is the mutex semaphore's.
class CAPABILITY("ReentrantLockObject") ReentrantLockObject {
  public:
    // A free lock named `name` ("" when null); `id` is not used.
    explicit ReentrantLockObject(char const* name, unsigned long id = 0);
    ~ReentrantLockObject();
    ReentrantLockObject(ReentrantLockObject const&) = delete;
    ReentrantLockObject& operator=(ReentrantLockObject const&) = delete;

    // Waits until the caller holds the lock; the holder's further takes return at once.
    void Lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS;
    // Gives back one take; a release by a task that does not hold the lock is refused and ignored.
    void LockRelease() RELEASE() NO_THREAD_SAFETY_ANALYSIS;
    void SetName(char const* name);
    // How many tasks wait for the lock.
    int GetNumBlockedTasks() const;

    // The lock held for a scope; a deletion of the holding task takes effect once it has released
    // its last guard.
    using LockInstance = lockfamily::ScopedHold<ReentrantLockObject, &ReentrantLockObject::Lock,
                                                &ReentrantLockObject::LockRelease>;

    // Prints every registered lock that is held and, unless `all`, waited for; then the total.
    static std::ostream& Dump(std::ostream& os, bool all);
    friend std::ostream& operator<<(std::ostream& os, ReentrantLockObject& lock);

  private:
    template <class Lock>
    friend std::ostream& lockfamily::dumpRegistered(std::ostream&, bool, char const*);

    // Prints the lock when it is held and, unless `all`, contended.
    void printIfShown(std::ostream& os, bool all);

    int owner() const;

    Mutex* mMutex;
    std::list<ReentrantLockObject*>::iterator mRegistryPosition;
    std::string mName;
};
