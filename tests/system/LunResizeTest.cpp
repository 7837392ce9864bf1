// The LUN resize on a pack the disk pack's cold start made and loaded: the resize unloads and
// reloads the CAT and the cluster manager, whose first scan runs again on the pack's zones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "DrivePackInfo.h"
#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/ClusterScavenger.h"
#include "cat/DataCompactor.h"
#include "platform/TransportDriver.h"
#include "services/FlashConfigData.h"
#include "support/ClusterScans.h"
#include "support/ColdStartFixture.h"
#include "system/SystemManager.h"

using testing::HasSubstr;
using testing::Not;

namespace {

class LunResize : public coldstart::ColdStartTest {
  protected:
    LunResize() { mBoxDiskBytes = 1ull << 30; }

    void SetUp() override {
        ColdStartTest::SetUp();
        std::string const text = start();
        ASSERT_TRUE(sm->mDiskPackLoaded) << text;
    }
    void TearDown() override {
        CATManager::GetInstance()->SetLoadStatus(StatusCode::Success);
        EXPECT_TRUE(kovtest::settleClusterScans());
        ColdStartTest::TearDown();
    }
    StatusCode resize(unsigned long size, std::string& printed) {
        testing::internal::CaptureStdout();
        StatusCode const status = sm->ChangeLUNSize(size);
        printed = testing::internal::GetCapturedStdout();
        return status;
    }
    static uint32_t storedSize() {
        uint32_t size = 0;
        FlashConfigData::GetInstance()->GetValueUint32(FlashConfigData::MaxLunSize, size);
        return size;
    }
    // Everything the resize paused or took down is back.
    void expectResumed() {
        EXPECT_TRUE(transportDriverState().transportEnabled);
        EXPECT_FALSE(sm->mDeferLinkEvents);
        EXPECT_FALSE(ClusterScavenger::GetInstance()->IsStopped());
        EXPECT_FALSE(DataCompactor::GetInstance()->mPauseRequested);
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
    CATManager::GetInstance()->SetLoadStatus(StatusCode::MediaError);
    uint64_t const packMaxLba = SystemDrivePackInfo.mMaxLBA;
    std::string printed;
    EXPECT_EQ(resize(3, printed), StatusCode::MediaError) << "not the later steps' success";
    EXPECT_THAT(printed, HasSubstr("SM:ChangeLUNSize, unable to load the disk pack for the CATManager: "
                                   "StatusCode::MediaError\nSM:ChangeLUNSize, rebooting with cleardisk!\n"));
    ASSERT_LT(packMaxLba, (uint64_t{3} << 31) - 1);
    EXPECT_EQ(transportDriverState().maxLba[0], packMaxLba)
        << "the new size, lowered to the highest LBA the CAT did not reload";
    expectResumed();
}

TEST_F(LunResize, ASizeOfZeroChangesNothing) {
    uint32_t const before = storedSize();
    std::string printed;
    EXPECT_NE(resize(0, printed), StatusCode::Success);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(storedSize(), before);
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
