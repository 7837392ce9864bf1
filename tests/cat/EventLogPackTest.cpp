// The event log on the cluster manager tests' pack, its zone-0 records on the pack's zones.
#include <gtest/gtest.h>

#include "services/EventLog.h"
#include "support/ClusterManagerFixture.h"
#include "support/NvramFault.h"

namespace {

using EventLogOnAPack = cmtest::ClusterManagerTest;

// A clear whose commit fails is answered as failed, by the call and by "eventclear".
TEST_F(EventLogOnAPack, AClearWhoseCommitFailsIsAnsweredAsFailed) {
    quiesce();
    kovtest::RefusedNvram refused;
    EXPECT_EQ(mLog->ClearLog(), StatusCode::WriteError);
    run("eventclear", -1);
}

}  // namespace
