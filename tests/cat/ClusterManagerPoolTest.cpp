// The free pool and allocation: runs taken from the buckets, cut to the maximum run length,
// dropped under a zone limit, consolidated in a crowded pool, and the checks of a deallocation.
// Scans are held off, so the pool changes only by the calls the tests make.
#include <gmock/gmock.h>

#include "support/ClusterManagerFixture.h"

namespace {

// A run without its zone, so that expected values can be written as plain numbers although the
// zone is known only at run time.
struct Piece {
    uint32_t start;
    uint32_t length;
    bool operator==(Piece const&) const = default;
};

// Lets a failed comparison print the runs as (start, length) instead of raw bytes.
std::ostream& operator<<(std::ostream& out, Piece const& run) {
    return out << "(" << run.start << ", " << run.length << ")";
}

// Each test starts with one zone fully allocated and an empty pool, so the runs it frees are the
// only ones an allocation can find before a zone is added.
class ClusterPool : public cmtest::ClusterManagerTest {
  protected:
    void SetUp() override {
        ClusterManagerTest::SetUp();
        // Held before the zone is used up: a scan running later could add a zone or pool runs
        // again, and the exact runs expected below would no longer hold.
        holdScans();
        mZone = ownedZones().at(0);
        std::vector<ClusterRun> runs;
        ASSERT_EQ(allocate(cm->ClustersPerZone(), runs), StatusCode::Success);  // the pool is empty now
        ASSERT_EQ(cm->PoolRuns(), 0u);
    }
    void TearDown() override {
        // Undoes the limit set through cmFragment, so that allocations after this test are not cut
        // into short runs.
        cm->SetMaxRunLength(cm->ClustersPerZone());
        ClusterManagerTest::TearDown();
    }
    // Frees the runs of the first zone, in order, into the pool.
    void pool(std::vector<Piece> const& runs, uint32_t zone = ~0u) {
        // The value ~0u stands for mZone, since a default argument cannot name a non-static
        // member.
        for (Piece const& run : runs) {
            ASSERT_EQ(free({zone == ~0u ? mZone : zone, run.start, run.length}), StatusCode::Success);
        }
    }
    static std::vector<Piece> starts(std::vector<ClusterRun> const& runs) {
        std::vector<Piece> out;
        for (ClusterRun const& run : runs) {
            out.push_back({run.startCluster, run.numberOfClusters});
        }
        return out;
    }

    uint32_t mZone = 0;
};

TEST_F(ClusterPool, RunsComeFromTheRequestBucketUpwardThenDownward) {
    pool({{10, 2}, {20, 1}});
    std::vector<ClusterRun> runs;
    // A run of length n sits in bucket floor(log2 n). The request for 3 starts at bucket 1, which
    // gives the run of two, and the last cluster comes from bucket 0.
    ASSERT_EQ(allocate(3, runs), StatusCode::Success);
    EXPECT_EQ(starts(runs), (std::vector<Piece>{{10, 2}, {20, 1}}));
    EXPECT_TRUE(allocated(mZone, 10) && allocated(mZone, 11) && allocated(mZone, 20));
    EXPECT_TRUE(countersMatchBitmaps());
}

TEST_F(ClusterPool, TheMaximumRunLengthCutsRunsAndTheRestStaysInFront) {
    pool({{100, 100}});
    EXPECT_THAT(run("cmFragment 4"), testing::EndsWith("\nSetting max ClusterRun length to 4\n"));
    std::vector<ClusterRun> runs;
    ASSERT_EQ(allocate(10, runs), StatusCode::Success);
    EXPECT_EQ(starts(runs), (std::vector<Piece>{{100, 4}, {104, 4}, {108, 2}}));
    // Ten of the 100 clusters are gone, and the 90 left still belong in bucket 6, which holds
    // lengths 64 to 127.
    std::vector<ClusterRun> const bucket6 = cm->BucketRuns(6);
    ASSERT_EQ(bucket6.size(), 1u);
    EXPECT_EQ(bucket6[0].startCluster, 110u) << "the rest of the cut run";
    EXPECT_TRUE(countersMatchBitmaps());

    EXPECT_THAT(run("cmFragment 0", -1), testing::EndsWith("\nMissing run length\n"));
    EXPECT_EQ(cm->MaxRunLength(), 4u) << "a length of 0 would never finish an allocation";
}

TEST_F(ClusterPool, AZoneLimitBelowEveryRunDropsThemAndAddsNoZone) {
    ASSERT_GT(mZone, 1u);
    pool({{10, 2}, {40, 8}});
    unsigned long const zones = cm->GetZonesInUse();
    std::vector<ClusterRun> runs;
    // Both pooled runs lie in mZone, one above the limit, so nothing can serve the request.
    EXPECT_EQ(allocate(5, runs, mZone - 1), StatusCode::CM_ZeroClusters);
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(cm->PoolRuns(), 0u) << "the runs above the limit left the pool";
    EXPECT_EQ(cm->GetZonesInUse(), zones);
    EXPECT_FALSE(allocated(mZone, 10)) << "still free in the bitmap";
    // The counters follow the bitmap and not the pool: a run dropped from the pool still counts as
    // unallocated.
    EXPECT_TRUE(countersMatchBitmaps());
}

TEST_F(ClusterPool, ACrowdedPoolConsolidatesWithUpToThreeShortRuns) {
    std::vector<ClusterRun> runs;
    ASSERT_EQ(allocate(cm->ClustersPerZone(), runs),
              StatusCode::Success);  // a second zone, added in the call
    std::vector<uint32_t> const zones = ownedZones();
    ASSERT_EQ(zones.size(), 2u);
    uint32_t const second = zones[0] == mZone ? zones[1] : zones[0];
    std::vector<Piece> singles;
    // Every second cluster stays allocated, so the 4032 freed ones are separate runs of length 1.
    for (uint32_t c = 0; c < cm->ClustersPerZone(); c += 2) {
        singles.push_back({c, 1});
    }
    pool(singles);
    pool({{2000, 1000}}, second);
    // 4033 runs are pooled by now, so 968 more singles pass 5000. The last is cluster 1934, which
    // stays clear of the long run at 2000.
    for (uint32_t c = 0; cm->PoolRuns() <= 5000; c += 2) {
        pool({{c, 1}}, second);
    }
    uint32_t const poolRuns = cm->PoolRuns();
    ASSERT_EQ(allocate(8, runs), StatusCode::Success);
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0].zoneNumber, second);
    // Three singles are used up and the long run supplies the other 5 of the 8 clusters, although
    // it could have served the whole request.
    EXPECT_EQ(starts(runs), (std::vector<Piece>{{2000, 5}, {0, 1}, {2, 1}, {4, 1}}));
    std::vector<ClusterRun> const bucket9 = cm->BucketRuns(9);
    ASSERT_FALSE(bucket9.empty());
    EXPECT_EQ(bucket9.back().startCluster, 2005u);
    EXPECT_EQ(bucket9.back().numberOfClusters, 995u) << "the rest at the back of its bucket";
    // Only the three singles leave the pool; the long run stays in it, shortened to 995, which is
    // still bucket 9 (512 to 1023).
    EXPECT_EQ(cm->PoolRuns(), poolRuns - 3);
    EXPECT_TRUE(countersMatchBitmaps());
}

TEST_F(ClusterPool, AParsePoolsTheClearRunsInOrder) {
    pool({{4, 8}, {14, 2}});
    {
        IOTracker iot(IOTracker::ReadWrite);
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&cm->bucketLock(), iot);
        ASSERT_EQ(cm->ParseClusterBitmap(mZone, false, iot), StatusCode::Success);
        (void)iot.commit();  // journals nothing here: the commit only releases the locks
    }
    // The frees had already pooled both runs, so a size of one shows that the parse does not pool
    // them a second time. Length 8 belongs in bucket 3 and length 2 in bucket 1.
    ASSERT_EQ(cm->BucketRuns(3).size(), 1u);
    EXPECT_EQ(cm->BucketRuns(3)[0].startCluster, 4u);
    ASSERT_EQ(cm->BucketRuns(1).size(), 1u);
    EXPECT_EQ(cm->BucketRuns(1)[0].startCluster, 14u);
    EXPECT_EQ(clearBits(), 10u);
    EXPECT_TRUE(countersMatchBitmaps());
}

TEST_F(ClusterPool, ZoneQueriesAndTheNeededZones) {
    std::vector<ClusterRun> runs;
    ASSERT_EQ(allocate(3 * cm->ClustersPerZone(), runs), StatusCode::Success);
    std::vector<uint32_t> const zones = ownedZones();
    ASSERT_EQ(zones.size(), 4u);
    // The count starts at one, so the third zone is zones[2].
    EXPECT_EQ(cm->GetNthZoneInUse(3), zones[2]);
    EXPECT_EQ(cm->GetNthZoneInUse(3), zones[2]) << "the cached answer";
    // Past the last owned zone the result is 4, equal to the number of zones in use and not an
    // entry of the list.
    EXPECT_EQ(cm->GetNthZoneInUse(5), 4u);
    unsigned long needed = 0;
    EXPECT_FALSE(cm->CanZonesBeReclaimed(needed));
    // The four zones are fully allocated: (32256 + 8064 + 79999) / 8064 is 120319 / 8064, cut to
    // 14.
    EXPECT_EQ(needed, (4 * 8064 + 8064 + 79999) / 8064u);
}

TEST_F(ClusterPool, ADeallocationOutsideAnOwnedZoneOrItsBitmapChangesNothing) {
    // The last case covers clusters 8062 to 8064, one past the last valid number 8063. The bitmap
    // has a bit for 8064, so the limit must come from the cluster count and not from the bitmap
    // size.
    struct Case {
        ClusterRun run;
        StatusCode expected;
    } const cases[] = {
        {{1, 0, 1}, StatusCode::CM_InvalidZoneNumber},  // zone 1 belongs to the zone manager
        {{mZone, 5, 0}, StatusCode::CM_InvalidCluster},
        {{mZone, cm->ClustersPerZone() - 2, 3}, StatusCode::CM_InvalidCluster},  // ends at clusters per zone
    };
    uint64_t const allocatedBefore = cm->AllocatedClusters();
    uint32_t const calls = cm->DeallocationCalls();
    for (Case const& c : cases) {
        EXPECT_EQ(free(c.run), c.expected) << c.run.zoneNumber << " " << c.run.startCluster;
    }
    EXPECT_EQ(cm->AllocatedClusters(), allocatedBefore);
    // A refused call is not counted as a deallocation either.
    EXPECT_EQ(cm->DeallocationCalls(), calls);
    EXPECT_EQ(cm->PoolRuns(), 0u);
}

TEST_F(ClusterPool, FreeingAFreeClusterMovesNoCounter) {
    pool({{30, 4}});
    // The second free finds the bits already clear. If it moved the counters again, they would be
    // 4 clusters away from the bitmap.
    EXPECT_EQ(free({mZone, 30, 4}), StatusCode::Success) << "freed twice";
    EXPECT_TRUE(countersMatchBitmaps());
}

TEST_F(ClusterPool, AnAllocationMeetingASetBitStopsAndLeavesTheRunClear) {
    pool({{200, 8}});
    ClusterRun stray{mZone, 204, 1};
    {
        IOTracker iot(IOTracker::ReadWrite);
        // Sets the bit behind the pool's back: the pool still offers 200 to 207 as one free run,
        // so the allocation meets the set bit at its fifth cluster.
        ASSERT_EQ(cm->SetClusterState(stray, true, iot), StatusCode::Success);  // no entry owns it
        (void)iot.commit();  // journals nothing here: the commit only releases the locks
    }
    // Read after the stray bit is set, so that only the failed allocation can make a difference.
    uint64_t const allocatedBefore = cm->AllocatedClusters();
    std::vector<ClusterRun> runs;
    EXPECT_EQ(allocate(8, runs), StatusCode::CM_ClusterAlreadyAllocated);
    EXPECT_EQ(cm->AllocatedClusters(), allocatedBefore) << "the run's amount given back";
    EXPECT_TRUE(logged("Bit in cluster bitmap already in target state, zone=" + std::to_string(mZone) +
                       ", bitOffset=204"));
    // Clusters 200 to 203 are in byte 25 and cluster 300 in byte 37 of the same 512-byte sector,
    // so bits left set in a cached copy would be written out with this free.
    pool({{300, 1}});  // another write-through of the same bitmap sector
    for (uint32_t c = 200; c < 204; ++c) {
        EXPECT_FALSE(allocated(mZone, c)) << c;
    }
}

}  // namespace
