#include "platform/PlainMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/Helpers.h"

using kovtest::eventually;

namespace {

// Whether another thread finds the lock free (a try from its owner would be undefined).
bool freeForAnotherThread(PlainMutex& m) {
    bool taken = false;
    std::thread([&] {
        if (m.try_lock()) {
            taken = true;
            m.unlock();
        }
    }).join();
    return taken;
}

struct Shared {
    PlainMutex lock;
    std::condition_variable cv;
    bool ready GUARDED_BY(lock) = false;
};

TEST(PlainMutex, WaitLetsTheLockGoWhileBlockedAndHoldsItAgainOnReturn) {
    Shared s;
    std::atomic<bool> waiting{false}, woke{false}, leave{false};
    std::thread waiter([&] {
        PlainMutexHold g(s.lock);
        waiting = true;
        while (!s.ready) {
            s.lock.wait(s.cv);
        }
        woke = true;
        while (!leave) {
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    ASSERT_TRUE(eventually([&] { return freeForAnotherThread(s.lock); }));  // let go while it waits
    {
        PlainMutexHold g(s.lock);
        s.ready = true;
    }
    s.cv.notify_all();
    ASSERT_TRUE(eventually([&] { return woke.load(); }));
    EXPECT_FALSE(freeForAnotherThread(s.lock));  // the woken waiter holds it
    leave = true;
    waiter.join();
    EXPECT_TRUE(freeForAnotherThread(s.lock));  // its hold ended once, with its scope
}

TEST(PlainMutex, WaitUntilAnswersTimeoutOnceTheTimePassesAndStillHolds) {
    PlainMutex m;
    std::condition_variable cv;
    PlainMutexHold g(m);
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    std::cv_status status = std::cv_status::no_timeout;
    while (status == std::cv_status::no_timeout) {  // a spurious wake-up answers no_timeout
        status = m.waitUntil(cv, until);
    }
    EXPECT_GE(std::chrono::steady_clock::now(), until);
    EXPECT_FALSE(freeForAnotherThread(m));
}

TEST(PlainMutexDeathTest, AssertHeldByStopsUnlessTheHoldIsOnThisLock) {
    PlainMutex m, other;
    std::unique_lock<PlainMutex> none;
    EXPECT_DEATH(m.assertHeldBy(none), "runs without it");
    std::unique_lock<PlainMutex> wrong(other);
    EXPECT_DEATH(m.assertHeldBy(wrong), "runs without it");
    std::unique_lock<PlainMutex> right(m);
    m.assertHeldBy(right);
}

}  // namespace
