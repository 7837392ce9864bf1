// The system policy with the real LED manager over the register device and the real disk layer on
// a box: the colour rules for each system state, the watermark overlay, rebuild and utilisation
// events, identify, over-temperature, standby and resume. The policy's model is driven through its
// own operations; what it draws is read from its colour codes and from the panel as kovbox shows it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "disk/ErrorMan.h"
#include "diskpack/DiskPackManager.h"
#include "journal/J2Manager.h"
#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/FrontPanel.h"
#include "platform/Io.h"
#include "platform/MessageQueues.h"
#include "platform/Tasks.h"
#include "services/EventManager.h"
#include "support/ColdStartFixture.h"
#include "support/DiskLayerFixture.h"
#include "support/LoneCopyZone.h"
#include "support/RegionDisks.h"
#include "system/SystemPolicy.h"

using testing::HasSubstr;

namespace {

using Codes = std::array<uint8_t, 4>;
using SP = SystemPolicy;

constexpr uint8_t kOff = SP::Off, kRed = SP::Red, kYellow = SP::Yellow, kGreen = SP::Green;
constexpr uint8_t kYellowGreen = SP::FlashYellowGreen, kRedGreen = SP::FlashRedGreen,
                  kFlashRed = SP::FlashRed;
constexpr uint32_t kRebuildOn = 0x8000, kRebuildOff = 0x7FFF;
constexpr uint64_t kMiB = 1ull << 20;

// Four disks; slots 2 and 3 hold the smallest, of equal size.
class PolicyTest : public DiskLayerTest {
  protected:
    explicit PolicyTest(uint32_t slots = 0xF)
        : DiskLayerTest(slots, {128 * kMiB, 96 * kMiB, 64 * kMiB, 64 * kMiB}) {}

    void SetUp() override {
        DiskLayerTest::SetUp();
        // Refused once another fixture of the binary ran it: the policy lives on.
        static bool const started = ((void)policy->Initialize(), true);
        (void)started;
        timeScaleSet(10);
        load();
        policy->Rebuild(kRebuildOff);
        policy->help();  // no valid pack: each test sets up what it shows
    }
    void TearDown() override {
        mPack.reset();
        if (mJournal) {
            kovtest::journalEnd();
        }
        DiskLayerTest::TearDown();
    }

    // A loaded pack whose members sit in the slots of `members` (bit n: slot n), a real new pack over
    // their disks (the n-th slot given holds LD n), and the slots of `mounted` reported mounted.
    void loadedPack(uint32_t members, uint32_t mounted) {
        if (!mJournal) {  // the pack's metadata is written through the journal, as a load loads it
            mJournal = true;
            kovtest::journalInitialize();
            ASSERT_EQ(J2Manager::GetInstance()->LoadDiskPack(), StatusCode::Success);
        }
        std::vector<unsigned short> slots;
        for (unsigned short slot = 0; slot < 4; ++slot) {
            if (members & (1u << slot)) {
                slots.push_back(slot);
            }
        }
        if (mPack) {
            // A new pack is made over blank disks: the last one's are emptied, as the box made them.
            mPack.reset();
            for (int slot = 0; slot < 4; ++slot) {
                std::filesystem::resize_file(box::slotImage(mBox, slot), 0);
                std::filesystem::resize_file(box::slotImage(mBox, slot), mBytes[size_t(slot)]);
            }
        }
        mPack.emplace().start(slots);
        policy->DiskSetLoaded();
        for (unsigned short slot = 0; slot < 4; ++slot) {
            if (mounted & (1u << slot)) {
                policy->DiskMounted(slot);
            }
        }
    }

    Codes codes() const {
        Codes out{};
        policy->GetSlotLEDColors(out.data());
        return out;
    }
    // The panel as kovbox leds prints it.
    std::vector<std::string> panel() const {
        BoxState state;
        EXPECT_TRUE(state.load(box::statePath(mBox)));
        return frontPanelLines(state);
    }
    // Whether the panel comes to show `lines` as its first lines (power, then the slots).
    bool panelShows(std::vector<std::string> const& lines) const {
        bool shown = kovtest::eventually(
            [&] {
                std::vector<std::string> now = panel();
                return std::equal(lines.begin(), lines.end(), now.begin());
            },
            20);
        EXPECT_TRUE(shown) << testing::PrintToString(panel());
        return shown;
    }
    static bool identifying() {
        std::ostringstream dump;
        SystemPolicy::GetInstance()->Dump(dump, false);
        return dump.str().find("mIdentifyingKOV:        1\n") != std::string::npos;
    }
    static void identify() {
        SPMM_MSG_t const on{IDENTIFYKOV, 1};
        ASSERT_EQ(msgQSend(SystemPolicy::GetInstance()->Queue(), reinterpret_cast<char const*>(&on),
                           sizeof on, NO_WAIT, MSG_PRI_NORMAL),
                  OK);
    }
    // The capacity meter at a level, as the disk utilisation daemon sets it.
    static void meterOn(uint32_t level) {
        int fd = os::open("/KOV_REGISTER", O_RDWR);
        ASSERT_EQ(os::ioctl(fd, kRegCapacityMeter, intptr_t(level)), 0);
        os::close(fd);
    }

    SystemPolicy* policy = SystemPolicy::GetInstance();
    std::optional<kovtest::SmallRegionMembers> mPack;
    bool mJournal = false;
};

class PolicyNoDisksTest : public PolicyTest {
  protected:
    PolicyNoDisksTest() : PolicyTest(0) {}
};

TEST_F(PolicyTest, InitializeSetsTheDiskErrorLimitsOnce) {
    ErrorLimit& limit = ErrorPolicy::GetInstance()->limit;
    EXPECT_TRUE(limit.limitsSet());
    EXPECT_EQ(limit.getBlockLimit(), 100u);
    unsigned long count = 0, period = 0;
    limit.getShortTimeoutRateLimit(count, period);
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(period, 28800u);
    limit.getBlockRateLimit(count, period);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(period, 3600u);
    EXPECT_EQ(policy->Initialize(), StatusCode::InitFailed);
}

// ---- No valid pack ----

TEST_F(PolicyNoDisksTest, WithoutDrivesSlotZeroIsRedAndTheOthersDark) {
    EXPECT_EQ(codes(), (Codes{kRed, kOff, kOff, kOff}));
    panelShows({"power green", "slot0 red", "slot1 off", "slot2 off", "slot3 off"});
}

TEST_F(PolicyTest, WithDrivesButNoPackOnlyAnExactlyBadSlotFlashesRed) {
    policy->DiskFail(2);
    policy->DiskMounted(1);
    EXPECT_EQ(codes(), (Codes{kRed, kRed, kFlashRed, kRed}));
    panelShows({"power green", "slot0 red", "slot1 red", "slot2 red/off", "slot3 red"});
}

TEST_F(PolicyTest, DrivesThatAllFailedTheirStartMeanNoValidDiskSetEvenWithAPack) {
    EXPECT_EQ(dm->UnloadDiskPack(), StatusCode::Success);
    SataFault unreadable;
    unreadable.status = kSataMediaError;
    unreadable.hasRange = true;
    unreadable.firstLba = 0;
    unreadable.lastLba = (64 * kMiB) / 512;
    for (int slot = 0; slot < 4; ++slot) {
        ASSERT_TRUE(sataFaultInject(slot, unreadable));
    }
    load();  // every drive fails its test and is reported failed
    policy->DiskSetLoaded();
    testing::internal::CaptureStdout();
    policy->SystemInitialized();
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("SPMM: SystemInitialized - No disk set found, and we have bad drives.\n"));
    EXPECT_EQ(codes(), (Codes{kFlashRed, kFlashRed, kFlashRed, kFlashRed}));
}

// ---- A loaded pack: the slot states and the watermark overlay ----

struct OverlayCase {
    char const* what;
    uint32_t members;  // bit n: slot n
    uint32_t mounted;
    uint32_t failed;
    bool rebuild;
    uint32_t watermark;
    Codes expected;
};

TEST_F(PolicyTest, TheWatermarkOverlayMarksAnEmptySlotOrElseTheSmallestSafeDisk) {
    OverlayCase const cases[] = {
        {"NONE: nothing marked", 0xF, 0xF, 0, false, 0, {kGreen, kGreen, kGreen, kGreen}},
        {"HIGH, one empty slot", 0x7, 0x7, 0, false, 2, {kGreen, kGreen, kGreen, kRed}},
        {"HIGH, the first of two empty slots", 0x5, 0x5, 0, false, 3, {kGreen, kRed, kGreen, kOff}},
        {"HIGH, four mounted: the lower of the two smallest",
         0xF,
         0xF,
         0,
         false,
         2,
         {kGreen, kGreen, kRed, kGreen}},
        {"LOW, four mounted", 0xF, 0xF, 0, false, 1, {kGreen, kGreen, kYellow, kGreen}},
        {"LOW with BAD, four mounted", 0xF, 0xF, 0, false, 5, {kGreen, kGreen, kRed, kGreen}},
        {"BAD only, four mounted", 0xF, 0xF, 0, false, 4, {kGreen, kGreen, kRed, kGreen}},
        {"LOW with BAD, rebuild: nothing marked",
         0xF,
         0xF,
         0,
         true,
         5,
         {kYellowGreen, kYellowGreen, kYellowGreen, kYellowGreen}},
        {"LOW with BAD, rebuild, an empty slot: low",
         0x7,
         0x7,
         0,
         true,
         5,
         {kYellowGreen, kYellowGreen, kYellowGreen, kYellow}},
        {"BAD only, rebuild: nothing marked",
         0x7,
         0x7,
         0,
         true,
         4,
         {kYellowGreen, kYellowGreen, kYellowGreen, kOff}},
        {"HIGH, a mounted slot holding no member is passed over",
         0xB,
         0xF,
         0,
         false,
         2,
         {kGreen, kGreen, kGreen, kRed}},
        {"HIGH, a failed member: no overlay", 0xF, 0xF, 0x8, false, 2, {kGreen, kGreen, kGreen, kFlashRed}},
        {"HIGH, a failed member and an empty slot: no overlay",
         0x7,
         0x3,
         0x4,
         false,
         2,
         {kGreen, kGreen, kFlashRed, kOff}},
        {"one member: its first empty slot", 0x1, 0x1, 0, false, 0, {kGreen, kRed, kOff, kOff}},
    };
    for (OverlayCase const& c : cases) {
        EXPECT_EQ(policy->UnloadDiskPack(), StatusCode::Success);
        policy->Rebuild(kRebuildOff);
        loadedPack(c.members, c.mounted);
        for (unsigned short slot = 0; slot < 4; ++slot) {
            if (c.failed & (1u << slot)) {
                policy->DiskFail(slot);
            }
        }
        if (c.rebuild) {
            policy->Rebuild(kRebuildOn);
        }
        policy->DiskUtilization(c.watermark);
        EXPECT_EQ(codes(), c.expected) << c.what;
    }
    panelShows({"power green", "slot0 green", "slot1 red", "slot2 off", "slot3 off"});
}

TEST_F(PolicyTest, ADiskMountedUnderAWatermarkWaitsForTheNextEventToBeDrawn) {
    loadedPack(0xF, 0x7);
    policy->DiskUtilization(2);
    ASSERT_EQ(codes(), (Codes{kGreen, kGreen, kGreen, kRed}));
    policy->DiskMounted(3);
    EXPECT_EQ(codes(), (Codes{kGreen, kGreen, kGreen, kRed}));
    policy->DiskUtilization(2);
    EXPECT_EQ(codes(), (Codes{kGreen, kGreen, kRed, kGreen}));
}

TEST_F(PolicyTest, OneMemberAndNoEmptySlotIsReportedAndDrawnWithoutTheOverlay) {
    // A one-disk pack whose other three slots were left mounted by a path that did not remove them.
    testing::internal::CaptureStdout();
    loadedPack(0x1, 0xF);
    policy->DiskUtilization(2);
    std::string const printed = testing::internal::GetCapturedStdout();
    EXPECT_THAT(printed, HasSubstr("SPMM::SetLEDState: one available member disk and no empty slot"));
    EXPECT_EQ(codes(), (Codes{kGreen, kGreen, kGreen, kGreen}));
    panelShows({"power green", "slot0 green", "slot1 green", "slot2 green", "slot3 green"});
}

// The pack's checks call the policy with the pack's DIS lock held. A drawing whose overlay reads
// the pack while another task holds that lock waits for it without the policy's lock: a third
// task's notice is drawn meanwhile, and the waiting drawing ends once the pack's lock is free.
TEST_F(PolicyTest, ADrawingThatWaitsForThePacksLockLetsAnotherNoticeThrough) {
    loadedPack(0xF, 0xF);
    ExtendingLockObject& dis = DiskPackManager::GetInstance()->disLock();
    std::atomic<bool> held{false}, release{false}, watermarkDone{false}, failDone{false};
    kovtest::spawnTask("tPackCheck", [&] {
        (void)dis.LockExclusive();  // the pack's lock outlives the test
        held = true;
        while (!release) {
            taskDelay(1);
        }
        dis.LockRelease();
    });
    ASSERT_TRUE(kovtest::eventually([&] { return held.load(); }));
    TASK_ID const watermark = kovtest::spawnTask("tWatermark", [&] {
        policy->DiskUtilization(2);  // four mounted: the overlay reads the pack
        watermarkDone = true;
    });
    EXPECT_TRUE(kovtest::eventually([&] { return taskIsPended(watermark) == TRUE || watermarkDone; }));
    kovtest::spawnTask("tDiskFail", [&] {
        policy->DiskFail(3);
        failDone = true;
    });
    bool const drawnMeanwhile = kovtest::eventually([&] { return failDone.load(); }, 20);
    release = true;
    EXPECT_TRUE(drawnMeanwhile) << "the waiting drawing kept the policy's lock";
    ASSERT_TRUE(kovtest::eventually([&] { return watermarkDone && failDone; }, 20));
    EXPECT_EQ(codes(), (Codes{kGreen, kGreen, kGreen, kFlashRed}));
}

// ---- Events ----

TEST_F(PolicyTest, RebuildEventsFlashTheMountedSlotsUntilTheRebuildEnds) {
    loadedPack(0xF, 0x7);
    EventManager* events = EventManager::GetInstance();
    events->NewEvent(eRebuild, false, kRebuildOn);
    ASSERT_TRUE(kovtest::eventually([&] { return codes()[0] == kYellowGreen; }));
    EXPECT_EQ(codes(), (Codes{kYellowGreen, kYellowGreen, kYellowGreen, kOff}));
    panelShows(
        {"power green", "slot0 yellow/green", "slot1 yellow/green", "slot2 yellow/green", "slot3 off"});
    events->NewEvent(eRebuild, false, kRebuildOn);
    events->NewEvent(eRebuild, false, kRebuildOff);
    events->NewEvent(eRebuild, false, kRebuildOff);
    events->NewEvent(eRebuild, false, kRebuildOn);
    EXPECT_TRUE(kovtest::eventually([&] { return codes()[0] == kYellowGreen; }));

    // The watermark word comes on its own event task: with the rebuild over, the empty slot is
    // marked.
    events->NewEvent(eRebuild, false, kRebuildOff);
    events->NewEvent(eDUDWMark, false, 2);
    EXPECT_TRUE(kovtest::eventually([&] { return codes() == Codes{kGreen, kGreen, kGreen, kRed}; }));
    policy->DiskFail(1);
    EXPECT_EQ(codes()[1], kFlashRed);
}

// The policy over a pack the cold start made, whose zones decide which disks are critical.
class PolicyOnAPackTest : public coldstart::ColdStartTest {
  protected:
    void SetUp() override {
        ColdStartTest::SetUp();
        std::string const made = start();
        ASSERT_TRUE(dpm->IsLoaded()) << made;
    }
};

// The critical map reaches the journal by slot; the zone manager's verdict changes between the
// calls (a zone left on one disk alone makes that disk critical), so the journal's map tells which
// calls recomputed it.
TEST_F(PolicyOnAPackTest, ARebuildStartingOrEndingRecomputesTheCriticalMapAndARepeatDoesNot) {
    SystemPolicy* const policy = SystemPolicy::GetInstance();
    J2Manager* const j2 = J2Manager::GetInstance();
    policy->Rebuild(kRebuildOff);
    ASSERT_EQ(j2->criticalSlotMap(), 0u);
    struct Step {
        unsigned short critical;  // the LD the zone manager deems critical
        uint32_t flags;
        unsigned short journalLD;  // the LD whose slot the journal holds critical after the call
    };
    unsigned long zone = 0;
    for (Step const& step : {Step{0, kRebuildOn, 0}, Step{1, kRebuildOn, 0}, Step{1, kRebuildOff, 1},
                             Step{2, kRebuildOff, 1}, Step{2, kRebuildOn, 2}}) {
        if (zone != 0) {
            kovtest::releaseZone(zone);
        }
        zone = kovtest::loneCopyZone(step.critical, uint16_t((step.critical + 1) % 4));
        policy->Rebuild(step.flags);
        EXPECT_EQ(j2->criticalSlotMap(), 1u << slotOf(step.journalLD)) << step.critical << " " << step.flags;
    }
    policy->Rebuild(kRebuildOff);
    kovtest::releaseZone(zone);
    dpm->updateCriticalDiskMap();
    EXPECT_EQ(j2->criticalSlotMap(), 0u);
}

// ---- Identify, over-temperature, standby and resume ----

TEST_F(PolicyTest, IdentifyFlashesEverySlotRedGreenForTenSecondsAndASecondRequestDoesNotExtendIt) {
    loadedPack(0xF, 0xF);
    uint64_t const start = tick64Get();
    identify();
    // The policy's task sets the slots one by one.
    ASSERT_TRUE(kovtest::eventually([&] {
        return codes() == Codes{kRedGreen, kRedGreen, kRedGreen, kRedGreen};
    })) << testing::PrintToString(codes());
    panelShows({"power green", "slot0 red/green", "slot1 red/green", "slot2 red/green", "slot3 red/green"});
    while (tick64Get() - start < 8 * 60) {
        taskDelay(5);
    }
    ASSERT_TRUE(identifying());
    identify();  // ignored: the running ten seconds go on (an extension would last until 18 s)
    ASSERT_TRUE(kovtest::eventually([&] { return !identifying(); }, 30));
    uint64_t const lasted = tick64Get() - start;
    EXPECT_GE(lasted, 10u * 60);
    EXPECT_LT(lasted, 18u * 60);
    // The mode ends before the slots are set back one by one.
    EXPECT_TRUE(kovtest::eventually([&] {
        return codes() == Codes{kGreen, kGreen, kGreen, kGreen};
    })) << testing::PrintToString(codes());
    panelShows({"power green", "slot0 green", "slot1 green", "slot2 green", "slot3 green"});
}

// Over-temperature lasts for the life of the process: in a child of its own.
TEST_F(PolicyTest, OverTemperatureDarkensSlotsAndMeterAndReddensPowerOverIdentifyForGood) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto overTemperatureHolds = [&] {
        loadedPack(0xF, 0xF);
        meterOn(45);
        identify();
        bool ok = kovtest::eventually([&] { return codes()[0] == kRedGreen; });
        policy->SetLEDOverTemp(true);
        Codes const dark{kOff, kOff, kOff, kOff};
        ok = ok && codes() == dark;
        std::vector<std::string> const halted{"power red", "slot0 off",      "slot1 off", "slot2 off",
                                              "slot3 off", "bar ..........", "meter off"};
        ok = ok && kovtest::eventually([&] { return panel() == halted; });
        ok = ok && kovtest::eventually([&] { return !identifying(); }, 30);
        policy->DiskUtilization(2);
        ok = ok && codes() == dark && panel() == halted;
        if (!ok) {
            std::fprintf(stderr, "panel: %s\n", testing::PrintToString(panel()).c_str());
        }
        return ok;
    };
    EXPECT_EXIT(kovtest::exitChild(overTemperatureHolds() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST_F(PolicyTest, StandbyDarkensThePanelAndResumeShowsTheSlotsAtOnceThePowerLedUntilResumeLEDs) {
    loadedPack(0xF, 0xF);
    meterOn(45);
    policy->SetSysState(SP::Standby);
    EXPECT_EQ(codes(), (Codes{kOff, kOff, kOff, kOff}));
    EXPECT_TRUE(kovtest::eventually([&] {
        return panel() == std::vector<std::string>{"power off", "slot0 off",      "slot1 off", "slot2 off",
                                                   "slot3 off", "bar ..........", "meter off"};
    })) << testing::PrintToString(panel());

    policy->SetSysState(SP::Resuming);
    EXPECT_EQ(codes(), (Codes{kGreen, kGreen, kGreen, kGreen}));
    panelShows({"power green/yellow", "slot0 green", "slot1 green", "slot2 green", "slot3 green"});
    policy->resumeLEDs();
    panelShows({"power green"});
}

// ---- Report ----

TEST_F(PolicyTest, ListSlotsNamesEachSlotsStateAndStatusBits) {
    loadedPack(0x3, 0x1);
    policy->DiskFail(1);
    std::ostringstream out;
    ASSERT_EQ(listSlotsCommandHandler(1, nullptr, out), 0);
    std::string const text = out.str();
    EXPECT_THAT(text, HasSubstr("listSlotsCommandHandler:\n\n\nSystemPolicy : \n=============\n\n"
                                "mSystemState:           2\nmDiskSetLoaded:         1\n"
                                "mDiskUtilizationStatus: 0\nmRebuildInProgress:     0\n"
                                "mIdentifyingKOV:        0\n"));
    EXPECT_THAT(text,
                HasSubstr("Slot 0:\n  LEDState:   0x1 ( MOUNTED )\n  SlotStatus: 0x1 ( SLOT_MOUNTED )\n"
                          "Slot 1:\n  LEDState:   0x2 ( BAD DISK )\n  SlotStatus: 0x2 ( SLOT_BAD_DISK )\n"
                          "Slot 2:\n  LEDState:   0x0 ( EMPTY )\n  SlotStatus: 0x0 ( EMPTY/REMOVED )\n"));
}

}  // namespace
