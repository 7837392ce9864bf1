// The disk power manager on its real task, under the platform's time scale: inactivity to idle and
// standby, the staggered spin-up a transfer causes, power-down and power-up, and slot power cycles.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "support/DiskLayerFixture.h"
#include "util/ConsoleCommand.h"

namespace {

class PowerTest : public DiskLayerTest {
  protected:
    PowerTest() : DiskLayerTest(0xF) {}

    void SetUp() override {
        DiskLayerTest::SetUp();
        power = DiskPowerManager::GetInstance();
        power->SetSpinDownDelay(54000);
        // Slot power switching posts the driver's remove and insert events, which system control
        // has the monitor ignore during its slot power operations. The monitor is stopped all the
        // same: its lines would interleave, character by character, with the lines under test.
        (void)SystemManager::GetInstance()
            ->beginHotPlugIgnore();  // a slot power operation's; the fixture ends it
        DiskHotPlug::GetInstance()->Shutdown();
    }

    static int command(std::vector<char const*> words, std::ostream& out) {
        return ConsoleCommand::ExecuteCommand(int(words.size()), const_cast<char**>(words.data()), out);
    }

    DiskPowerManager* power = nullptr;
};

TEST_F(PowerTest, InactivitySendsTheDrivesToIdleThenToStandby) {
    load();
    std::ostringstream out;
    EXPECT_EQ(command({"SpinDownTime"}, out), -1);
    EXPECT_EQ(command({"SpinDownTime", "0"}, out), -1);
    EXPECT_EQ(command({"SpinDownTime", "60"}, out), 0);
    EXPECT_NE(out.str().find("usage: SpinDownTime  [time_secs]\n"), std::string::npos);
    EXPECT_NE(out.str().find("SpinDownTime  invalid\n"), std::string::npos);
    EXPECT_EQ(power->GetSpinDownDelay(), 60 * sysClkRateGet());

    // The task stores each state before it sends the drives their power mode, and the state's
    // tick after: the test waits for a new standby tick and reads the modes sent from the driver.
    uint64_t const standbyBefore = power->standbyTick();
    testing::internal::CaptureStdout();
    timeScaleSet(60);
    DataWindow window = patternWindow(1, 4096, 1);
    StatusCode written = dm->WriteData(3, window, 0, 0);
    uint64_t lastIo = dm->GetDiskObject(3)->GetLastIOTick();
    power->ResumeMonitor();
    bool standby = kovtest::eventually([&] { return power->standbyTick() != standbyBefore; }, 120);
    std::string text = testing::internal::GetCapturedStdout();
    ASSERT_EQ(written, StatusCode::Success);
    ASSERT_TRUE(standby) << text;
    EXPECT_EQ(power->state(), DiskPowerManager::STANDBY);
    EXPECT_GE(power->idleTick() - lastIo, 3600u);
    EXPECT_GE(power->standbyTick() - power->idleTick(), 3600u);
    for (int slot = 0; slot < 4; ++slot) {
        std::vector<uint32_t> modes;
        for (SataLogEntry const& e : sataCommandLog(slot)) {
            if (e.command == kSataCmdIdle || e.command == kSataCmdStandby) {
                modes.push_back(e.command);
            }
        }
        EXPECT_EQ(modes, (std::vector<uint32_t>{kSataCmdIdle, kSataCmdStandby})) << slot;
        EXPECT_EQ(sataSlotInfo(slot).powerMode, kSataCmdStandby) << slot;
    }
    EXPECT_NE(text.find("No IO Activity for 60 seconds, Setting drives into POWER IDLE MODE\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("No IO Activity for 120 seconds, SPIN-DOWN the Drives (Standby Mode)\n"),
              std::string::npos)
        << text;
}

// The drive the transfer needs first, then the others in slot order, 3 seconds apart; the transfer
// is served once all have answered.
TEST_F(PowerTest, AReadFromStandbySpinsTheDrivesUpInTurn) {
    load();
    timeScaleSet(10);
    power->SetSystemState(DiskPowerManager::STANDBY);
    for (int slot = 0; slot < 4; ++slot) {
        ASSERT_EQ(sataSlotInfo(slot).powerMode, kSataCmdStandby);
    }
    for (int slot = 0; slot < 4; ++slot) {
        sataCountersClear(slot);
    }
    DataWindow window = patternWindow(1, 4096, 1);
    IOTracker tracker(IOTracker::ReadWrite);
    EXPECT_EQ(dm->ReadData(2, window, 0, tracker), StatusCode::Success);
    EXPECT_EQ(power->state(), DiskPowerManager::ACTIVE);
    for (int slot = 0; slot < 4; ++slot) {
        EXPECT_NE(sataSlotInfo(slot).powerMode, kSataCmdStandby) << slot;
    }
    // Each drive is sent idle when its turn comes, the stagger after the one before. The queue
    // task that sends it may start late under load, so a second of slack.
    int const order[4] = {2, 0, 1, 3};
    uint64_t woke[4];
    for (int i = 0; i < 4; ++i) {
        std::vector<SataLogEntry> idle = logged(order[i], kSataCmdIdle);
        ASSERT_EQ(idle.size(), 1u) << order[i];
        woke[i] = idle[0].tick;
    }
    for (int i = 1; i < 4; ++i) {
        EXPECT_GE(woke[i] - woke[i - 1], uint64_t(2 * sysClkRateGet())) << order[i];
    }
    EXPECT_EQ(DiskPowerManager::GetInstance()->GetSpinUpSemaphore(), nullptr);
}

TEST_F(PowerTest, FailedDrivesAreNeitherSentPowerModesNorSpunUp) {
    load();
    dm->GetDiskObject(1)->SetDiskState(DiskObject::kFailed);
    power->SetSystemState(DiskPowerManager::STANDBY);
    EXPECT_EQ(sataSlotInfo(1).powerMode, 0u);
    EXPECT_EQ(sataSlotInfo(0).powerMode, kSataCmdStandby);
    timeScaleSet(10);
    EXPECT_EQ(power->WakeupSystem(-1), 20u);
    EXPECT_EQ(logged(1, kSataCmdIdle).size(), 0u);
    EXPECT_EQ(logged(3, kSataCmdIdle).size(), 1u);
}

TEST_F(PowerTest, APowerCycleKeepsTheSlotOffForFiveQuietPeriods) {
    load();
    timeScaleSet(10);
    power->ResumeMonitor();
    uint32_t off = tickGet();
    power->SlotPowerCycleAsync(1);
    EXPECT_FALSE(sataSlotInfo(1).powered);
    ASSERT_TRUE(kovtest::eventually([] { return sataSlotInfo(1).powered; }, 30));
    EXPECT_GE(tickGet() - off, 240u);
    EXPECT_TRUE(sataSlotInfo(0).powered);
}

// A cycle asked for before any pack load (the task still waits for the first) ends all the same.
// In a process of its own: an earlier test of this one would have let the task go on already.
TEST_F(PowerTest, APowerCycleBeforeThePackLoadPowersTheSlotBackOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            load();
            timeScaleSet(10);
            power->SlotPowerCycleAsync(2);
            bool const switchedOff = !sataSlotInfo(2).powered;
            bool const backOn = kovtest::eventually([] { return sataSlotInfo(2).powered; }, 30);
            std::fprintf(stderr, "switched off %d, back on %d\n", int(switchedOff), int(backOn));
            std::_Exit(switchedOff && backOn ? 0 : 1);
        },
        testing::ExitedWithCode(0), "switched off 1, back on 1");
}

TEST_F(PowerTest, APowerUpFindsTheSameDrivesAndComesBackActive) {
    load();
    timeScaleSet(10);
    power->SetSystemState(DiskPowerManager::STANDBY);
    power->SetSystemState(DiskPowerManager::POWERED_DOWN);
    for (int slot = 0; slot < 4; ++slot) {
        ASSERT_FALSE(sataSlotInfo(slot).powered);
    }
    testing::internal::CaptureStdout();
    uint32_t timeout = power->WakeupSystem(-1);
    std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(timeout, 20u);
    EXPECT_EQ(power->state(), DiskPowerManager::ACTIVE);
    for (int slot = 0; slot < 4; ++slot) {
        EXPECT_TRUE(sataSlotInfo(slot).present) << slot;
        EXPECT_EQ(logged(slot, kSataCmdReset).size(), 1u) << slot;
    }
    EXPECT_NE(text.find("Total time in Disk Power-down mode: "), std::string::npos) << text;
    EXPECT_NE(text.find("Disk Power-up Time (includes spinup) for all present drives : "), std::string::npos)
        << text;
}

TEST_F(PowerTest, APowerUpThatFindsADriveGoneReboots) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            load();
            timeScaleSet(10);
            power->SetSystemState(DiskPowerManager::POWERED_DOWN);
            sataRemove(1);
            power->WakeupSystem(-1);
        },
        testing::ExitedWithCode(3), "");
}

}  // namespace
