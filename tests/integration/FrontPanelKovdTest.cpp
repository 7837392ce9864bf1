// The front panel of a running kovd, as a person sees it with kovbox leds: the system policy's
// colours once start-up is over, and the last of them after kovd stopped. No pack loads yet, so the
// array shows that it has no valid disk set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/BoxPrograms.h"
#include "support/Helpers.h"

using kovtest::Child;
using kovtest::eventually;
using kovtest::readText;

namespace {

class FrontPanelKovd : public ::testing::Test {
  protected:
    void TearDown() override { kovtest::removeBox(mBox); }

    std::string file(char const* name) const { return mBox + "/../" + name; }
    // The output of one run of a program of the box (kovbox or kov), or "" when it failed.
    std::string run(char const* program, std::vector<std::string> const& words) const {
        int status = 0;
        std::string const out = kovtest::runOnBox(mBox, program, words, &status);
        return status == 0 ? out : std::string();
    }
    std::string leds() const { return run("kovbox", {"leds", mBox}); }
    bool ledsShow(std::string const& panel) const {
        bool shown = eventually([&] { return leds() == panel; }, 60);
        EXPECT_TRUE(shown) << leds() << "\n" << readText(file("kovd.out"));
        return shown;
    }
    void startKovd() {
        ASSERT_TRUE(mKovd.start({kovtest::programPath("kovd")}, {{"KOV_BOX", mBox}}, file("kovd.out")));
    }
    void stopKovd() {
        mKovd.signal(SIGTERM);
        int status = mKovd.wait(60);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readText(file("kovd.out"));
    }

    std::string mBox;
    Child mKovd;
};

TEST_F(FrontPanelKovd, WithoutDisksSlotZeroIsRedAndThePanelStaysShownAfterKovdStops) {
    mBox = kovtest::makeBox(0);
    kovtest::useTimeScale(mBox, 20);
    EXPECT_EQ(leds(), "power off\nslot0 off\nslot1 off\nslot2 off\nslot3 off\nbar ..........\nmeter off\n");
    startKovd();
    std::string const ready =
        "power green\nslot0 red\nslot1 off\nslot2 off\nslot3 off\nbar ..........\nmeter off\n";
    ASSERT_TRUE(ledsShow(ready));
    stopKovd();
    EXPECT_EQ(leds(), ready);
}

TEST_F(FrontPanelKovd, WithDisksAndNoPackEverySlotIsRedAndTheConsoleListsTheSlots) {
    mBox = kovtest::makeBox(4);
    kovtest::useTimeScale(mBox, 20);
    startKovd();
    ASSERT_TRUE(
        ledsShow("power green\nslot0 red\nslot1 red\nslot2 red\nslot3 red\nbar ..........\nmeter off\n"));
    std::string const slots = run("kov", {"listSlots"});
    EXPECT_THAT(slots, testing::HasSubstr("mSystemState:           1\n"));
    EXPECT_THAT(slots, testing::HasSubstr("Slot 3:\n  LEDState:   0x0 ( EMPTY )\n"));
    EXPECT_THAT(run("kov", {"ledman"}), testing::HasSubstr("slotsColor1: 55\nslotsColor2: 55\n"));
    stopKovd();
}

}  // namespace
