// The cluster manager's background scans in a test, reached the way the array reaches them: waited
// out before an unload, or kept from starting while another background job holds the processor.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "cat/ClusterManager.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "services/scheduler/sched.h"
#include "support/Helpers.h"

namespace kovtest {

// No scan runs, and none that is still asked for will change anything: a scan made here after the
// last allocation or deallocation leaves the later ones nothing to do (a scan with no call since
// the last one skips). Nothing may allocate or free clusters afterwards. The unload's check of the
// region metadata cache must not meet a zone a scan is giving back (the two wait for each other).
inline ::testing::AssertionResult settleClusterScans() {
    ClusterManager* const cm = ClusterManager::GetInstance();
    if (!eventually([&] { return !cm->Parsing(); }, 60)) {
        return ::testing::AssertionFailure() << "a scan did not end";
    }
    {
        IOTracker iot(IOTracker::ReadOnly);
        cm->ScanAllClusterBitmaps(false, false, iot);  // returns at once while the task's scan runs
    }
    if (!eventually([&] { return !cm->Parsing(); }, 60)) {
        return ::testing::AssertionFailure() << "a scan did not end";
    }
    return ::testing::AssertionSuccess();
}

// While it lives, a background job of the calling task holds the processor, as a long job's turn
// does: the cluster manager's task waits for its turn before it starts a scan, so the pool changes
// only by the calls the test makes (the requests they make queue up). Made between two scans (one
// parked at a yield is let run to its end first); the test task must not wait for any background
// job meanwhile. Goes on the task that made it, whose priority the job changed back.
class ClusterScansHeld {
  public:
    ClusterScansHeld() {
        EXPECT_EQ(taskPriorityGet(taskIdSelf(), &mPriority), OK);
        ClusterManager* const cm = ClusterManager::GetInstance();
        for (;;) {
            if (!eventually([&] { return !cm->Parsing(); }, 60)) {
                ADD_FAILURE() << "a scan did not end";
                return;
            }
            mTurn = std::make_unique<JobControlBlock>(JobControlBlock::NORMAL, "TestTurn");
            if (!cm->Parsing()) {
                return;
            }
            mTurn.reset();  // a scan had begun: it yielded to this job between two zones
        }
    }
    ~ClusterScansHeld() {
        mTurn.reset();
        EXPECT_EQ(taskPrioritySet(taskIdSelf(), mPriority), OK);
    }
    ClusterScansHeld(ClusterScansHeld const&) = delete;
    ClusterScansHeld& operator=(ClusterScansHeld const&) = delete;

  private:
    int mPriority = 0;
    std::unique_ptr<JobControlBlock> mTurn;
};

}  // namespace kovtest
