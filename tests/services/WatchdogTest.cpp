#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "services/Watchdog.h"
#include "support/Helpers.h"
#include "support/TraceText.h"

using kovtest::eventually;

namespace {

// The watchdog of this process, its task held off the processor for `seconds` of the system's
// (scaled) time once it has made a pass or two; what its traces printed meanwhile.
std::string traceWhileHeldOff(double seconds) {
    Watchdog* watchdog = Watchdog::GetInstance();
    TASK_ID task = taskNameToId("tWatchdog");
    EXPECT_NE(task, ERROR);
    EXPECT_TRUE(eventually([&] { return watchdog->PassTimes().mSamples >= 1; }, 30));
    testing::internal::CaptureStdout();
    taskSuspend(task);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / timeScaleGet()));
    taskResume(task);
    uint32_t passes = watchdog->PassTimes().mSamples;
    EXPECT_TRUE(eventually([&] { return watchdog->PassTimes().mSamples >= passes + 2; }, 30));
    std::cout.flush();
    return unstamped(testing::internal::GetCapturedStdout());
}

}  // namespace

class WatchdogTest : public kovtest::BoxTest {};

TEST_F(WatchdogTest, SevenSecondsOffTheProcessorRaiseTheAlert) {
    timeScaleSet(7);  // seven seconds of the system's time in one of real time
    std::string printed = traceWhileHeldOff(7);
    EXPECT_NE(printed.find("\n********************\n** WATCHDOG ALERT **\n********************\n"),
              std::string::npos)
        << printed;
    size_t at = printed.find("Watchdog has not run for ");
    ASSERT_NE(at, std::string::npos) << printed;
    EXPECT_GE(std::atoi(printed.c_str() + at + 25), 6) << printed;
    EXPECT_EQ(printed.find_first_not_of("0123456789", at + 25), printed.find("Secs\n", at)) << printed;
}

TEST_F(WatchdogTest, ThreeSecondsOffTheProcessorRaiseNone) {
    timeScaleSet(3);  // the two seconds short of the alert stay most of a second of real time
    std::string printed = traceWhileHeldOff(3);
    EXPECT_EQ(printed.find("WATCHDOG ALERT"), std::string::npos) << printed;
}

TEST_F(WatchdogTest, PassTimesAreKeptAndCleared) {
    timeScaleSet(10);
    Watchdog* watchdog = Watchdog::GetInstance();
    ASSERT_TRUE(eventually([&] { return watchdog->PassTimes().mSamples >= 2; }, 30));
    // A pass takes its one-second sleep and a little more.
    EXPECT_GE(watchdog->PassTimes().mMin, 1000000u);
    EXPECT_LT(watchdog->PassTimes().mMin, 60000000u);
    std::ostringstream timings;
    watchdog->PerfInfo(timings, true, false);
    EXPECT_EQ(timings.str().rfind("Watchdog timings:\n", 0), 0u) << timings.str();
    EXPECT_EQ(timings.str().find("(no samples)"), std::string::npos) << timings.str();

    // Held still, so no pass lands between the reset and the print.
    TASK_ID task = taskNameToId("tWatchdog");
    taskSuspend(task);
    ASSERT_TRUE(eventually([&] { return taskIsSuspended(task) != FALSE; }, 30));
    std::ostringstream reset;
    watchdog->PerfInfo(reset, false, true);
    EXPECT_EQ(reset.str(), "");
    std::ostringstream after;
    watchdog->PerfInfo(after, true, false);
    EXPECT_NE(after.str().find("(no samples)"), std::string::npos) << after.str();
    taskResume(task);
}
