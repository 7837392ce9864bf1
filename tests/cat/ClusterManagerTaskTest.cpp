// The cluster manager under use: random allocations and frees with its task scanning meanwhile,
// across a reload; the external check before the first scan; the console commands.
#include <gmock/gmock.h>

#include <atomic>
#include <random>

#include "platform/Clock.h"
#include "platform/Tasks.h"

#include "support/ClusterManagerFixture.h"
#include "support/NvramFault.h"
#include "zone/Zone0InfoTable.h"

using testing::HasSubstr;

namespace {

using cmtest::ClusterManagerTest;

TEST_F(ClusterManagerTest, CountersFollowTheBitmapsThroughRandomUseAndAReload) {
    std::mt19937 random(35);
    std::vector<ClusterRun> held;
    std::vector<ClusterRun> freed;
    std::vector<ClusterRun> runs;
    unsigned partial = 0;
    // A zone whose clusters all became free (a run freed twice frees what another run was given)
    // may have gone back to the zone manager.
    auto const freeable = [](StatusCode status) {
        return status == StatusCode::Success || status == StatusCode::CM_InvalidZoneNumber ||
               status == StatusCode::InvalidZoneNumber;
    };
    for (int step = 0; step < 10000; ++step) {
        unsigned const pick = random() % 100;
        if (pick < 45 || held.empty()) {
            ASSERT_EQ(allocate(1 + random() % 64, runs), StatusCode::Success) << step;
            held.insert(held.end(), runs.begin(), runs.end());
        } else if (pick < 47) {
            // Only the lowest zone may serve: larger asks fail part-way through the pool, and the
            // runs of higher zones leave it until a parse pools them again.
            std::vector<uint32_t> const zones = ownedZones();
            StatusCode const status = allocate(1 + random() % 12000, runs, zones.front());
            if (status == StatusCode::Success) {
                held.insert(held.end(), runs.begin(), runs.end());
            } else {
                ASSERT_EQ(status, StatusCode::CM_ZeroClusters) << step;
                ++partial;
                IOTracker iot(IOTracker::ReadOnly);
                cm->ScanAllClusterBitmaps(false, true, iot);  // pools them again
                ASSERT_TRUE(kovtest::eventually([&] { return !cm->Parsing(); }, 60));
            }
        } else if (pick < 90 || freed.empty()) {
            size_t const at = random() % held.size();
            ASSERT_PRED1(freeable, free(held[at])) << step;
            freed.push_back(held[at]);
            held.erase(held.begin() + long(at));
        } else {
            ASSERT_PRED1(freeable, free(freed[random() % freed.size()])) << step;  // freed again
        }
        if (step % 250 == 0) {
            ASSERT_TRUE(countersMatchBitmaps()) << step;
        }
    }
    EXPECT_GT(partial, 0u);
    ASSERT_TRUE(countersMatchBitmaps());
    reload();
    ASSERT_TRUE(countersMatchBitmaps());
    std::string const check = externalCheck();
    std::string const n = std::to_string(cm->UnallocatedClusters());
    EXPECT_THAT(check,
                HasSubstr("Unallocated Cluster count = " + n + ", bits unset in bitmaps = " + n + "\n"));
    EXPECT_THAT(check, HasSubstr("All checks passed OK.\n"));
}

// A cluster's change whose commit fails is reported as failed, not as made.
TEST_F(ClusterManagerTest, AClusterChangeWhoseCommitFailsIsReported) {
    run("allocclusters 300");
    quiesce();
    std::string const line = "clearClusterState " + std::to_string(ownedZones().at(0)) + " 299";
    kovtest::RefusedNvram refused;
    EXPECT_THAT(run(line, -1), HasSubstr("Error setting cluster state: StatusCode::WriteError\n"));
}

TEST_F(ClusterManagerTest, Commands) {
    uint32_t const calls = cm->AllocationCalls();
    std::string const text = run("allocclusters 300");
    EXPECT_THAT(text, HasSubstr("Request to allocate 300 clusters\n"));
    EXPECT_THAT(text, HasSubstr("\nAllocated 300 clusters successfully\n"));
    EXPECT_EQ(cm->AllocationCalls() - calls, 3u) << "chunks of 128, 128 and 44";
    EXPECT_EQ(cm->AllocatedClusters(), 300u);

    EXPECT_THAT(run("allocclusters 5 gib", -1),
                HasSubstr("Invalid last parameter - must be blank or 'GiB'\n"));
    EXPECT_THAT(run("allocclusters 0", -1),
                HasSubstr("You must specify more than zero clusters to allocate\n"));
    EXPECT_THAT(run("getClusterState 12 0"), HasSubstr("Invalid zone or cluster number value ignored: 12\n"));
    uint32_t const zone = ownedZones().at(0);
    std::string const state = run("getClusterState " + std::to_string(zone) + " 299 2");
    EXPECT_THAT(state, HasSubstr("cluster 299(0x12b)  is allocated.\n"));
    EXPECT_THAT(state, HasSubstr("cluster 300(0x12c)  is not allocated.\n"));
    EXPECT_THAT(run("clearClusterState " + std::to_string(zone) + " 299"),
                HasSubstr(" cluster 12b set no longer allocated (if it ever was, we didn't check).\n"));
    EXPECT_THAT(run("getClusterState " + std::to_string(zone) + " 299"), HasSubstr("is not allocated."));
    EXPECT_THAT(run("getBitmapLocation 0"),
                HasSubstr("The cluster bitmap for zone 0 resides at zone:offset 0:"));
    EXPECT_THAT(run("getBitmapLocation 30000"),
                HasSubstr("Unable to get cluster bitmap location: StatusCode::InvalidZoneNumber\n"));

    // A forced parse runs without any activity since the last one: with a short pool it adds a zone.
    auto const quiet = [&] {
        return kovtest::eventually([&] { return !cm->Parsing(); }, 60) &&
               (taskDelay(sysClkRateGet()), true) && !cm->Parsing();
    };
    ASSERT_TRUE(quiet());
    unsigned long const zones = cm->GetZonesInUse();
    EXPECT_THAT(run("cmparse"), HasSubstr("Forcing immediate ClusterManager parse run\n"));
    EXPECT_TRUE(kovtest::eventually([&] { return cm->GetZonesInUse() == zones + 1; }, 60));
    ASSERT_TRUE(quiet());
    std::ostringstream dump;
    cm->Dump(dump, true);
    EXPECT_THAT(dump.str(), HasSubstr("ClusterManager background parser is: IDLE\n"));
    EXPECT_THAT(dump.str(),
                HasSubstr("Zones in use by the ClusterManager = " + std::to_string(zones + 1) + "\n"));
    EXPECT_THAT(dump.str(), HasSubstr("Zone " + std::to_string(zone) +
                                      " used by ClusterManager (contains free Clusters)\n"));
}

class ClusterManagerFirstScan : public ClusterManagerTest {
  protected:
    ClusterManagerFirstScan() { mLoadAtSetUp = false; }
};

// From the first commit after the one that made the cluster manager's zone-0 entry, NVRAM refuses
// every store: the pack holds the entry and its CIS, but neither the bitmaps nor their segment, as
// after a kill in the middle of the first load.
std::atomic<bool> gRefuseAfterEntry{false};

void refuseAfterEntry(IOTracker&, bool refused) {
    if (!refused && gRefuseAfterEntry.load() &&
        Zone0InfoTable::GetInstance()->GetEntry(cm::kEntryId)->length != 0) {
        gRefuseAfterEntry = false;
        EXPECT_EQ(nvramFaultSet("fail 1"), OK);
    }
}

TEST_F(ClusterManagerFirstScan, AFirstLoadCutShortAfterTheEntryIsMadeAgainAtTheNextLoad) {
    J2Manager::GetInstance()->addCommitHook(refuseAfterEntry);
    gRefuseAfterEntry = true;
    std::string const cut = start();
    gRefuseAfterEntry = false;
    EXPECT_EQ(nvramFaultSet(""), OK);
    ASSERT_FALSE(sm->diskPackLoaded()) << cut;
    stop();
    rebooted();
    load();
    std::string const check = externalCheck();
    EXPECT_THAT(check, HasSubstr("All checks passed OK.\n"));
    run("allocclusters 300");
    quiesce();
    uint64_t const allocated = cm->AllocatedClusters();
    reload();
    EXPECT_EQ(cm->AllocatedClusters(), allocated);
    EXPECT_THAT(externalCheck(), HasSubstr("All checks passed OK.\n"));
}

TEST_F(ClusterManagerFirstScan, TheExternalCheckCannotCompareBeforeTheFirstScan) {
    std::string check;
    // The scan waits for the lock at its first zone. Another task holds it, as the system's own
    // users do: the start never runs under it.
    std::atomic<bool> held{false};
    std::atomic<bool> letGo{false};
    std::atomic<bool> released{false};
    kovtest::spawnTask("tBucketHolder", [&] {
        ExtendingLockObject::ExclusiveLockInstance hold(&cm->bucketLock());
        held = true;
        while (!letGo) {
            taskDelay(1);
        }
        released = true;
    });
    ASSERT_TRUE(kovtest::eventually([&] { return held.load(); }));
    std::string const text = start();
    bool const loaded = sm->diskPackLoaded();
    if (loaded) {
        check = externalCheck();
        EXPECT_FALSE(cm->FirstScanDone());
    }
    letGo = true;
    ASSERT_TRUE(kovtest::eventually([&] { return released.load(); }));
    ASSERT_TRUE(loaded) << text;
    EXPECT_THAT(check, HasSubstr("**** Unable to compare cluster counts - initial cluster scan not complete\n"
                                 "All checks passed OK.\n"));
    EXPECT_TRUE(kovtest::eventually([&] { return cm->FirstScanDone(); }, 60));
}

}  // namespace

namespace {

using cmtest::ClusterManagerTest;

TEST_F(ClusterManagerTest, ReleasingAllClustersGivesEveryZoneBack) {
    std::vector<ClusterRun> runs;
    ASSERT_EQ(allocate(cm->ClustersPerZone() + 10, runs), StatusCode::Success);
    quiesce();
    std::vector<uint32_t> const zones = ownedZones();
    ASSERT_GE(zones.size(), 2u);
    EXPECT_EQ(cm->ReleaseAllClusters(), StatusCode::Success);
    EXPECT_TRUE(ownedZones().empty());
    EXPECT_EQ(cm->GetZonesInUse(), 0u);
    EXPECT_EQ(cm->AllocatedClusters(), 0u);
    EXPECT_EQ(cm->UnallocatedClusters(), 0u);
    EXPECT_EQ(cm->PoolRuns(), 0u);
    for (uint32_t zone : zones) {
        unsigned long checked = zone;
        IOTracker iot(IOTracker::ReadOnly);
        EXPECT_NE(ZoneManager::GetInstance()->CheckZoneValid(checked, iot), StatusCode::Success) << zone;
    }
    reload();  // as the LUN-size change does: the first scan starts again from nothing
    EXPECT_EQ(cm->GetZonesInUse(), 1u);
    EXPECT_TRUE(countersMatchBitmaps());
}

}  // namespace
