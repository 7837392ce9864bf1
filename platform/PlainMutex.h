// PlainMutex: a short internal lock (a std::mutex) that the thread-safety analysis knows, so the
// data it guards can say so with GUARDED_BY. Not recursive, no lock-order class, never held across
// a wait for another task's work. PlainMutexHold holds it for a scope; PlainMutexLock does too,
// and may let it go and take it again within the scope.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/ThreadSafety.h"

// A condition variable for a PlainMutex on a bare futex word. A woken waiter takes the lock again
// as any locker does: std::condition_variable's waiter marks the lock contended as it retakes it,
// so every unlock after a wake-up made a futex call that woke no one. A notify with no waiter
// asleep makes no call either. Waiters loop on their condition: a wake-up may be spurious.
class PlainCondition {
  public:
    PlainCondition() = default;
    PlainCondition(PlainCondition const&) = delete;
    PlainCondition& operator=(PlainCondition const&) = delete;

    // Wakes every waiter. The condition they wait for changed under the lock before this; the
    // lock need not be held here.
    void notifyAll() {
        mSeq.fetch_add(1, std::memory_order_seq_cst);
        if (mSleepers.load(std::memory_order_seq_cst) != 0) {
            ::syscall(SYS_futex, &mSeq, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
        }
    }

  private:
    friend class PlainMutex;

    // With `m` held: lets it go, sleeps until a notify (or `until`, on the monotonic clock, if
    // given), and takes it again. False once `until` has passed.
    bool sleep(std::mutex& m, struct timespec const* until) {
        // Read under the lock: a notify that follows a change made under it moves the word on.
        uint32_t const seq = mSeq.load(std::memory_order_seq_cst);
        long const budget = spinBudgetNs();
        bool const spin = mSpinNext && budget > 0;
        long const started = budget > 0 ? nowNs() : 0;
        m.unlock();
        if (spin && spinFor(seq, started, budget)) {
            m.lock();
            return true;
        }
        mSleepers.fetch_add(1, std::memory_order_seq_cst);
        int const savedErrno = errno;  // a wait's own errno is its caller's to set
        long const rc = until == nullptr
                            ? ::syscall(SYS_futex, &mSeq, FUTEX_WAIT_PRIVATE, seq, nullptr, nullptr, 0)
                            : ::syscall(SYS_futex, &mSeq, FUTEX_WAIT_BITSET_PRIVATE, seq, until, nullptr,
                                        FUTEX_BITSET_MATCH_ANY);
        bool const timedOut = rc != 0 && errno == ETIMEDOUT;
        errno = savedErrno;
        mSleepers.fetch_sub(1, std::memory_order_seq_cst);
        m.lock();
        if (budget > 0) {
            // A long wait (an idle task, a time-out) sleeps at once next time.
            mSpinNext = !timedOut && nowNs() - started <= 2 * budget;
        }
        return !timedOut;
    }

    static long nowNs() {
        struct timespec t;
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        return long(t.tv_sec) * 1000000000L + t.tv_nsec;
    }
    // How long a waiter whose last wait was short looks for the notify before it sleeps:
    // KOV_WAIT_SPIN_US microseconds (50; 0 never). A hand-over between tasks on processors of their
    // own then costs no futex wake-up, whose latency is most of a short request's time.
    static long spinBudgetNs() {
        static long const budget = [] {
            char const* v = std::getenv("KOV_WAIT_SPIN_US");
            long const us = v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : 50L;
            return us <= 0 ? 0L : std::min(us, 10000L) * 1000L;  // at most 10 ms
        }();
        return budget;
    }
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    // True once a notify came within `budget` of `started`.
    bool spinFor(uint32_t seq, long started, long budget) {
        for (;;) {
            for (int i = 0; i < 64; ++i) {
                if (mSeq.load(std::memory_order_acquire) != seq) {
                    return true;
                }
                pause();
            }
            if (nowNs() - started > budget) {
                return false;
            }
        }
    }

    std::atomic<uint32_t> mSeq{0};  // moved on by every notify
    std::atomic<uint32_t> mSleepers{0};
    bool mSpinNext = true;  // the last wait was short; under the waiter's lock
};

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
    // The same on a PlainCondition. waitUntil's time is on the steady clock (the monotonic one).
    void wait(PlainCondition& cv) REQUIRES(this) { cv.sleep(mMutex, nullptr); }
    template <class Duration>
    std::cv_status waitUntil(PlainCondition& cv,
                             std::chrono::time_point<std::chrono::steady_clock, Duration> const& until)
        REQUIRES(this) {
        auto const ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
        struct timespec at;
        at.tv_sec = time_t(ns / 1000000000);
        at.tv_nsec = long(ns % 1000000000);
        if (at.tv_nsec < 0) {
            at.tv_sec -= 1;
            at.tv_nsec += 1000000000;
        }
        if (at.tv_sec < 0) {
            at.tv_sec = at.tv_nsec = 0;
        }
        return cv.sleep(mMutex, &at) ? std::cv_status::no_timeout : std::cv_status::timeout;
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
