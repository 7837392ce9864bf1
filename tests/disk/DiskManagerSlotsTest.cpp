// The disk manager's slots: bring-up at a pack load, unload, hot plug through the "eHotplugDisk"
// handler, qualification and the queries, on the real slot tasks and driver.
#include <gmock/gmock.h>

#include <atomic>
#include <sstream>

#include "disk/SataDriverCalls.h"
#include "diskpack/DIS.h"
#include "platform/Semaphores.h"
#include "platform/Tasks.h"
#include "region/RegionManager.h"
#include "support/DiskLayerFixture.h"
#include "system/LEDMan.h"

#include <unistd.h>

namespace {

// These tests hand the manager its hot-plug work themselves, so the monitor, which would act on
// the same insertions (opening the drive, adding it after its debounce), is stopped.
class SlotsTest : public DiskLayerTest {
  protected:
    void SetUp() override {
        DiskLayerTest::SetUp();
        DiskHotPlug::GetInstance()->Shutdown();
        joinEventLog();
    }
};

// What a hot-plug word printed: the journal's entry line for the slot and operation, then the disk
// pack's event-log line for the same, where each begins (npos when absent).
struct HotPlugLines {
    size_t journal;
    size_t pack;
};
HotPlugLines hotPlugLines(std::string const& out, unsigned short slot, bool add) {
    std::string const word = std::to_string(slot);
    return {out.find(">>>> J2Manager::hotPlug: DriveNumber = " + word + ", op = " + (add ? "ADD" : "REMOVE")),
            out.find("DPM::hotPlug: SlotNumber = " + word + ", op = " + (add ? "ADD\n" : "REMOVE\n"))};
}

TEST_F(SlotsTest, BringUpMakesThePresentDrivesReadyAndLoadsOnce) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(dm->LoadDiskPack(false), StatusCode::Success);
    std::string out = testing::internal::GetCapturedStdout();
    for (int slot : {0, 2}) {
        DiskIdentifier const* id = dm->GetDiskWWN(uint16_t(slot));
        std::string line = "Drive " + std::to_string(slot) + " " + id->GetModelString() + " Rev ";
        line += id->GetRevisionString();
        line += std::string(" Serial ") + id->GetSerialNumString() + "\n";
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }
    EXPECT_EQ(dm->GetNumberOfPhysicalDrives(), 2u);
    for (unsigned short slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(dm->DriveIsReady(slot), slot == 0 || slot == 2) << slot;
        EXPECT_EQ(dm->DriveIsPresent(slot), slot == 0 || slot == 2) << slot;
    }
    EXPECT_EQ(dm->GetDriveCapacity(2), (64ull << 20) / 512);
    auto map = dm->GetDiskWWNMap();
    EXPECT_EQ(map.size(), 2u);

    EXPECT_EQ(dm->LoadDiskPack(true), StatusCode::InitFailed);
    EXPECT_EQ(dm->UnloadDiskPack(), StatusCode::Success);
    EXPECT_FALSE(dm->DriveIsReady(0));
    EXPECT_EQ(dm->GetNumberOfPhysicalDrives(), 0u);
    EXPECT_EQ(dm->UnloadDiskPack(), StatusCode::InitFailed);
    EXPECT_EQ(dm->LoadDiskPack(true), StatusCode::Success);
    EXPECT_TRUE(dm->DriveIsReady(2));
}

TEST_F(SlotsTest, TheDumpShowsTheReadyDrives) {
    std::ostringstream before;
    dm->Dump(before, true);
    std::string rule(78, '-');
    EXPECT_EQ(
        before.str(),
        "DiskManager : \n Drives present : 0\n Drives BAD     : 0\n Drives Ready    : 0\n" + rule + "\n\n");
    load();
    std::ostringstream after;
    after << *dm;
    EXPECT_NE(after.str().find(" Physical Disk Info for Drive Number :2\n"), std::string::npos);
    EXPECT_NE(after.str().find(" Disk Size (in sectors)            : 131072 in GB 0\n"), std::string::npos);
    EXPECT_EQ(after.str().find("Drive Number :1\n"), std::string::npos);
}

// The journal hears of the drive before the disk pack, on the way in and on the way out.
TEST_F(SlotsTest, HotPlugWordsAddAndRemoveASlot) {
    load();
    ASSERT_TRUE(sataInsert(1));
    testing::internal::CaptureStdout();
    DiskManager::DoHotPlugDisk(eHotplugDisk, dm, 0x00010001, nullptr);
    HotPlugLines added = hotPlugLines(testing::internal::GetCapturedStdout(), 1, true);
    EXPECT_TRUE(dm->DriveIsReady(1));
    ASSERT_NE(added.journal, std::string::npos);
    EXPECT_LT(added.journal, added.pack);

    ASSERT_TRUE(sataRemove(1));
    testing::internal::CaptureStdout();
    DiskManager::DoHotPlugDisk(eHotplugDisk, dm, 0x00020001, nullptr);
    HotPlugLines removed = hotPlugLines(testing::internal::GetCapturedStdout(), 1, false);
    EXPECT_FALSE(dm->DriveIsReady(1));
    EXPECT_FALSE(dm->DriveIsPresent(1));
    ASSERT_NE(removed.journal, std::string::npos);
    EXPECT_LT(removed.journal, removed.pack);
    EXPECT_GE(CheckDriveValid(1), 0);  // a drive that was in service keeps its handle

    // Operation 0 removes too; a slot outside 0-3 is refused.
    sataRemove(2);
    DiskManager::DoHotPlugDisk(eHotplugDisk, dm, 0x00000002, nullptr);
    EXPECT_FALSE(dm->DriveIsReady(2));
    testing::internal::CaptureStdout();
    DiskManager::DoHotPlugDisk(eHotplugDisk, dm, 0x00010007, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("J2Manager::hotPlug"), std::string::npos);
}

TEST_F(SlotsTest, RemovingADriveThatNeverCameIntoServiceClosesItsHandle) {
    load();
    ASSERT_TRUE(sataInsert(3));
    ASSERT_GE(OpenDrive(3), 0);  // the hot-plug monitor opens the device before its debounce
    // What the policy held for the slot before: the removal clears it.
    SystemPolicy::GetInstance()->DiskFail(3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dm->RemoveDisk(3), StatusCode::DiskNotPresent);
    std::string const printed = testing::internal::GetCapturedStdout();
    EXPECT_LT(CheckDriveValid(3), 0);
    EXPECT_FALSE(SystemPolicy::GetInstance()->AnyBadSlots());
    EXPECT_EQ(printed.find("DPM::hotPlug: "), std::string::npos) << "the pack never had it";
}

TEST_F(SlotsTest, AnUnusableOrUnreadableDriveIsFailedAndStaysOutOfService) {
    load();
    ASSERT_TRUE(sataInsert(1));
    // The pack's own test area past the first DIS range cannot be read; the drive's test reads
    // pass (its first sectors, its middle and its end lie outside).
    SataFault untested;
    untested.status = kSataMediaError;
    untested.hasRange = true;
    untested.firstLba = DIS::kRangeSectors;
    untested.lastLba = DIS::kRangeSectors + RegionManager::kRelocationStep - 1;
    ASSERT_TRUE(sataFaultInject(1, untested));
    testing::internal::CaptureStdout();
    EXPECT_EQ(dm->AddDisk(1), StatusCode::DiskError);
    std::string const printed = testing::internal::GetCapturedStdout();
    EXPECT_THAT(printed, testing::HasSubstr("disk in slot #1 fails qualification, refusing"));
    HotPlugLines const refused = hotPlugLines(printed, 1, true);
    EXPECT_EQ(refused.journal, std::string::npos);
    EXPECT_EQ(refused.pack, std::string::npos) << "refused by the pack, not added to it";
    EXPECT_FALSE(dm->DriveIsReady(1));
    EXPECT_TRUE(dm->DriveIsPresent(1));
    EXPECT_EQ(dm->GetDiskObject(1)->GetDiskState(), DiskObject::kFailed);
    EXPECT_EQ(dm->GetNumberOfBadDrives(), 1u);
    EXPECT_EQ(dm->GetDiskWWNMap().count(1), 0u);
    EXPECT_TRUE(SystemPolicy::GetInstance()->AnyBadSlots());  // only slot 1 was failed
    // A failed drive fails its test at once until it is removed.
    EXPECT_EQ(dm->RunDiskTest(1), -1);
    EXPECT_EQ(dm->RemoveDisk(1), StatusCode::Success);
    EXPECT_EQ(dm->GetDiskObject(1)->GetDiskState(), DiskObject::kNotQualified);

    // Every read of the middle of the drive fails: no round passes.
    sataFaultClear(1);
    SataFault unreadable;
    unreadable.status = kSataMediaError;
    unreadable.hasRange = true;
    unreadable.firstLba = unreadable.lastLba = (64ull << 20) / 512 / 2;
    ASSERT_TRUE(sataFaultInject(1, unreadable));
    sataCountersClear(1);
    EXPECT_EQ(dm->AddDisk(1), StatusCode::DiskError);
    EXPECT_EQ(logged(1, kSataCmdReset).size(), 2u);  // the bring-up's and the repair's
}

TEST_F(SlotsTest, ADriveThatFailsOneRoundIsResetAndQualifies) {
    load();
    ASSERT_TRUE(sataInsert(1));
    SataFault once;
    once.status = kSataMediaError;
    once.remaining = 1;
    once.hasRange = true;
    once.firstLba = once.lastLba = 0;
    ASSERT_TRUE(sataFaultInject(1, once));
    EXPECT_EQ(dm->AddDisk(1), StatusCode::Success);
    EXPECT_TRUE(dm->DriveIsReady(1));
    EXPECT_EQ(dm->GetDiskObject(1)->GetDiskState(), DiskObject::kQualified);
}

// A drive above 2 TiB is refused by the size check alone.
TEST_F(SlotsTest, QualificationRefusesDrivesAbove2TiB) {
    load();
    std::string image = box::slotImage(mBox, 1);
    ASSERT_EQ(::truncate(image.c_str(), off_t(2049ull << 30) + 512), 0);
    ASSERT_TRUE(sataInsert(1));
    testing::internal::CaptureStdout();
    EXPECT_EQ(dm->AddDisk(1), StatusCode::DiskError);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("DPM::Disk1 is unsupported (>2TB)"),
              std::string::npos);
}

// The unload runs what the queues still hold without "rDMLock": a task that needs the lock (as the
// error policy does for a request failing there) is not kept waiting by the unload.
TEST_F(SlotsTest, UnloadDoesNotHoldTheManagersLockWhileTheQueuesDrain) {
    load();
    SataFault slow;
    slow.delayMs = 1500;
    slow.remaining = 1;
    ASSERT_TRUE(sataFaultInject(0, slow));
    DataWindow window = patternWindow(1, 4096, 1);
    SEM_ID done = semCCreate(SEM_Q_PRIORITY, 0);
    DiskSGL list;
    __DiskQReqStruct request = {};
    request.buffer = &list;
    request.completionSem = done;
    ASSERT_EQ(dm->WriteDataNoWait(0, window, 0, &request), StatusCode::Success);
    std::atomic<bool> unloaded{false};
    kovtest::spawnTask("tUnload", [&] {
        EXPECT_EQ(dm->UnloadDiskPack(), StatusCode::Success);
        unloaded = true;
    });
    ASSERT_TRUE(kovtest::eventually([&] { return !dm->IsLoaded(); }, 10));
    EXPECT_FALSE(dm->DriveIsReady(0));  // answered while the slow write still drains
    EXPECT_FALSE(unloaded);
    EXPECT_TRUE(kovtest::eventually([&] { return unloaded.load(); }, 20));
    EXPECT_EQ(semTake(done, NO_WAIT), OK);
    EXPECT_EQ(request.status, StatusCode::Success);
    semDelete(done);
}

}  // namespace

namespace {

// The disk manager starts once per process: the start under an alarm runs in a child of its own.
class OverTempStartTest : public kovtest::BoxTest {};

TEST_F(OverTempStartTest, AnAlarmWaitingAtStartKeepsTheDrivesInStandby) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            EventManager::GetInstance()->Initialize();
            bool const joined = SystemPolicy::GetInstance()->Initialize() == StatusCode::Success;
            sataEventPost(kSataEventOverTemperature, 0);
            bool refused = DiskManager::GetInstance()->Initialize() == StatusCode::DiskError;
            bool standby = true;
            for (int slot = 0; slot < 4; ++slot) {
                standby = standby && sataSlotInfo(slot).powerMode == kSataCmdStandby;
            }
            std::ostringstream leds;
            LEDMan::GetInstance()->Dump(leds, false);  // the policy drew the over-temperature red
            bool led = leds.str().find("powerColor1: 1\npowerColor2: 1\n") != std::string::npos;
            kovtest::exitChild(joined && refused && standby && led ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
