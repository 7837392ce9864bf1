// A pack of four sparse 1 GiB disks in demo mode, loaded by the disk pack's cold start as the
// array loads it, with the cluster manager's first scan finished; helpers that count what the
// owned zones' bitmaps hold and hand out runs. The zone metadata cache is the start-up's, over the
// pack's zones: what the CAT and the bitmaps write reaches the images, so the unload's checks
// compare each cached sector with the disks, and a reload reads back what was written.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cat/ClusterManager.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "support/ClusterScans.h"
#include "support/ColdStartFixture.h"
#include "support/WriteFaultZoneCache.h"
#include "zone/ZoneMetaDataTracker.h"

namespace cmtest {

class ClusterManagerTest : public coldstart::ColdStartTest {
  protected:
    ClusterManagerTest() { mBoxDiskBytes = 1ull << 30; }

    void SetUp() override {
        ColdStartTest::SetUp();
        sm->setMetaDataTracker(&mZones);  // in place of the zone-zero fixture's
        if (mLoadAtSetUp) {
            load();
        }
    }

    // The cold start and the first scan.
    void load() {
        std::string const text = start();
        ASSERT_TRUE(sm->diskPackLoaded()) << text;
        ASSERT_TRUE(kovtest::eventually([&] { return cm->FirstScanDone() && !cm->Parsing(); }, 60));
    }

    void reload() {
        quiesce();
        stop();
        load();
    }

    void TearDown() override {
        quiesce();
        ColdStartTest::TearDown();
        mZones.Flush(false);
    }

    // No scan runs or changes anything from here on (nothing allocates or frees meanwhile).
    void quiesce() {
        mHeldScans.reset();
        EXPECT_TRUE(kovtest::settleClusterScans());
    }
    // The pool changes only by the calls the test makes, until quiesce.
    void holdScans() { mHeldScans = std::make_unique<kovtest::ClusterScansHeld>(); }

    // The owned zones, ascending.
    std::vector<uint32_t> ownedZones() const {
        std::vector<uint32_t> zones;
        for (uint32_t zone = 0; zone < cm->zoneSpaceBitmap().BitCount(); ++zone) {
            bool owned = false;
            if (cm->zoneSpaceBitmap().GetZoneBitmapState(zone, owned) == StatusCode::Success && owned) {
                zones.push_back(zone);
            }
        }
        return zones;
    }

    // The clear bits of the owned zones' bitmaps; the caller holds the bucket lock.
    uint64_t clearBitsHeld() {
        uint64_t clear = 0;
        for (uint32_t zone : ownedZones()) {
            IOTracker iot(IOTracker::ReadOnly);
            unsigned long count = 0;
            EXPECT_EQ(cm->CountUnallocatedClustersInZone(zone, count, iot), StatusCode::Success);
            clear += count;
        }
        return clear;
    }
    uint64_t clearBits() {
        ExtendingLockObject::ExclusiveLockInstance hold(&cm->bucketLock());
        return clearBitsHeld();
    }

    // Whether both counters equal what the bitmaps hold, all read with the bucket lock held (a
    // scan may run meanwhile).
    ::testing::AssertionResult countersMatchBitmaps() {
        ExtendingLockObject::ExclusiveLockInstance hold(&cm->bucketLock());
        uint64_t const clear = clearBitsHeld();
        uint64_t const set = uint64_t(ownedZones().size()) * cm->ClustersPerZone() - clear;
        if (cm->UnallocatedClusters() == clear && cm->AllocatedClusters() == set) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "unallocated " << cm->UnallocatedClusters() << " vs clear " << clear << ", allocated "
               << cm->AllocatedClusters() << " vs set " << set;
    }

    // One allocation in a committed transaction: the status, runs in `runs`.
    StatusCode allocate(unsigned long count, std::vector<ClusterRun>& runs, unsigned long zoneLimit = 0) {
        runs.assign(count + 1, ClusterRun{});
        unsigned long runCount = 0;
        IOTracker iot(IOTracker::ReadWrite);
        StatusCode const status = cm->AllocateClusters(count, zoneLimit, runCount, runs.data(), iot);
        (void)iot.commit();  // journals nothing here: the commit only releases the locks
        runs.resize(runCount);
        return status;
    }

    StatusCode free(ClusterRun run) {
        IOTracker iot(IOTracker::ReadWrite);
        StatusCode const status = cm->DeallocateClusters(run, iot);
        (void)iot.commit();  // journals nothing here: the commit only releases the locks
        return status;
    }

    bool allocated(uint32_t zone, uint32_t cluster) {
        bool state = false;
        IOTracker iot(IOTracker::ReadOnly);
        EXPECT_EQ(cm->GetClusterState(zone, cluster, state, iot), StatusCode::Success);
        return state;
    }

    std::string externalCheck(StatusCode expected = StatusCode::Success) {
        std::ostringstream out;
        EXPECT_EQ(cm->externalConsistencyCheck(out), expected) << out.str();
        return out.str();
    }

    bool logged(std::string const& line) {
        return kovtest::eventually([&] { return run("eventlog").find(line) != std::string::npos; }, 10);
    }

    ClusterManager* const cm = ClusterManager::GetInstance();
    bool mLoadAtSetUp = true;
    kovtest::WriteFaultZoneCache mZones;  // unarmed, the start-up's cache
    std::unique_ptr<kovtest::ClusterScansHeld> mHeldScans;
};

}  // namespace cmtest
