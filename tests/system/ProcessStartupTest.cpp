// The process's start-up pieces that a whole kovd start cannot show exactly: the DISK_CLEAR
// button's debounce counted read by read at the register device, the fault signals' handler, and a
// start whose object pools cannot be had.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <exception>
#include <string>

#include "platform/Clock.h"
#include "platform/Kernel.h"
#include "platform/PanelButtons.h"
#include "platform/Process.h"
#include "platform/Signals.h"
#include "support/Helpers.h"
#include "system/Main.h"
#include "system/SystemManager.h"

using testing::HasSubstr;

namespace {

class ProcessStartup : public kovtest::BoxTest {
  protected:
    void SetUp() override {
        BoxTest::SetUp();
        timeScaleSet(20);
    }
};

TEST_F(ProcessStartup, TheButtonCountsOnceSixReadsInARowAgreeAndNeverWhileItBounces) {
    struct Case {
        std::string state;
        int answer;
        uint64_t reads;
        bool unstable;
    } const cases[] = {
        {panelButtonHeldFor(60), 1, 7, false},  // the first read differs from the starting 0
        {"0", 0, 6, false},
        {"bounce", 0, 100, true},
    };
    for (Case const& c : cases) {
        ASSERT_EQ(kernelStateSet(panelButtonKey(PanelButton::DiskClear), c.state), OK);
        uint64_t const before = panelButtonReads().diskClear;
        testing::internal::CaptureStdout();
        int const answer = GetStableDiskClearButtonStatus();
        std::string const printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(answer, c.answer) << c.state;
        EXPECT_EQ(panelButtonReads().diskClear - before, c.reads) << c.state;
        EXPECT_EQ(printed, c.unstable ? "DISK_CLEAR button not stable.\n" : "") << c.state;
    }
}

TEST(ProcessStartupDeathTest, AFaultSignalIsReportedByItsOwnNameAndEndsInAFatalAssertion) {
    EXPECT_EXIT(
        {
            ::dup2(2, 1);  // what the handler prints, where the death test reads
            os::signal(signo::kSigSegv, SystemSignalHandler);
            ::raise(SIGSEGV);
        },
        testing::ExitedWithCode(kExitFatal), "Signal = SIGSEGV\n(.|\n)*SystemSignalHandler");
}

TEST(ProcessStartupDeathTest, AnExceptionNothingCaughtEndsInAFatalAssertion) {
    EXPECT_EXIT(
        {
            ::dup2(2, 1);
            std::set_terminate(cplusplusterm);
            std::terminate();
        },
        testing::ExitedWithCode(kExitFatal), "Global exception handler called(.|\n)*cplusplusterm");
}

KOV_TEST_HELPER(initializeWithoutPools) {
    if (kernelBind(argv[0]) != OK) {
        return 2;
    }
    timeScaleSet(20);
    bool const started = SystemManager::GetInstance()->Initialize(false, false, false);
    std::fflush(stdout);
    os::exit(started ? 0 : 1);
}

TEST_F(ProcessStartup, AStartWhosePoolsCannotBeHadFails) {
    // The first pool's block (8000 cache range objects) is far above what the box's heap now allows;
    // everything the start allocates before it is not.
    ASSERT_EQ(kernelStateSet("memory.fail-above", "262144"), OK);
    std::string const output = mBox + "/../initialize.out";
    kovtest::Child child;
    ASSERT_TRUE(
        child.start({kovtest::selfPath(), "--kov-helper", "initializeWithoutPools", mBox}, {}, output));
    int const status = child.wait(120);
    std::string const printed = kovtest::readText(output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << printed;
    EXPECT_THAT(printed,
                HasSubstr("SM::Initialize: CAN'T MALLOC OBJECT POOL CacheRangeTracker::CacheRangeObject\n"));
    EXPECT_THAT(printed, HasSubstr("Debug init\t["));
    EXPECT_THAT(printed, testing::Not(HasSubstr("IdleMonitor Initialize")));
}

}  // namespace
