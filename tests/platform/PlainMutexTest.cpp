#include "platform/PlainMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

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

void notifyAll(std::condition_variable& cv) {
    cv.notify_all();
}
void notifyAll(PlainCondition& cv) {
    cv.notifyAll();
}

// The lock's waits behave alike on both kinds of condition.
template <class Condition>
class PlainMutexWait : public ::testing::Test {};
using Conditions = ::testing::Types<std::condition_variable, PlainCondition>;
TYPED_TEST_SUITE(PlainMutexWait, Conditions);

template <class Condition>
struct Shared {
    PlainMutex lock;
    Condition cv;
    bool ready GUARDED_BY(lock) = false;
};

TYPED_TEST(PlainMutexWait, LetsTheLockGoWhileBlockedAndHoldsItAgainOnReturn) {
    Shared<TypeParam> s;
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
    notifyAll(s.cv);
    ASSERT_TRUE(eventually([&] { return woke.load(); }));
    EXPECT_FALSE(freeForAnotherThread(s.lock));  // the woken waiter holds it
    leave = true;
    waiter.join();
    EXPECT_TRUE(freeForAnotherThread(s.lock));  // its hold ended once, with its scope
}

TYPED_TEST(PlainMutexWait, UntilAnswersTimeoutOnceTheTimePassesAndStillHolds) {
    PlainMutex m;
    TypeParam cv;
    PlainMutexHold g(m);
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    std::cv_status status = std::cv_status::no_timeout;
    while (status == std::cv_status::no_timeout) {  // a spurious wake-up answers no_timeout
        status = m.waitUntil(cv, until);
    }
    EXPECT_GE(std::chrono::steady_clock::now(), until);
    EXPECT_FALSE(freeForAnotherThread(m));
}

// Two threads hand a turn back and forth, each notifying after it lets the lock go and sleeping
// whenever the turn is not its own: a lost wake-up leaves both asleep. Neither the futex calls'
// errors nor a wait's time-out leak into errno, which the callers' own failures set.
TEST(PlainCondition, HandsManyTurnsBackAndForthWithoutLosingAWakeUp) {
    struct Turns {
        PlainMutex lock;
        PlainCondition cv[2];
        int turn GUARDED_BY(lock) = 0;
        int passed GUARDED_BY(lock) = 0;
    } t;
    constexpr int kTurns = 20000;
    auto play = [&](int me, bool timed) {
        errno = 1234;
        for (;;) {
            {
                PlainMutexHold g(t.lock);
                while (t.turn != me && t.passed < kTurns) {
                    if (timed) {
                        t.lock.waitUntil(t.cv[me], std::chrono::steady_clock::now() + std::chrono::hours(1));
                    } else {
                        t.lock.wait(t.cv[me]);
                    }
                }
                if (t.passed >= kTurns) {
                    break;
                }
                t.turn = 1 - me;
                ++t.passed;
            }
            t.cv[1 - me].notifyAll();
        }
        t.cv[1 - me].notifyAll();
        EXPECT_EQ(errno, 1234);
    };
    std::thread other(play, 1, true);
    play(0, false);
    other.join();
    PlainMutexHold g(t.lock);
    EXPECT_EQ(t.passed, kTurns);
}

// Notifies that come at once, inside the waiter's spin and well after it: the waiter spins, then
// sleeps, then sleeps at once after a long wait, and is woken every time.
TEST(PlainCondition, WakesAWaiterWhetherItIsStillSpinningOrAsleep) {
    struct {
        PlainMutex lock;
        PlainCondition cv;
        int given GUARDED_BY(lock) = 0;
        int taken GUARDED_BY(lock) = 0;
    } s;
    constexpr int kPausesUs[] = {0, 5, 30, 120, 400, 3000, 0, 0, 60};
    constexpr int kRounds = 20;
    int const total = kRounds * int(std::size(kPausesUs));
    std::thread waiter([&] {
        PlainMutexHold g(s.lock);
        while (s.taken < total) {
            while (s.given == s.taken) {
                auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                ASSERT_EQ(s.lock.waitUntil(s.cv, limit), std::cv_status::no_timeout) << "lost at " << s.taken;
            }
            ++s.taken;
        }
    });
    for (int i = 0; i < total; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(kPausesUs[size_t(i) % std::size(kPausesUs)]));
        {
            PlainMutexHold g(s.lock);
            ++s.given;
        }
        s.cv.notifyAll();
        ASSERT_TRUE(eventually([&] {
            PlainMutexHold g(s.lock);
            return s.taken == s.given;
        }));
    }
    waiter.join();
}

TEST(PlainCondition, ANotifyWakesEveryWaiter) {
    Shared<PlainCondition> s;
    std::atomic<int> asleep{0}, woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            PlainMutexHold g(s.lock);
            ++asleep;
            while (!s.ready) {
                s.lock.wait(s.cv);
            }
            ++woke;
        });
    }
    ASSERT_TRUE(eventually([&] { return asleep.load() == 3; }));
    {
        PlainMutexHold g(s.lock);
        s.ready = true;
    }
    s.cv.notifyAll();
    for (auto& w : waiters) {
        w.join();
    }
    EXPECT_EQ(woke.load(), 3);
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
