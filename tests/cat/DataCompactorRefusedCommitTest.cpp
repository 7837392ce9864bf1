// The data compactor's record on a loaded pack whose commits reach the journal: a load whose
// release of an outstanding record NVRAM refuses answers so and keeps the record outstanding, as
// the disks keep it, and the next load gives the runs back once.
#include <gtest/gtest.h>

#include <vector>

#include "cat/DataCompactor.h"
#include "support/ClusterManagerFixture.h"
#include "support/NvramFault.h"

namespace {

class DataCompactorRefusedCommit : public cmtest::ClusterManagerTest {
  protected:
    void SetUp() override {
        ClusterManagerTest::SetUp();
        if (!HasFatalFailure()) {
            dc->PauseCompactor();
        }
    }
    void TearDown() override {
        dc->PauseCompactor();
        ClusterManagerTest::TearDown();
        dc->ResumeCompactor();
    }

    DataCompactor* const dc = DataCompactor::GetInstance();
};

TEST_F(DataCompactorRefusedCommit, ARefusedReleaseOfAnOutstandingRecordIsAnsweredAndTriedAgain) {
    holdScans();
    std::vector<ClusterRun> runs;
    for (int i = 0; i < 3; ++i) {
        std::vector<ClusterRun> one;
        ASSERT_EQ(allocate(1, one), StatusCode::Success);
        runs.push_back(one.at(0));
    }
    {
        IOTracker iot(IOTracker::ReadWrite);
        ASSERT_EQ(dc->SetOutstandingTransaction(runs.data(), uint32_t(runs.size()), iot),
                  StatusCode::Success);
        ASSERT_EQ(iot.commitIfDirty(), StatusCode::Success);
    }
    {
        kovtest::RefusedNvram refused;
        EXPECT_EQ(dc->LoadDiskPack(), StatusCode::WriteError);
    }
    EXPECT_TRUE(dc->Record().outstanding) << "the disks keep it outstanding";
    for (ClusterRun const& run : runs) {
        EXPECT_TRUE(allocated(run.zoneNumber, run.startCluster)) << "the release was taken back";
    }
    ASSERT_EQ(dc->LoadDiskPack(), StatusCode::Success);
    EXPECT_FALSE(dc->Record().outstanding);
    for (ClusterRun const& run : runs) {
        EXPECT_FALSE(allocated(run.zoneNumber, run.startCluster));
    }
    reload();
    EXPECT_FALSE(dc->Record().outstanding) << "cleared on the disks as well";
}

}  // namespace
