/*
 * Exercises one-shot, periodic, cancelled and deleted timers against real time. Timer routines run
 * on another thread and report through namespace-level atomics, which the test bodies poll with
 * `eventually`. The tests share those atomics, so each resets the ones it waits on before arming a
 * timer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "platform/Timers.h"
#include "support/Helpers.h"

using kovtest::eventually;

namespace {
std::atomic<int> gFired{0};
std::atomic<TASK_ID> gFiredOn{0};
std::atomic<TASK_ARG> gArg{0};
// The count is raised last, so a test that sees it change can already read the task and argument
// of that run.
void onTimer(timer_t, TASK_ARG arg) {
    gFiredOn = taskIdSelf();
    gArg = arg;
    ++gFired;
}
}  // namespace

TEST(Timers, OneShotAndPeriodicTimersRunOnThePlatformThread) {
    timer_t timer;
    ASSERT_EQ(os::timer_create(CLOCK_REALTIME, nullptr, &timer), 0);
    ASSERT_EQ(timer_connect(timer, onTimer, 42), OK);
    gFired = 0;
    struct itimerspec once = {{0, 0}, {0, 100000000}};  // 0.1 s
    uint64_t before = tick64Get();
    ASSERT_EQ(os::timer_settime(timer, 0, &once, nullptr), 0);
    ASSERT_TRUE(eventually([] { return gFired == 1; }));
    EXPECT_GE(tick64Get() - before, 6u);
    EXPECT_EQ(gArg, 42);
    EXPECT_STREQ(taskName(gFiredOn), "tTimerSvc");
    // Twice the 6 ticks checked above, so a one-shot that wrongly repeated would show up as a
    // second count.
    taskDelay(12);
    EXPECT_EQ(gFired, 1);

    // The interval comes first, then the first expiry. The count stands at 1 here, so reaching 4
    // takes three more expiries, which a one-shot could not give.
    struct itimerspec periodic = {{0, 20000000}, {0, 20000000}};
    ASSERT_EQ(os::timer_settime(timer, 0, &periodic, nullptr), 0);
    ASSERT_TRUE(eventually([] { return gFired >= 4; }));
    ASSERT_EQ(timer_cancel(timer), OK);
    int stopped = gFired;
    taskDelay(6);
    EXPECT_LE(gFired, stopped + 1);  // at most one that was already running
    EXPECT_EQ(os::timer_delete(timer), 0);
    EXPECT_EQ(os::timer_settime(timer, 0, &once, nullptr), -1);
}

namespace {
std::atomic<bool> gRoutineEntered{false}, gRoutineLeft{false};
void slowRoutine(timer_t, TASK_ARG) {
    gRoutineEntered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gRoutineLeft = true;
}
void selfDeletingRoutine(timer_t timer, TASK_ARG) {
    gRoutineEntered = true;
    // Stored before `gRoutineLeft` is set, so the test reads the result only once it is there.
    gArg = os::timer_delete(timer);
    gRoutineLeft = true;
}
}  // namespace

// Once timer_delete returns, the routine is not running and never runs again, so its owner may free
// what the routine uses; the routine itself may delete its own timer.
TEST(Timers, DeleteWaitsForARunningRoutineUnlessCalledFromIt) {
    timer_t timer;
    ASSERT_EQ(os::timer_create(CLOCK_MONOTONIC, nullptr, &timer), 0);
    ASSERT_EQ(timer_connect(timer, slowRoutine, 0), OK);
    gRoutineEntered = gRoutineLeft = false;
    struct itimerspec soon = {{0, 0}, {0, 1000000}};
    ASSERT_EQ(os::timer_settime(timer, 0, &soon, nullptr), 0);
    ASSERT_TRUE(eventually([] { return gRoutineEntered.load(); }));
    EXPECT_EQ(os::timer_delete(timer), 0);
    // Checked without polling: the routine must have finished by the time the delete returned.
    EXPECT_TRUE(gRoutineLeft);

    ASSERT_EQ(os::timer_create(CLOCK_MONOTONIC, nullptr, &timer), 0);
    ASSERT_EQ(timer_connect(timer, selfDeletingRoutine, 0), OK);
    gRoutineEntered = gRoutineLeft = false;
    // Neither 0 nor -1, so a result that was never stored cannot pass for one.
    gArg = -2;
    ASSERT_EQ(os::timer_settime(timer, 0, &soon, nullptr), 0);
    ASSERT_TRUE(eventually([] { return gRoutineLeft.load(); }));
    EXPECT_EQ(gArg, 0);
    EXPECT_EQ(os::timer_delete(timer), -1);
}
