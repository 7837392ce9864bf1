// PlainMutex: a short internal lock (a std::mutex) that the thread-safety analysis knows, so the
// data it guards can say so with GUARDED_BY. Not recursive, no lock-order class, never held across
// a wait for another task's work. PlainMutexHold holds it for a scope; PlainMutexLock does too,
// and may let it go and take it again within the scope.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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

    // Waits on `cv` as std::condition_variable::wait and wait_until do: let go of while blocked,
    // held again on return. The wait uses the std::mutex itself, so it costs no second lock. A
    // waiter loops on its condition in its own body, where the analysis sees the lock held.
    void wait(std::condition_variable& cv) REQUIRES(this) {
        std::unique_lock<std::mutex> held(mMutex, std::adopt_lock);
        cv.wait(held);
        held.release();  // the caller's hold goes on: the lock stays taken
    }
    template <class Clock, class Duration>
    std::cv_status waitUntil(std::condition_variable& cv,
                             std::chrono::time_point<Clock, Duration> const& until) REQUIRES(this) {
        std::unique_lock<std::mutex> held(mMutex, std::adopt_lock);
        std::cv_status const status = cv.wait_until(held, until);
        held.release();  // the caller's hold goes on: the lock stays taken
        return status;
    }
    // For a hold the analysis cannot follow, one taken by a callee into the caller's unique_lock
    // (a handle's lookup): returns when `hold` holds this lock, and stops the process otherwise.
    void assertHeldBy(std::unique_lock<PlainMutex> const& hold) const ASSERT_CAPABILITY(this) {
        if (!hold.owns_lock() || hold.mutex() != this) {
            std::fputs("PlainMutex: a step that needs this lock runs without it\n", stderr);
            std::abort();
        }
    }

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

// Holds the lock from its construction; unlock() and lock() let it go and take it again, and the
// end of the scope lets it go only if it is held then.
class SCOPED_CAPABILITY PlainMutexLock {
  public:
    explicit PlainMutexLock(PlainMutex& mutex) ACQUIRE(mutex) : mMutex(mutex) { mMutex.lock(); }
    ~PlainMutexLock() RELEASE() {
        if (mHeld) {
            mMutex.unlock();
        }
    }
    PlainMutexLock(PlainMutexLock const&) = delete;
    PlainMutexLock& operator=(PlainMutexLock const&) = delete;

    void lock() ACQUIRE() {
        mMutex.lock();
        mHeld = true;
    }
    void unlock() RELEASE() {
        mHeld = false;
        mMutex.unlock();
    }

  private:
    PlainMutex& mMutex;
    bool mHeld = true;
};
