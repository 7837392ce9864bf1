// The boot-progress bar through the real register device: the light climbs and fixes the top LED
// sweep by sweep (the rows a person sees at the telling checkpoints), 55 fill the bar, the 57th is
// refused, a final checkpoint darkens it, nothing moves once the pack is loaded, and only the first
// sweep is paced.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Io.h"
#include "platform/Kernel.h"
#include "support/Helpers.h"
#include "system/BootProgress.h"

using testing::HasSubstr;

namespace {

class BootProgressTest : public kovtest::BoxTest {
  protected:
    void SetUp() override {
        BoxTest::SetUp();
        timeScaleSet(5);
        mFd = os::open("/KOV_REGISTER", O_RDWR);
        ASSERT_GE(mFd, 0);
    }
    void TearDown() override {
        os::close(mFd);
        BoxTest::TearDown();
    }

    // One checkpoint; answers what it printed.
    std::string checkpoint(BootProgress& progress, std::string const& what, bool final = false,
                           bool loaded = false) {
        testing::internal::CaptureStdout();
        progress.Checkpoint(mFd, what, final, loaded);
        return testing::internal::GetCapturedStdout();
    }
    static std::string bar() { return kernelStateGet("led.bar"); }

    int mFd = -1;
};

TEST_F(BootProgressTest, FiftyFiveCheckpointsFillTheBarAndTheFiftySeventhIsRefused) {
    std::map<int, std::string> const rows = {
        {1, "*........."},  {10, ".........*"}, {11, "*........*"}, {20, "*.......**"}, {27, ".......***"},
        {29, ".*.....***"}, {54, ".*********"}, {55, "**********"}, {56, "**********"},
    };
    BootProgress progress;
    for (int n = 1; n <= 56; ++n) {
        std::string const what = "step " + std::to_string(n);
        std::string const printed = checkpoint(progress, what);
        auto row = rows.find(n);
        if (row != rows.end()) {
            EXPECT_EQ(bar(), row->second) << "checkpoint " << n;
            EXPECT_THAT(printed, HasSubstr(what + "\t[" + row->second + "]\n")) << n;
        }
    }
    std::string const refused = checkpoint(progress, "step 57");
    EXPECT_THAT(refused, HasSubstr("Too many boot checkpoints called. \n"));
    EXPECT_THAT(refused, HasSubstr("\tWhat = [step 57]\n"));
    EXPECT_EQ(bar(), "**********") << "the refused checkpoint leaves the LEDs";

    EXPECT_THAT(checkpoint(progress, "Load failure, clearing LEDs", true),
                HasSubstr("Load failure, clearing LEDs\n"));
    EXPECT_EQ(bar(), "..........");
}

TEST_F(BootProgressTest, OnceThePackIsLoadedACheckpointOnlyTraces) {
    BootProgress progress;
    checkpoint(progress, "Console configured");
    std::string const after = checkpoint(progress, "late", false, true);
    EXPECT_THAT(after, HasSubstr("Boot checkpoint called after pack load\n"));
    EXPECT_THAT(after, testing::Not(HasSubstr("late")));
    EXPECT_EQ(bar(), "*.........");
    EXPECT_THAT(checkpoint(progress, "next"), HasSubstr("next\t[.*........]\n")) << "nothing was counted";
}

TEST_F(BootProgressTest, TheFirstElevenCheckpointsAreAThirdOfASecondApartAndTheRestAreNotPaced) {
    BootProgress progress;
    uint64_t const spacing = uint64_t(sysClkRateGet() / 3);
    // Each checkpoint's pacing happens between these two stamps of its call.
    std::vector<uint64_t> before(56), after(56);
    for (int n = 1; n <= 55; ++n) {
        if (n == 12) {
            // The unpaced ones are timed at real speed, so that a loaded machine's slow checkpoints
            // stay well inside the bound.
            ASSERT_EQ(timeScaleSet(1), OK);
        }
        before[n] = tick64Get();
        checkpoint(progress, "step");
        after[n] = tick64Get();
    }
    EXPECT_GE(after[1] - before[1], spacing) << "the first comes a third of a second after its call";
    for (int n = 2; n <= 11; ++n) {
        EXPECT_GE(after[n] - before[n - 1], spacing) << "checkpoint " << n;
    }
    EXPECT_GE(after[11] - before[1], 11 * spacing);
    // Paced, the other 44 would take 44 spacings; they take a fraction of that.
    EXPECT_LT(after[55] - after[11], 22 * spacing);
}

}  // namespace
