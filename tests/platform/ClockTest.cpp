/*
 * Checks the tick counter, its scaling against real time, the register device's time base and the
 * wall clock the box keeps. Elapsed time is measured two ways: tick64Get counts the system's
 * ticks, while std::chrono::steady_clock gives the host's real time to hold them against. Tests
 * that need a restart call kernelUnbind and then kernelBind on the same box, so what survives must
 * have come from the box's files. Lower bounds are tight and upper ones loose, since a busy host
 * can lengthen a wait.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/BoxLayout.h"
#include "platform/Clock.h"
#include "platform/Io.h"
#include "platform/Kernel.h"
#include "platform/RegisterDevice.h"
#include "platform/Tasks.h"
#include "support/Helpers.h"

using kovtest::eventually;
using kovtest::spawnTask;

class Clock : public kovtest::BoxTest {};

// At 60 ticks a second, 600 ticks are 10 s, and a scale of ten brings that to 1 s of real time.
TEST_F(Clock, AtTimeScaleTenAWaitOfSixHundredTicksEndsInAboutASecond) {
    ASSERT_EQ(timeScaleSet(10), OK);
    auto start = std::chrono::steady_clock::now();
    uint64_t ticks = tick64Get();
    taskDelay(600);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(tick64Get() - ticks, 600u);
    EXPECT_GE(seconds, 0.95);
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(timeScaleSet(0), ERROR);
}

TEST_F(Clock, TheTimeScaleComesFromTheBox) {
    // The file is written while nothing is bound, so the 25 can only be picked up by the bind that
    // follows.
    kernelUnbind();
    FILE* f = std::fopen(box::kernelFile(mBox, "timescale").c_str(), "w");
    std::fputs("25\n", f);
    std::fclose(f);
    ASSERT_EQ(kernelBind(mBox.c_str()), OK);
    EXPECT_EQ(timeScaleGet(), 25);
    uint64_t before = tick64Get();
    taskDelay(1500);  // 25 s of ticks in one of real time
    EXPECT_GE(tick64Get() - before, 1500u);
}

TEST_F(Clock, TheRegisterDeviceReportsAHundredMegahertzTimeBaseAndTaskTime) {
    int fd = os::open("/KOV_REGISTER", O_RDWR);
    ASSERT_GE(fd, 0);
    TimeBaseRequest r{kTimeBaseRead, 0, 0, 0};
    ASSERT_EQ(os::ioctl(fd, kRegTimeBase, &r), 0);
    EXPECT_EQ(r.frequency, 100000000u);
    uint64_t first = r.value;
    taskDelay(6);
    // The same request is used again and its value overwritten, which is why the first reading was
    // copied out.
    ASSERT_EQ(os::ioctl(fd, kRegTimeBase, &r), 0);
    EXPECT_GE(r.value - first, 10000000u);  // six ticks are 0.1 s

    std::atomic<bool> stop{false};
    // Spins without blocking, so nearly all of the six ticks' 0.1 s should count as its processor
    // time; the bound below asks for a tenth of that.
    TASK_ID spinner = spawnTask("tSpin", [&] {
        while (!stop) {
        }
    });
    taskDelay(6);
    TimeBaseRequest t{kTimeBaseTaskTime, uint32_t(spinner), 0, 0};
    ASSERT_EQ(os::ioctl(fd, kRegTimeBase, &t), 0);
    EXPECT_GT(t.value, 1000000u);  // at least 10 ms on a processor
    stop = true;
    TimeBaseRequest bad{99, 0, 0, 0};
    EXPECT_EQ(os::ioctl(fd, kRegTimeBase, &bad), -1);
    os::close(fd);
}

TEST_F(Clock, SettingTheWallClockMovesTimeNotTheHostsAndSurvivesARestart) {
    struct timespec set = {1700000000, 0};  // 2023-11-14 22:13:20 UTC
    ASSERT_EQ(os::clock_settime(CLOCK_REALTIME, &set), 0);
    time_t now = os::time(nullptr);
    EXPECT_GE(now, set.tv_sec);
    EXPECT_LT(now, set.tv_sec + 5);
    EXPECT_GT(::time(nullptr), set.tv_sec + 1000000);  // the host's clock did not move
    struct tm tm;
    ASSERT_NE(os::localtime_r(&now, &tm), nullptr);
    // The expected date holds for zones less than 1 h 46 min 40 s ahead of UTC, as the time set is
    // 22:13:20 UTC.
    char text[32];
    std::strftime(text, sizeof text, "%F", &tm);
    EXPECT_STREQ(text, "2023-11-14");

    kernelUnbind();  // the restart
    ASSERT_EQ(kernelBind(mBox.c_str()), OK);
    now = os::time(nullptr);
    EXPECT_GE(now, set.tv_sec);
    EXPECT_LT(now, set.tv_sec + 5);
    EXPECT_NE(kovtest::readText(box::kernelFile(mBox, "clock")).find(' '), std::string::npos);
}

TEST_F(Clock, WallClockFailuresCanBeInjected) {
    clockFailureInject(ClockCall::Set, 1);
    struct timespec ts = {1000, 0};
    EXPECT_EQ(os::clock_settime(CLOCK_REALTIME, &ts), -1);
    EXPECT_EQ(errno, EINVAL);
    // One failure is armed, so the first read fails and the second succeeds. With none left, the
    // last failure below is due to the clock asked for.
    clockFailureInject(ClockCall::Get, 1);
    EXPECT_EQ(os::clock_gettime(CLOCK_REALTIME, &ts), -1);
    EXPECT_EQ(os::clock_gettime(CLOCK_REALTIME, &ts), 0);
    EXPECT_EQ(os::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts), -1);
}

// Thirty ticks at 60 Hz are 0.5 s; the bound of 0.49 leaves 10 ms of slack.
TEST(Ticks, RunAtSixtyHertz) {
    EXPECT_EQ(sysClkRateGet(), 60);
    auto start = std::chrono::steady_clock::now();
    uint64_t before = tick64Get();
    taskDelay(30);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 0.49);
    EXPECT_GE(tick64Get() - before, 30u);
}
