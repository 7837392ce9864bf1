// The LED manager over the real register device: what its task writes (the slot byte on every pass,
// the power colour on change), its 54-tick blink, and the wake-ups an unchanged colour does not
// give. The writes are counted and logged at the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "platform/Clock.h"
#include "platform/FrontPanel.h"
#include "platform/Kernel.h"
#include "platform/Tasks.h"
#include "support/Helpers.h"
#include "system/LEDMan.h"

namespace {

constexpr uint8_t Y = LEDMan::kYellow, R = LEDMan::kRed, G = LEDMan::kGreen, D = LEDMan::kDark;
constexpr uint8_t kAllGreen = 0xAA;
constexpr uint64_t kPhase = LEDMan::kFlashingPeriod;

uint8_t slotColour(uint8_t byte, int slot) {
    return uint8_t((byte >> (2 * slot)) & 3);
}

uint64_t writeCount() {
    FrontPanelWrites writes = frontPanelWrites();
    return writes.slotWrites + writes.powerWrites;
}

// The writes of one request since the count was `mark` (the device keeps the newest 64).
std::vector<FrontPanelWrite> writtenSince(uint64_t mark, int request) {
    FrontPanelWrites writes = frontPanelWrites();
    size_t fresh = size_t(writes.slotWrites + writes.powerWrites - mark);
    EXPECT_LE(fresh, writes.last.size());
    std::vector<FrontPanelWrite> out;
    for (size_t i = writes.last.size() - std::min(fresh, writes.last.size()); i < writes.last.size(); ++i) {
        if (writes.last[i].request == request) {
            out.push_back(writes.last[i]);
        }
    }
    return out;
}

class LEDManTest : public kovtest::BoxTest {
  protected:
    void SetUp() override {
        BoxTest::SetUp();
        // Once per process; refused (InitFailed) when the policy started it first.
        static bool const started = ((void)led->Initialize(), true);
        (void)started;
        timeScaleSet(10);
        for (uint8_t slot = 0; slot < 4; ++slot) {
            led->SetSlotLed(slot, G, G);
        }
        led->SetPowerLed(G, G);
        ASSERT_TRUE(quiet());
        mMark = writeCount();  // the writes of each test from here
    }

    // Whether the task stops writing: nothing for two phases.
    static bool quiet() {
        for (int tries = 0; tries < 20; ++tries) {
            uint64_t before = writeCount();
            taskDelay(int(2 * kPhase + 6));
            if (writeCount() == before) {
                return true;
            }
        }
        return false;
    }
    std::vector<FrontPanelWrite> written(int request) const { return writtenSince(mMark, request); }
    bool slotWritesReach(size_t count) const {
        return kovtest::eventually([&] { return written(kRegSlotLeds).size() >= count; }, 20);
    }
    bool powerWritesReach(size_t count) const {
        return kovtest::eventually([&] { return written(kRegPowerLed).size() >= count; }, 20);
    }

    LEDMan* led = LEDMan::GetInstance();
    uint64_t mMark = 0;
};

TEST_F(LEDManTest, ASlotBlinksInPhasesOf54TicksFromTheFirstAndStopsAtTheNextPass) {
    led->SetSlotLed(2, R, D);
    // A loaded machine can make any one phase late, never early; so every gap is at least a phase
    // and the shortest one tells the period. Several late phases in a row are no rarity there: the
    // blink is watched until a gap comes near a phase, within the writes the device keeps.
    std::vector<FrontPanelWrite> blink;
    uint64_t shortest = UINT64_MAX;
    ASSERT_TRUE(kovtest::eventually(
        [&] {
            blink = written(kRegSlotLeds);
            shortest = UINT64_MAX;
            for (size_t i = 1; i < blink.size(); ++i) {
                shortest = std::min(shortest, blink[i].tick - blink[i - 1].tick);
            }
            return blink.size() >= 40 || (blink.size() >= 4 && shortest < kPhase + 40);
        },
        60));
    for (size_t i = 0; i < blink.size(); ++i) {
        EXPECT_EQ(slotColour(blink[i].value, 2), i % 2 == 0 ? R : D) << i;
        EXPECT_EQ(slotColour(blink[i].value, 0), G);
        if (i > 0) {
            EXPECT_GE(blink[i].tick - blink[i - 1].tick, kPhase) << i;
        }
    }
    EXPECT_LT(shortest, kPhase + 40);
    std::ostringstream dump;
    led->Dump(dump, false);
    EXPECT_NE(dump.str().find("slotsColor1: 9a\nslotsColor2: ba\npowerColor1: 2\npowerColor2: 2\n"
                              "mFlashingPeriod: 36\n"),
              std::string::npos)
        << dump.str();

    led->SetSlotLed(2, G, G);
    ASSERT_TRUE(kovtest::eventually([&] { return written(kRegSlotLeds).back().value == kAllGreen; }, 20));
    size_t const stopped = written(kRegSlotLeds).size();
    taskDelay(int(3 * kPhase));
    EXPECT_EQ(written(kRegSlotLeds).size(), stopped);
    led->SetPowerLed(R, R);  // the task still runs: a change is written at once
    ASSERT_TRUE(powerWritesReach(1));
    EXPECT_TRUE(slotWritesReach(stopped + 1));
    led->SetPowerLed(G, G);
}

TEST_F(LEDManTest, ABlinkingPowerLedIsWrittenOnEachChangeAndTheSlotByteOnEveryPass) {
    led->SetPowerLed(G, Y);  // green is showing already: the first write is yellow
    ASSERT_TRUE(powerWritesReach(3));
    std::vector<FrontPanelWrite> power = written(kRegPowerLed);
    EXPECT_EQ(power[0].value, Y);
    EXPECT_EQ(power[1].value, G);
    EXPECT_EQ(power[2].value, Y);
    std::vector<FrontPanelWrite> slots = written(kRegSlotLeds);
    EXPECT_GE(slots.size(), power.size());
    for (const FrontPanelWrite& w : slots) {
        EXPECT_EQ(w.value, kAllGreen);
    }
    EXPECT_TRUE(kovtest::eventually([] { return kernelStateGet("led.power") == "green/yellow"; }, 20));
    led->SetPowerLed(G, G);
}

TEST_F(LEDManTest, ASteadyPowerChangeIsOneWriteAndAnUnchangedColourNone) {
    led->SetPowerLed(R, R);
    ASSERT_TRUE(powerWritesReach(1));
    led->SetSlotLed(1, G, G);  // as they are: no wake-up
    led->SetPowerLed(R, R);
    taskDelay(int(3 * kPhase));
    EXPECT_EQ(written(kRegPowerLed).size(), 1u);
    EXPECT_EQ(written(kRegPowerLed)[0].value, R);
    EXPECT_EQ(written(kRegSlotLeds).size(), 1u);  // the pass of the change only

    led->SetPowerLed(G, G);  // the task was waiting, not stopped
    ASSERT_TRUE(powerWritesReach(2));
    EXPECT_TRUE(slotWritesReach(2));
    EXPECT_EQ(kernelStateGet("led.power"), "green");
}

}  // namespace
