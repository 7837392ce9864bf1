#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <iostream>
#include <string>
#include <thread>

#include "cat/CATManager.h"
#include "platform/Clock.h"
#include "platform/Kernel.h"
#include "platform/Tasks.h"
#include "services/DeadlockWatchdog.h"
#include "support/Helpers.h"
#include "support/TraceText.h"
#include "util/ConsoleCommand.h"

using kovtest::eventually;

namespace {

// Two minutes of the system's time in one second of real time.
constexpr int kTimeScale = 120;
// The monitor's last check before the command's 720 seconds end comes 60 to 120 system seconds
// before it: at 15 that is four to eight seconds of real time, which even a loaded machine's
// scheduling does not eat up (at 40 it did, once in a loaded run).
constexpr int kMonitorTimeScale = 15;

}  // namespace

// Helper: on the box argv[0], runs "causeLongCATM" with time running fast; the monitor ends the
// process before the command's 720 seconds are over.
KOV_TEST_HELPER(holdCatmLock) {
    if (argc < 1 || kernelBind(argv[0]) != OK) {
        return 2;
    }
    timeScaleSet(kMonitorTimeScale);
    char name[] = "causeLongCATM";
    char* words[] = {name};
    ConsoleCommand::ExecuteCommand(1, words, std::cout);
    std::cout << "causeLongCATM returned" << std::endl;
    return 0;
}

class DeadlockWatchdogTest : public kovtest::BoxTest {};

TEST_F(DeadlockWatchdogTest, ALockHeldForMinutesRaisesTheAlertOnceItIsFree) {
    timeScaleSet(kTimeScale);
    DeadlockWatchdog* watchdog = DeadlockWatchdog::GetInstance();
    ASSERT_NE(taskNameToId("tDeadlockWD"), ERROR);
    ASSERT_NE(taskNameToId("tDeadlockWDm"), ERROR);
    LockObject& lock = CATManager::GetInstance()->mCATMLock;
    testing::internal::CaptureStdout();
    uint32_t start = tickGet();
    {
        // A guard, so that a failed wait does not leave the lock held for the tests after it.
        LockObject::ExclusiveLockInstance hold(&lock);
        // 400 seconds: past the watchdog's 300, short of the monitor's 600.
        ASSERT_TRUE(eventually([&] { return tickGet() - start >= 400u * 60; }, 60));
    }
    ASSERT_TRUE(eventually([&] { return watchdog->PassTimes().mSamples >= 2; }, 60));
    std::cout.flush();
    std::string printed = unstamped(testing::internal::GetCapturedStdout());
    EXPECT_NE(printed.find("\n*****************************\n** DEADLOCK WATCHDOG ALERT **\n"
                           "*****************************\n"),
              std::string::npos)
        << printed;
    EXPECT_THAT(printed, testing::ContainsRegex("DeadlockWatchdog has not run for [4-9]Mins\n")) << printed;
    EXPECT_EQ(printed.find("MONITOR ALERT"), std::string::npos) << printed;
}

TEST(DeadlockWatchdogMonitor, StopsTheSystemWhenNoPassCompletesForTenMinutes) {
    std::string box = kovtest::makeBox(0);
    std::string output = box + "/../helper.out";
    kovtest::Child helper;
    ASSERT_TRUE(helper.start({kovtest::selfPath(), "--kov-helper", "holdCatmLock", box}, {}, output));
    int status = helper.wait(240);
    std::string printed = unstamped(kovtest::readText(output));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status << "\n" << printed;
    EXPECT_NE(printed.find("\n*************************************\n** DEADLOCK WATCHDOG MONITOR ALERT **\n"
                           "*************************************\nDeadlockWatchdog has not run for "),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("currentTime - lastRunTime"), std::string::npos) << printed;
    EXPECT_NE(printed.find("DeadlockWatchdog::thresholdInSeconds"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("causeLongCATM returned"), std::string::npos) << printed;
    kovtest::removeBox(box);
}
