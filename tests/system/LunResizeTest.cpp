// The LUN resize on a pack the cold start made, every manager loaded; the LUN's new size reaches
// the host transport's driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/DataCompactor.h"
#include "platform/TransportDriver.h"
#include "services/FlashConfigData.h"
#include "services/IOTracker.h"
#include "snoop/ClusterScavenger.h"
#include "support/ColdStartFixture.h"
#include "support/Helpers.h"
#include "system/SystemManager.h"
#include "util/DrivePackInfo.h"
#include "zone/Zone0InfoTable.h"

using testing::HasSubstr;
using testing::Not;

namespace {

class LunResize : public coldstart::ColdStartTest {
  protected:
    // The pack is made at the largest LUN size, so that no new size is lowered to its highest LBA.
    // The cluster manager's first scan adds a zone on its own task: it is let finish, so that its
    // lines stay out of the resize's.
    void SetUp() override {
        ColdStartTest::SetUp();
        ASSERT_EQ(FlashConfigData::GetInstance()->SetValueUint32(FlashConfigData::MaxLunSize, 16),
                  StatusCode::Success);
        std::string const made = start();
        ASSERT_TRUE(dpm->IsLoaded()) << made;
        ClusterManager* const clusters = ClusterManager::GetInstance();
        ASSERT_TRUE(
            kovtest::eventually([&] { return clusters->FirstScanDone() && !clusters->Parsing(); }, 60));
    }
    StatusCode resize(unsigned long size, std::string& printed) {
        testing::internal::CaptureStdout();
        StatusCode const status = sm->ChangeLUNSize(size);
        printed = testing::internal::GetCapturedStdout();
        return status;
    }
    static uint32_t storedSize() {
        uint32_t size = 0;
        // DiskNotPresent without the key: the size reads 0.
        (void)FlashConfigData::GetInstance()->GetValueUint32(FlashConfigData::MaxLunSize, size);
        return size;
    }
    // Everything the resize paused or took down is back.
    void expectResumed() {
        EXPECT_TRUE(transportDriverState().transportEnabled);
        EXPECT_FALSE(sm->linkEventsDeferred());
        EXPECT_FALSE(ClusterScavenger::GetInstance()->IsStopped());
        EXPECT_FALSE(DataCompactor::GetInstance()->PauseRequested());
    }
};

TEST_F(LunResize, ASizeAbove16IsStoredAndAppliedAs16) {
    std::string printed;
    EXPECT_EQ(resize(40, printed), StatusCode::Success) << printed;
    EXPECT_EQ(storedSize(), 16u);
    EXPECT_EQ(transportDriverState().maxLba[0], (uint64_t{16} << 31) - 1);
    size_t at = 0;
    for (char const* line :
         {"SM:ChangeLUNSize, changing LUN size to: 16\n", "SM:ChangeLUNSize, waiting for J1 to drain: \n",
          "SM:ChangeLUNSize, waiting for ReadAhead to complete: \n",
          "SM:ChangeLUNSize, pausing Scavenger and Compactor: 16\n"}) {
        at = printed.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << " in order in\n" << printed;
    }
    EXPECT_THAT(printed, Not(HasSubstr("rebooting with cleardisk")));
    expectResumed();
    EXPECT_TRUE(kovtest::eventually([&] {
        // The CAT's reload takes the new size: 16 TiB less nothing kept back.
        return run("eventlog").find(": SM: changed LUN size to 0x7ffffffff (~15.99TiB)\n") !=
               std::string::npos;
    })) << run("eventlog");
}

TEST_F(LunResize, AFailedCatStepIsAnsweredAndTheHostLinkStillComesBack) {
    {
        // A LUN size record of a version this system does not read: the CAT's reload refuses it.
        IOTracker iot(IOTracker::ReadWrite);
        ASSERT_EQ(Zone0InfoTable::GetInstance()->UpdateVersionNumber(CATManager::kZone0Entry, 7, iot),
                  StatusCode::Success);
        // Zone 0 lives in the fixture's memory zones, which journal nothing: the commit finds no set.
        EXPECT_EQ(iot.commit(), StatusCode::UnknownTransaction);
    }
    std::string printed;
    EXPECT_EQ(resize(3, printed), StatusCode::BadMetadata) << "not the later steps' success";
    EXPECT_THAT(printed, HasSubstr("SM:ChangeLUNSize, unable to load the disk pack for the CATManager: "
                                   "StatusCode::BadMetadata\nSM:ChangeLUNSize, rebooting with cleardisk!\n"));
    EXPECT_EQ(transportDriverState().maxLba[0], (uint64_t{3} << 31) - 1);
    expectResumed();
}

TEST_F(LunResize, ASizeOfZeroChangesNothing) {
    uint32_t const before = storedSize();
    std::string printed;
    EXPECT_NE(resize(0, printed), StatusCode::Success);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(storedSize(), before);
}

// The CAT's reload takes the size from the flash: one that cannot be stored changes nothing.
TEST_F(LunResize, ASizeTheFlashCannotStoreChangesNothing) {
    ASSERT_EQ(FlashConfigData::GetInstance()->SetValueUint32(FlashConfigData::MaxLunSize, 2),
              StatusCode::Success);
    uint64_t const told = transportDriverState().maxLba[0];
    bool const linked = transportDriverState().transportEnabled;
    std::string const blocker = mBox + "/flash/FlashConfigData.tmp";  // the rewrite cannot open it
    ASSERT_EQ(::mkdir(blocker.c_str(), 0755), 0);
    std::string printed;
    StatusCode const status = resize(3, printed);
    ::rmdir(blocker.c_str());
    EXPECT_EQ(status, StatusCode::InternalError);
    EXPECT_THAT(printed,
                HasSubstr("SM:ChangeLUNSize, unable to store the LUN size: StatusCode::InternalError\n"));
    EXPECT_THAT(printed, Not(HasSubstr("waiting for J1")));
    EXPECT_EQ(storedSize(), 2u);
    EXPECT_EQ(transportDriverState().maxLba[0], told);
    EXPECT_EQ(transportDriverState().transportEnabled, linked);
    EXPECT_FALSE(sm->linkEventsDeferred());
}

// The console command without a size asks for the pack's highest LBA in whole 2^31-sector units.
TEST_F(LunResize, TheConsoleCommandRoundsThePacksSizeUpToWholeUnits) {
    testing::internal::CaptureStdout();
    SystemDrivePackInfo.SetMaxLBA(0xFFFFFFFFull);
    std::string const written = run("resizeLuns");
    testing::internal::GetCapturedStdout();
    EXPECT_THAT(written,
                HasSubstr("Attempting to resize LUNS to 2TiB\nLUN resizing returned StatusCode::Success\n"));
    EXPECT_EQ(storedSize(), 2u);
    EXPECT_THAT(run("resizeLuns 5"), HasSubstr("Attempting to resize LUNS to 5TiB\n"));
}

}  // namespace
