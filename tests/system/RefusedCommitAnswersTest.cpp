// Records whose commit NVRAM refuses, on a started pack: the saved system state says so in the
// event log, the error list's save answers the failure, and a zone-table repair that is not
// committed is the consistency check's answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "disk/ErrorMan.h"
#include "support/ClusterManagerFixture.h"
#include "support/Helpers.h"
#include "support/NvramFault.h"
#include "system/SystemManager.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneChecks.h"
#include "zone/ZoneManager.h"

using testing::HasSubstr;

namespace {

class RefusedCommitAnswers : public cmtest::ClusterManagerTest {
  protected:
    ZoneManager* const zm = ZoneManager::GetInstance();
};

// The line is posted while NVRAM still refuses, so the zone-0 log cannot keep it: the console's
// copy of the post is read.
TEST_F(RefusedCommitAnswers, ASavedStateThatIsNotCommittedIsPosted) {
    std::string printed;
    {
        kovtest::RefusedNvram refused;
        testing::internal::CaptureStdout();
        sm->saveState(SystemManager::RUNNING, SystemManager::OFF);
        printed = testing::internal::GetCapturedStdout();
    }
    EXPECT_TRUE(kovtest::printedThrough(printed, "SM::saveState: FAILED TO COMMIT, StatusCode::WriteError"))
        << printed;
}

TEST_F(RefusedCommitAnswers, AnErrorListThatIsNotCommittedAnswersTheFailure) {
    ErrorPolicy* const policy = ErrorPolicy::GetInstance();
    // A disk's read error gives the list its first tracker, which the policy saves.
    policy->blockError(ErrorPolicy::HARD_READ, StatusCode::DM_MediaError, 0, 250000, 1, 0, true);
    ASSERT_TRUE(kovtest::eventually([] {
        Zone0UserInfo const* const entry = Zone0InfoTable::GetInstance()->GetEntry(8);
        return entry != nullptr && entry->length != 0;
    }));
    ASSERT_EQ(policy->saveErrorList(), StatusCode::Success);
    StatusCode saved = StatusCode::Success;
    {
        kovtest::RefusedNvram refused;
        saved = policy->saveErrorList();
    }
    EXPECT_NE(saved, StatusCode::Success);
    EXPECT_EQ(policy->saveErrorList(), StatusCode::Success) << "the next save goes through";
}

// The primary copy is damaged; its repair cannot be committed, so the check does not answer the
// damage it found as if it had been mended: it answers why the repair failed.
TEST_F(RefusedCommitAnswers, AZoneTableRepairThatIsNotCommittedIsTheChecksAnswer) {
    ZoneChecks& checks = zm->zoneChecks();
    std::ostringstream ignored;
    ASSERT_EQ(checks.internalConsistencyCheck(ignored, false), StatusCode::Success);
    checks.CorruptPrimaryZIS();
    StatusCode checked = StatusCode::Success;
    std::ostringstream out;
    {
        kovtest::RefusedNvram refused;
        checked = checks.internalConsistencyCheck(out, false);
    }
    EXPECT_EQ(checked, StatusCode::WriteError) << out.str();
    std::ostringstream again;
    (void)checks.internalConsistencyCheck(again, false);  // the damage found again, and mended
    std::ostringstream repaired;
    EXPECT_EQ(checks.internalConsistencyCheck(repaired, false), StatusCode::Success) << repaired.str();
}

}  // namespace
