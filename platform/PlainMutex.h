// PlainMutex: a short internal lock (a std::mutex) that the thread-safety analysis knows, so the
// data it guards can say so with GUARDED_BY. Not recursive, no lock-order class, never held across
// a wait for another task's work. PlainMutexHold holds it for a scope.
#pragma once

#include <mutex>

#include "platform/ThreadSafety.h"

class CAPABILITY("mutex") PlainMutex {
  public:
    PlainMutex() = default;
    PlainMutex(PlainMutex const&) = delete;
    PlainMutex& operator=(PlainMutex const&) = delete;

    // Lockable, so std::unique_lock may hold it where a guard's scope does not fit (a try-take).
    void lock() ACQUIRE() { mMutex.lock(); }
    void unlock() RELEASE() { mMutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mMutex.try_lock(); }

  private:
    std::mutex mMutex;
};

class SCOPED_CAPABILITY PlainMutexHold {
  public:
    explicit PlainMutexHold(PlainMutex& mutex) ACQUIRE(mutex) : mMutex(mutex) { mMutex.lock(); }
    ~PlainMutexHold() RELEASE() { mMutex.unlock(); }
    PlainMutexHold(PlainMutexHold const&) = delete;
    PlainMutexHold& operator=(PlainMutexHold const&) = delete;

  private:
    PlainMutex& mMutex;
};
