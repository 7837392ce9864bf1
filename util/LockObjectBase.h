// What the three lock classes (LockObject, ReentrantLockObject, ExtendingLockObject) share: the
// process-wide bypass switch that turns all locking off after a fatal assertion, and the protection
// mutex behind their registries of live locks. Both are usable from any task, from static
// initialisation on.
#pragma once

#include <atomic>

class Mutex;

class LockObjectBase {
  public:
    // Set by the fatal assertion reporters and never cleared. While it is set every take, release
    // and ownership test of the lock family returns at once (ownership tests answer true), so the
    // report and the diagnostics can run while suspended tasks hold locks. Other code reads it too.
    static inline std::atomic<bool> bypass{false};
};

// Holds the protection mutex, "lLockProtection". It guards the lock registries (and the debug
// server's task list); it is taken only for short updates and never together with a lock's own
// guards, except by the lock dumps, which take it before them.
class LockProtection {
  public:
    LockProtection();
    virtual ~LockProtection();
    LockProtection(LockProtection const&) = delete;
    LockProtection& operator=(LockProtection const&) = delete;

    // Takes and gives the protection mutex; a caller holding the preemption lock gives that up while
    // it waits.
    void Lock();
    void Unlock();

    Mutex* mMutex;
};

// The one LockProtection of the process, created by the first call (the first lock constructor,
// during static initialisation) and never destroyed.
LockProtection* GetProtectionLock();
