// The front panel behind the register device: LED writes become what a person sees in the box's
// state (colours by name, a blinking LED as its colour pair, the bar and the meter), and kovbox leds
// prints it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/Clock.h"
#include "platform/FrontPanel.h"
#include "platform/Io.h"
#include "support/Helpers.h"

namespace {

constexpr uint8_t Y = kLedYellow, R = kLedRed, G = kLedGreen, D = kLedDark;

// Packs four colours into one byte, two bits each, slot 0 lowest. A value of 1 for slot 3 alone
// gives 0x40. Each argument must be 0 to 3, or its bits spill into the next slot.
uint8_t slotByte(uint8_t s0, uint8_t s1, uint8_t s2, uint8_t s3) {
    return uint8_t(s0 | s1 << 2 | s2 << 4 | s3 << 6);
}

class FrontPanel : public kovtest::BoxTest {
  protected:
    void SetUp() override {
        BoxTest::SetUp();
        // The tests expect exact write counts and a dark panel, so each one starts from a reset
        // panel.
        frontPanelReset();
        mFd = os::open("/KOV_REGISTER", O_RDWR);
        ASSERT_GE(mFd, 0);
    }
    void TearDown() override {
        os::close(mFd);
        BoxTest::TearDown();
    }

    // The LED requests take a pointer to the colour byte, whereas request() below passes its value
    // as the argument itself. A failed ASSERT in these helpers returns from the helper only; the
    // test goes on.
    void slots(uint8_t byte) { ASSERT_EQ(os::ioctl(mFd, kRegSlotLeds, &byte), 0); }
    void power(uint8_t colour) { ASSERT_EQ(os::ioctl(mFd, kRegPowerLed, &colour), 0); }
    void request(int code, uint32_t value) { ASSERT_EQ(os::ioctl(mFd, code, intptr_t(value)), 0); }

    // The panel as kovbox shows it, from the state file.
    std::vector<std::string> lines() const {
        // The state file is loaded afresh on every call, so a test sees what has been stored by
        // then and can poll for a change.
        BoxState state;
        EXPECT_TRUE(state.load(box::statePath(mBox)));
        return frontPanelLines(state);
    }
    std::string shown(size_t line) const { return lines()[line]; }
    std::vector<std::string> slotLines() const {
        std::vector<std::string> all = lines();
        return {all.begin() + 1, all.begin() + 5};
    }

    int mFd = -1;
};

TEST_F(FrontPanel, APanelAtPowerOnIsDarkAndABoxThatNeverRanReadsAsDark) {
    std::vector<std::string> const dark{"power off", "slot0 off",      "slot1 off", "slot2 off",
                                        "slot3 off", "bar ..........", "meter off"};
    EXPECT_EQ(lines(), dark);
    EXPECT_EQ(frontPanelLines(BoxState()), dark);
}

TEST_F(FrontPanel, ColoursAreNamedAndAlternatingWritesShowAsPairsUntilTheyStop) {
    slots(slotByte(G, R, Y, D));
    EXPECT_EQ(slotLines(),
              (std::vector<std::string>{"slot0 green", "slot1 red", "slot2 yellow", "slot3 off"}));

    // Two phases, whichever comes first: pairs are named in one order.
    uint8_t const phase1 = slotByte(R, R, Y, D), phase2 = slotByte(G, D, G, D);
    // Slot 0 goes red, green, red and slot 1 red, off, red: a colour that comes back makes a pair.
    // Slot 3 is dark in both phases and stays "off".
    slots(phase1);
    slots(phase2);
    slots(phase1);
    std::vector<std::string> const blinking{"slot0 red/green", "slot1 red/off", "slot2 yellow/green",
                                            "slot3 off"};
    EXPECT_EQ(slotLines(), blinking);
    slots(phase2);
    EXPECT_EQ(slotLines(), blinking);
    power(G);
    power(Y);
    power(G);
    EXPECT_EQ(shown(0), "power green/yellow");

    // The writes stop: after the gap each LED shows its last colour.
    timeScaleSet(30);
    // What remains is the last write of each kind: green for power and phase2 for the slots, which
    // leaves slot 0 green, slot 1 off and slot 2 green.
    EXPECT_TRUE(kovtest::eventually([&] { return shown(0) == "power green"; }, 10)) << shown(0);
    EXPECT_EQ(shown(1), "slot0 green");
    EXPECT_EQ(shown(2), "slot1 off");
    EXPECT_EQ(shown(3), "slot2 green");

    FrontPanelWrites writes = frontPanelWrites();
    EXPECT_EQ(writes.slotWrites, 5u);
    EXPECT_EQ(writes.powerWrites, 3u);
    // Both kinds of write share one list in order of arrival: five slot writes at indexes 0 to 4,
    // then three power writes at 5 to 7. Index 6 is therefore the yellow between the two greens.
    ASSERT_EQ(writes.last.size(), 8u);
    EXPECT_EQ(writes.last[1].request, kRegSlotLeds);
    EXPECT_EQ(writes.last[1].value, phase1);
    EXPECT_EQ(writes.last[6].request, kRegPowerLed);
    EXPECT_EQ(writes.last[6].value, Y);
}

TEST_F(FrontPanel, AChangeFromOneSteadyColourToAnotherShowsAtOnce) {
    slots(slotByte(G, G, G, G));
    slots(slotByte(G, G, G, G));
    // Slot 0 has gone from green to red and not back, so it reads as a plain colour. Writing the
    // same colour twice does not make a pair either.
    slots(slotByte(R, G, G, G));
    EXPECT_EQ(shown(1), "slot0 red");
    power(G);
    power(R);
    EXPECT_EQ(shown(0), "power red");
}

TEST_F(FrontPanel, TheMeterDrawsItsLevelOnTheBarAndTheBarTakesSingleLeds) {
    // The bar has ten LEDs and a part of a step lights one more here: 45% gives five.
    request(kRegCapacityMeter, 45);
    EXPECT_EQ(shown(5), "bar *****.....");
    EXPECT_EQ(shown(6), "meter 45% on");
    request(kRegCapacityMeterOff, 0);
    EXPECT_EQ(shown(5), "bar ..........");
    EXPECT_EQ(shown(6), "meter off");
    // The upper 16 bits choose the LEDs to change and the lower 16 give their new state. 0x03FF
    // chooses all ten and 0x5 lights bits 0 and 2.
    request(kRegBarLeds, 0x03FF0000 | 0x5);  // all chosen: LEDs 0 and 2 lit
    EXPECT_EQ(shown(5), "bar *.*.......");
    // LEDs 0 and 2 are not chosen and keep their light, so three are lit in the end.
    request(kRegBarLeds, 0x00020002);  // LED 1 only
    EXPECT_EQ(shown(5), "bar ***.......");
    // A level above 100 is cut to 100.
    request(kRegCapacityMeter, 150);
    EXPECT_EQ(shown(5), "bar **********");
    EXPECT_EQ(shown(6), "meter 100% on");
}

TEST_F(FrontPanel, ABadPowerColourOrAddressIsRefusedAndNotRecorded) {
    // 4 needs a third bit, so it lies outside the two-bit colours.
    uint8_t colour = 4;
    errno = 0;
    EXPECT_EQ(os::ioctl(mFd, kRegPowerLed, &colour), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(os::ioctl(mFd, kRegSlotLeds, intptr_t(0)), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(frontPanelWrites().slotWrites + frontPanelWrites().powerWrites, 0u);
    EXPECT_EQ(shown(0), "power off");
}

TEST_F(FrontPanel, KovboxLedsPrintsThePanelFromTheState) {
    slots(slotByte(R, D, D, G));
    power(G);
    request(kRegCapacityMeter, 20);
    // The output goes next to the box's folder, not into it.
    std::string const out = mBox + "/../leds.out";
    kovtest::Child kovbox;
    ASSERT_TRUE(kovbox.start({kovtest::programPath("kovbox"), "leds", mBox}, {}, out));
    int status = kovbox.wait(30);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(kovtest::readText(out),
              "power green\nslot0 red\nslot1 off\nslot2 off\nslot3 green\nbar **........\nmeter 20% on\n");

    // A path that is not a box must end in a plain exit with status 1; WIFEXITED rules out death
    // by a signal.
    kovtest::Child notABox;
    ASSERT_TRUE(notABox.start({kovtest::programPath("kovbox"), "leds", mBox + "/nvram"}));
    status = notABox.wait(30);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

}  // namespace
