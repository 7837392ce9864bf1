// The data compactor on a loaded pack, driven through its own task: moves out of the higher zone,
// the outstanding-transaction record's recovery at load, moves whose commits NVRAM refuses, the
// host-data cache rule and the commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "cat/DataCompactor.h"
#include "diskpack/DiskPackManager.h"
#include "host/HRManager.h"
#include "platform/Clock.h"
#include "platform/SataDriver.h"
#include "platform/Tasks.h"
#include "region/RegionManager.h"
#include "support/Helpers.h"
#include "support/HostDataFixture.h"
#include "support/NvramFault.h"
#include "support/RunCommand.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneDataPath.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

using hostdata::HostDataTest;

class DataCompactorTest : public HostDataTest {
  protected:
    void SetUp() override {
        HostDataTest::SetUp();
        if (!HasFatalFailure()) {
            dc->PauseCompactor();
        }
    }
    void TearDown() override {
        dc->PauseCompactor();  // no scan meets the CAT's unload
        HostDataTest::TearDown();
        dc->ResumeCompactor();
    }

    // Lets the task look until the condition holds, then pauses it again.
    bool runUntil(std::function<bool()> const& done) {
        dc->ResumeCompactor();
        bool const met = kovtest::eventually(done, 60);
        dc->PauseCompactor();
        return met;
    }

    // Fills whole zones by hand, in committed chunks, until the zones in use are enough that the
    // ones needed afterwards (the allocated clusters plus the cluster manager's slack) are fewer,
    // with one zone to spare for the runs kept afterwards: the runs.
    std::vector<ClusterRun> fillZones(uint32_t dataClusters) {
        std::vector<ClusterRun> padding;
        uint64_t const perZone = cm->ClustersPerZone();
        uint64_t const needed =
            (cm->AllocatedClusters() + dataClusters + perZone + ClusterManager::kNeededSlack) / perZone;
        while (cm->GetZonesInUse() < needed + 1 || cm->UnallocatedClusters() > 0) {
            unsigned long const free = cm->UnallocatedClusters();
            unsigned long const chunk = free == 0 ? 128 : std::min<unsigned long>(128, free);
            ClusterRun runs[129];
            unsigned long runCount = 0;
            IOTracker iot(IOTracker::ReadWrite);
            EXPECT_EQ(cm->AllocateClusters(chunk, 0, runCount, runs, iot), StatusCode::Success);
            (void)iot.commit();  // journals nothing here: the commit only releases the locks
            padding.insert(padding.end(), runs, runs + runCount);
        }
        return padding;
    }
    void freeAll(std::vector<ClusterRun>& runs) {
        for (ClusterRun& run : runs) {
            IOTracker iot(IOTracker::ReadWrite);
            EXPECT_EQ(cm->DeallocateClusters(run, iot), StatusCode::Success);
            (void)iot.commit();  // journals nothing here: the commit only releases the locks
        }
    }
    // Writes `clusters` clusters of pattern data from cluster `first` of the LUN, 250 clusters a
    // request.
    std::vector<uint8_t> writeClusters(uint32_t clusters, uint8_t seed, uint32_t first = 0,
                                       unsigned long lun = 0) {
        std::vector<uint8_t> all = pattern(size_t(clusters) * 4096, seed);
        for (uint32_t c = 0; c < clusters; c += 250) {
            uint32_t const n = std::min(250u, clusters - c);
            std::vector<uint8_t> piece(all.begin() + c * 4096ul, all.begin() + (c + n) * 4096ul);
            EXPECT_EQ(write(lun, uint64_t{first + c} * 8, piece), StatusCode::Success);
        }
        return all;
    }
    // What the disks hold now: a fresh cache reads everything from them.
    std::vector<uint8_t> readFromDisks(uint32_t clusters) {
        dropCache();
        makeCache();
        std::vector<uint8_t> all;
        for (uint32_t c = 0; c < clusters; c += 250) {
            uint32_t const n = std::min(250u, clusters - c);
            std::vector<uint8_t> piece = read(0, uint64_t{c} * 8, n * 8);
            all.insert(all.end(), piece.begin(), piece.end());
        }
        return all;
    }
    // The LUN 0 entries of the first n clusters, read 250 at a time.
    std::vector<CATEntry> entriesOf(uint32_t n) {
        std::vector<CATEntry> all;
        for (uint32_t c = 0; c < n; c += 250) {
            std::vector<CATEntry> piece = entries(0, uint64_t{c} * 8, std::min(250u, n - c));
            all.insert(all.end(), piece.begin(), piece.end());
        }
        return all;
    }
    bool logged(std::string const& line) {
        return kovtest::eventually(
            [&] { return kovtest::runCommand("eventlog").second.find(line) != std::string::npos; }, 10);
    }
    std::string checks() {
        std::ostringstream out;
        EXPECT_EQ(table()->externalConsistencyCheck(out), StatusCode::Success) << out.str();
        EXPECT_EQ(cm->externalConsistencyCheck(out), StatusCode::Success) << out.str();
        return out.str();
    }

    // The data in a zone above the ones needed, the padding below it freed: the zone limit.
    uint32_t dataAboveTheLimit(uint32_t clusters, std::vector<uint8_t>& data) {
        return dataAboveTheLimit(clusters, [&] { data = writeClusters(clusters, 3); });
    }
    uint32_t dataAboveTheLimit(uint32_t clusters, std::function<void()> const& writeData) {
        std::vector<ClusterRun> padding = fillZones(clusters);
        writeData();
        // One run of each zone stays: the cluster manager's parse gives wholly free zones back, and
        // the zones in use could drop to the ones needed before the compactor looks.
        std::set<uint32_t> kept;
        std::vector<ClusterRun> freed;
        for (ClusterRun const& run : padding) {
            if (!kept.insert(run.zoneNumber).second) {
                freed.push_back(run);
            }
        }
        freeAll(freed);
        unsigned long needed = 0;
        EXPECT_TRUE(cm->CanZonesBeReclaimed(needed)) << "zones in use " << cm->GetZonesInUse();
        return uint32_t(cm->GetNthZoneInUse(needed));
    }

    // Every read of the zone's regions answers only after two minutes of the box's clock, until the
    // slots' faults are cleared.
    void slowReadsOf(uint32_t zone) {
        ZoneTable::ZoneTableEntry entry;
        unsigned long number = zone;
        ASSERT_EQ(ZoneManager::GetInstance()->Table().LookupZone(number, entry), StatusCode::Success);
        uint32_t const last = uint32_t(zonepath::regionBytes() - 512);
        for (unsigned long s = 0; s < entry.GetRegionCount(); ++s) {
            unsigned short const ld = uint16_t(entry.LogicalDisk[s]);
            unsigned short slot = 0;
            SataFault slow;
            slow.delayMs = 120000;
            slow.hasRange = true;
            slow.commands = {kSataCmdReadSg};
            if (uint32_t(entry.Region[s]) == 0 ||
                DiskPackManager::GetInstance()->getSlotNum(ld, slot) != StatusCode::Success ||
                RegionManager::GetInstance()->GetLBA(slow.firstLba, ld, entry.Region[s], 0) !=
                    StatusCode::Success ||
                RegionManager::GetInstance()->GetLBA(slow.lastLba, ld, entry.Region[s], last) !=
                    StatusCode::Success) {
                continue;
            }
            ASSERT_TRUE(sataFaultInject(slot, slow));
        }
    }
    // Whether each run is allocated in the cluster manager.
    std::vector<bool> allocatedRuns(ClusterRun const* runs, uint32_t n) {
        std::vector<bool> out;
        for (uint32_t i = 0; i < n; ++i) {
            bool state = false;
            IOTracker iot(IOTracker::ReadOnly);
            EXPECT_EQ(cm->GetClusterState(runs[i].zoneNumber, runs[i].startCluster, state, iot),
                      StatusCode::Success);
            out.push_back(state);
        }
        return out;
    }

    DataCompactor* const dc = DataCompactor::GetInstance();
};

// The compactor over the pack's own zone metadata cache: its record and the CAT reach the journal
// at each commit, so that NVRAM's refusal of a commit reaches them.
class DataCompactorJournalledTest : public DataCompactorTest {
  protected:
    void beforeLoad() override { sm->setMetaDataTracker(&mZones); }
    void TearDown() override {
        DataCompactorTest::TearDown();
        mZones.Flush(false);
    }

    ZoneMetaDataTracker mZones;
};

TEST_F(DataCompactorTest, QuietLooksMoveEveryClusterBelowTheLimitKeepingDataAndTimestamps) {
    std::vector<uint8_t> data;
    uint32_t const limit = dataAboveTheLimit(2000, data);
    std::vector<CATEntry> const before = entriesOf(2000);
    ASSERT_GT(before[0].GetZoneNumber(), limit);
    uint64_t const moved = dc->ClustersMoved();
    uint32_t const moves64 = dc->RelocationSizes()[63];  // a load keeps the histogram
    uint32_t const moves16 = dc->RelocationSizes()[15];
    ASSERT_TRUE(runUntil([&] { return dc->ClustersMoved() >= moved + 2000; }))
        << "started " << dc->TimesStarted() << " aborted " << dc->TimesAborted() << " moved "
        << dc->ClustersMoved();
    EXPECT_EQ(dc->ClustersMoved(), moved + 2000);

    std::vector<CATEntry> const after = entriesOf(2000);
    for (uint32_t i = 0; i < 2000; ++i) {
        ASSERT_LE(after[i].GetZoneNumber(), limit) << i;
        EXPECT_EQ(after[i].GetState(), CATEntry::Moved) << i;
        EXPECT_EQ(after[i].GetTimestamp(), before[i].GetTimestamp()) << i;
    }
    EXPECT_EQ(readFromDisks(2000), data);
    bool contiguous = true;
    for (uint32_t i = 1; i < 2000; ++i) {
        contiguous = contiguous && before[i - 1].IsContiguous(before[i]);
    }
    if (contiguous) {
        EXPECT_EQ(dc->RelocationSizes()[63] - moves64, 31u);
        EXPECT_EQ(dc->RelocationSizes()[15] - moves16, 1u);
    }
    std::ostringstream shown;
    dc->Dump(shown, true);
    EXPECT_NE(shown.str().find("Clusters moved        = " + std::to_string(moved + 2000)), std::string::npos);
    EXPECT_FALSE(dc->Record().outstanding);
    checks();

    // The emptied zone goes back at the next parse.
    uint32_t const zone = before[0].GetZoneNumber();
    cm->InitiateBackgroundScan(false, true);
    EXPECT_TRUE(kovtest::eventually(
        [&] {
            bool owned = true;
            return cm->zoneSpaceBitmap().GetZoneBitmapState(zone, owned) == StatusCode::Success && !owned;
        },
        60))
        << "zone " << zone;
}

TEST_F(DataCompactorTest, AWriteBackHoldingTheRangeIsNotLostToAMove) {
    std::vector<uint8_t> data;
    uint32_t const limit = dataAboveTheLimit(64, data);
    CATEntry const old = entries(0, 0, 1)[0];
    ASSERT_GT(old.GetZoneNumber(), limit);

    // A write-behind in flight: it holds the range while it rewrites the clusters in place.
    CacheTrackerObject* cto = nullptr;
    IOTracker writer(IOTracker::ReadOnly);
    ASSERT_EQ(cache->LockRange(0, 0, 64 * 8, cto, writer, 0), StatusCode::Success);
    uint64_t const moved = dc->ClustersMoved();
    dc->ResumeCompactor();
    ASSERT_TRUE(kovtest::eventually([&] { return dc->GetState() == DataCompactor::Scanning; }, 30));
    taskDelay(sysClkRateGet());
    EXPECT_EQ(dc->ClustersMoved(), moved) << "no move while the range is held";
    std::vector<uint8_t> rewritten = pattern(64 * 4096, 77);
    {
        DataWindow window(rewritten.size(), 0, rewritten.size());
        DataBuffer source{uint32_t(rewritten.size()), rewritten.data()};
        EXPECT_EQ(window.Write(source), StatusCode::Success);
        IOTracker iot(IOTracker::ReadOnly);
        ASSERT_EQ(ZoneManager::GetInstance()->WriteData(
                      old.GetZoneNumber(), cm->LocateCluster(old.GetClusterNumber()), window, iot),
                  StatusCode::Success);
    }
    cache->UnlockRange(*cto);
    ASSERT_TRUE(runUntil([&] { return dc->ClustersMoved() >= moved + 64; }));
    EXPECT_LE(entries(0, 0, 1)[0].GetZoneNumber(), limit);
    EXPECT_EQ(readFromDisks(64), rewritten);
    checks();
}

TEST_F(DataCompactorTest, MovesStopAtAWindowsEndAndAtSixtyFourClusters) {
    // 70 clusters from entry 0 of a window, and 70 from entry 10 of one: the first windows of
    // LUN 0's and LUN 1's CAT runs (a move ends its window's part, so windows after one do not
    // fall on multiples of 64).
    struct Case {
        unsigned long lun;
        uint32_t first;
        uint32_t sizes[2];
    };
    Case const cases[] = {{0, 0, {64, 6}}, {1, 10, {54, 16}}};
    uint32_t const limit = dataAboveTheLimit(140, [&] {
        for (Case const& c : cases) {
            writeClusters(70, uint8_t(c.first), c.first, c.lun);
        }
    });
    uint32_t sizesBefore[DataCompactor::kMaxMove];
    std::ranges::copy(dc->RelocationSizes(), sizesBefore);
    uint64_t const moved = dc->ClustersMoved();
    for (Case const& c : cases) {
        std::vector<CATEntry> const e = entries(c.lun, uint64_t{c.first} * 8, 70);
        for (uint32_t i = 1; i < 70; ++i) {
            ASSERT_TRUE(e[i - 1].IsContiguous(e[i])) << "one run on disk from entry " << c.first;
        }
        ASSERT_GT(e[0].GetZoneNumber(), limit);
    }
    ASSERT_TRUE(runUntil([&] { return dc->ClustersMoved() >= moved + 140; }));
    uint32_t expected[DataCompactor::kMaxMove] = {};
    for (Case const& c : cases) {
        for (uint32_t size : c.sizes) {
            ++expected[size - 1];
        }
    }
    for (uint32_t n = 1; n <= DataCompactor::kMaxMove; ++n) {
        EXPECT_EQ(dc->RelocationSizes()[n - 1] - sizesBefore[n - 1], expected[n - 1]) << "moves of " << n;
    }
    checks();
}

TEST_F(DataCompactorTest, HostIoBetweenWindowsAbortsAndTheNextScanResumesThere) {
    std::vector<uint8_t> data;
    dataAboveTheLimit(128, data);
    // The second window's range held: the scan waits there after its first move.
    CacheTrackerObject* cto = nullptr;
    IOTracker holder(IOTracker::ReadOnly);
    ASSERT_EQ(cache->LockRange(0, 64 * 8, 64 * 8, cto, holder, 0), StatusCode::Success);
    uint64_t const moved = dc->ClustersMoved();
    uint32_t const started = dc->TimesStarted();
    dc->ResumeCompactor();
    ASSERT_TRUE(kovtest::eventually([&] { return dc->ClustersMoved() == moved + 64; }, 30));
    // Host I/O before the window's lookup: the scan stops there. It goes on arriving until the
    // compactor is paused, so that no later look resumes meanwhile.
    HRManager* const hrm = HRManager::GetInstance();
    hrm->countHostIo();
    cache->UnlockRange(*cto);
    for (int i = 0; i < 6000 && dc->TimesAborted() == 0; ++i) {
        hrm->countHostIo();
        taskDelay(1);
    }
    hrm->countHostIo();
    dc->PauseCompactor();
    EXPECT_EQ(dc->TimesAborted(), 1u);
    EXPECT_EQ(dc->ClustersMoved(), moved + 64);
    EXPECT_EQ(dc->CurrentLba(), 64u * 8) << "the position is the window it stopped at";
    std::ostringstream shown;
    dc->Dump(shown, false);
    EXPECT_NE(shown.str().find("Times aborted work    = 1\n"), std::string::npos) << shown.str();

    ASSERT_TRUE(runUntil([&] { return dc->ClustersMoved() == moved + 128; }));
    EXPECT_EQ(dc->TimesStarted(), started + 2) << "the second scan finished the run where the first stopped";
    EXPECT_EQ(readFromDisks(128), data);
}

TEST_F(DataCompactorTest, ClusterAllocationsBetweenLooksStartNoScan) {
    std::vector<uint8_t> data;
    dataAboveTheLimit(64, data);
    uint32_t const started = dc->TimesStarted();
    auto allocateAndFree = [&] {
        ClusterRun run[2];
        unsigned long n = 0;
        IOTracker iot(IOTracker::ReadWrite);
        EXPECT_EQ(cm->AllocateClusters(1, 0, n, run, iot), StatusCode::Success);
        EXPECT_EQ(cm->DeallocateClusters(run[0], iot), StatusCode::Success);
        (void)iot.commit();  // journals nothing here: the commit only releases the locks
    };
    // Three looks' time (virtual), the cluster manager busy throughout.
    dc->ResumeCompactor();
    uint64_t const until = tick64Get() + uint64_t{3} * DataCompactor::kLookSeconds * sysClkRateGet();
    while (tick64Get() < until) {
        allocateAndFree();
    }
    dc->PauseCompactor();
    EXPECT_EQ(dc->TimesStarted(), started) << "no scan while the cluster manager is busy";
    uint64_t const moved = dc->ClustersMoved();
    ASSERT_TRUE(runUntil([&] { return dc->ClustersMoved() == moved + 64; })) << "a quiet look starts one";
}

TEST_F(DataCompactorTest, PauseDuringAMoveReturnsOnceItIsDone) {
    std::vector<uint8_t> data;
    dataAboveTheLimit(256, data);
    SataFault slow;
    slow.delayMs = 2000;  // virtual: each disk command of a move takes a while
    for (int slot = 0; slot < 4; ++slot) {
        ASSERT_TRUE(sataFaultInject(slot, slow));
    }
    uint64_t const moved = dc->ClustersMoved();
    dc->ResumeCompactor();
    bool const relocating =
        kovtest::eventually([&] { return dc->GetState() == DataCompactor::Relocating; }, 60);
    dc->PauseCompactor();
    for (int slot = 0; slot < 4; ++slot) {
        sataFaultClear(slot);
    }
    ASSERT_TRUE(relocating);
    EXPECT_EQ(dc->GetState(), DataCompactor::Paused);
    EXPECT_GT(dc->ClustersMoved(), moved) << "the move in progress finished";
    EXPECT_LT(dc->ClustersMoved(), moved + 256) << "and no further window was scanned";
    EXPECT_EQ((dc->ClustersMoved() - moved) % 64, 0u);
    EXPECT_FALSE(dc->Record().outstanding);
    EXPECT_EQ(readFromDisks(256), data);
    checks();
}

// A move whose first commit (the new clusters and the record naming them) NVRAM refuses takes
// nothing: the record stays clear, the clusters free, the CAT and the data where they were. Once
// NVRAM takes stores again the next look moves the run.
TEST_F(DataCompactorJournalledTest, AMoveWhoseRecordIsRefusedTakesNothingAndTheNextLookMovesIt) {
    std::vector<uint8_t> data;
    uint32_t const limit = dataAboveTheLimit(64, data);
    std::vector<CATEntry> const before = entriesOf(64);
    ASSERT_GT(before[0].GetZoneNumber(), limit);
    uint64_t const allocated = cm->AllocatedClusters();
    uint64_t const moved = dc->ClustersMoved();
    uint32_t const started = dc->TimesStarted();
    {
        kovtest::RefusedNvram refused;
        ASSERT_TRUE(runUntil([&] { return dc->TimesStarted() > started; }));
    }
    EXPECT_EQ(dc->ClustersMoved(), moved);
    EXPECT_FALSE(dc->Record().outstanding) << "the disks keep no record of the refused move";
    EXPECT_EQ(cm->AllocatedClusters(), allocated) << "the new clusters were taken back";
    std::vector<CATEntry> const kept = entriesOf(64);
    for (uint32_t i = 0; i < 64; ++i) {
        EXPECT_EQ(kept[i].GetZoneNumber(), before[i].GetZoneNumber()) << i;
        EXPECT_EQ(kept[i].GetClusterNumber(), before[i].GetClusterNumber()) << i;
    }
    EXPECT_EQ(readFromDisks(64), data);
    checks();

    ASSERT_TRUE(runUntil([&] { return dc->ClustersMoved() >= moved + 64; }));
    EXPECT_LE(entriesOf(1)[0].GetZoneNumber(), limit);
    EXPECT_FALSE(dc->Record().outstanding);
    EXPECT_EQ(readFromDisks(64), data);
    checks();
}

// A move whose last commit (the record's clearing, the CAT rewrite and the old run's release)
// NVRAM refuses, and its give-back after it: the move stops with the CAT and the old run as they
// were and the record outstanding with the new clusters, as the disks keep it; the next load gives
// those back, once, and the data stays where the CAT says.
TEST_F(DataCompactorJournalledTest, AMoveWhoseClearingIsRefusedKeepsItsRecordAsTheDisksDo) {
    std::vector<uint8_t> data;
    uint32_t const limit = dataAboveTheLimit(64, data);
    std::vector<CATEntry> const before = entriesOf(64);
    ASSERT_GT(before[0].GetZoneNumber(), limit);
    uint64_t const moved = dc->ClustersMoved();
    // The copy's read of the old run waits: the first commit is over (its locks given back) before
    // the refusal starts, and the last is yet to come.
    slowReadsOf(before[0].GetZoneNumber());
    dc->ResumeCompactor();
    bool const copying = kovtest::eventually(
        [&] { return dc->Record().outstanding != 0 && !cm->bucketLock().isLocked(); }, 60);
    {
        kovtest::RefusedNvram refused;
        EXPECT_EQ(timeScaleSet(100), OK);
        for (int slot = 0; slot < 4; ++slot) {
            sataFaultClear(slot);
        }
        dc->PauseCompactor();
        EXPECT_EQ(timeScaleSet(1), OK);
    }
    ASSERT_TRUE(copying);
    EXPECT_EQ(dc->ClustersMoved(), moved);
    DataCompactorRecord const record = dc->Record();
    ASSERT_TRUE(record.outstanding) << "the disks keep the record outstanding";
    ASSERT_GT(record.runCount, 0u);
    EXPECT_EQ(allocatedRuns(record.runs, record.runCount), std::vector<bool>(record.runCount, true))
        << "the new clusters stay taken while the disks record them";
    std::vector<CATEntry> const kept = entriesOf(64);
    for (uint32_t i = 0; i < 64; ++i) {
        EXPECT_EQ(kept[i].GetZoneNumber(), before[i].GetZoneNumber()) << i;
        EXPECT_EQ(kept[i].GetClusterNumber(), before[i].GetClusterNumber()) << i;
    }
    ClusterRun const old{before[0].GetZoneNumber(), before[0].GetClusterNumber(), 1};
    EXPECT_EQ(allocatedRuns(&old, 1), std::vector<bool>{true}) << "the old run is not freed";
    EXPECT_EQ(readFromDisks(64), data);

    reloadPack();
    EXPECT_TRUE(logged("DCM: Freed " + std::to_string(record.runCount) +
                       " runs of clusters from outstanding transaction."));
    EXPECT_FALSE(dc->Record().outstanding);
    EXPECT_EQ(allocatedRuns(record.runs, record.runCount), std::vector<bool>(record.runCount, false));
    EXPECT_EQ(allocatedRuns(&old, 1), std::vector<bool>{true});
    EXPECT_EQ(readFromDisks(64), data);
    checks();
}

TEST_F(DataCompactorTest, ALoadFreesTheRunsOfAnOutstandingRecord) {
    // A record of 40 single-cluster runs committed, as a move leaves it when it dies before its CAT
    // commit; the CAT was never changed.
    std::vector<uint8_t> const data = writeClusters(8, 5);
    std::vector<ClusterRun> runs;
    for (int i = 0; i < 40; ++i) {
        ClusterRun run[2];
        unsigned long n = 0;
        IOTracker iot(IOTracker::ReadWrite);
        ASSERT_EQ(cm->AllocateClusters(1, 0, n, run, iot), StatusCode::Success);
        (void)iot.commit();  // journals nothing here: the commit only releases the locks
        runs.push_back(run[0]);
    }
    {
        IOTracker iot(IOTracker::ReadWrite);
        ASSERT_EQ(dc->SetOutstandingTransaction(runs.data(), uint32_t(runs.size()), iot),
                  StatusCode::Success);
        (void)iot.commit();  // journals nothing here: the commit only releases the locks
    }
    uint64_t const allocatedBefore = cm->AllocatedClusters();
    reloadPack();
    EXPECT_TRUE(logged("DCM: Freed 40 runs of clusters from outstanding transaction."));
    EXPECT_EQ(dc->Record().runCount, 40u) << "read back whole";
    EXPECT_FALSE(dc->Record().outstanding);
    for (ClusterRun const& run : runs) {
        bool state = true;
        IOTracker iot(IOTracker::ReadOnly);
        EXPECT_EQ(cm->GetClusterState(run.zoneNumber, run.startCluster, state, iot), StatusCode::Success);
        EXPECT_FALSE(state);
    }
    EXPECT_EQ(cm->AllocatedClusters(), allocatedBefore - 40);
    EXPECT_EQ(readFromDisks(8), data);

    ClusterRun tooMany[65] = {};
    IOTracker iot(IOTracker::ReadWrite);
    EXPECT_EQ(dc->SetOutstandingTransaction(tooMany, 65, iot), StatusCode::InternalError);
    (void)iot.commit();  // journals nothing here: the commit only releases the locks
}

TEST_F(DataCompactorTest, FirstLoadCreatesTheRecordAndLaterLoadsKeepOneTask) {
    EXPECT_TRUE(logged("DCM: Successfully created Zone 0 info for the DataCompactor."));
    ASSERT_TRUE(dc->TaskExists());
    int const task = taskNameToId("tDataComp");
    reloadPack();
    EXPECT_EQ(taskNameToId("tDataComp"), task);
    EXPECT_EQ(std::string(Zone0InfoTable::GetInstance()->GetEntry(5)->userSignature, 8), "rganaMCD");
}

TEST_F(DataCompactorTest, PauseCommands) {
    struct Case {
        char const* line;
        int result;
        char const* output;
    };
    for (Case const& c : {
             Case{"pauseCompactor x y", -1,
                  "pauseCompactor called with invalid parameters ...\nvalid syntax: kov pauseCompactor\n"},
             Case{
                 "unPauseCompactor x y", -1,
                 "unPauseCompactor called with invalid parameters ...\nvalid syntax: kov unPauseCompactor\n"},
         }) {
        auto const [result, text] = kovtest::runCommand(c.line);
        EXPECT_EQ(result, c.result) << c.line;
        EXPECT_EQ(text, c.output) << c.line;
    }
    EXPECT_EQ(kovtest::runCommand("unPauseCompactor").first, 0);
    EXPECT_FALSE(dc->PauseRequested());
    EXPECT_EQ(kovtest::runCommand("pauseCompactor").first, 0);
    EXPECT_EQ(dc->GetState(), DataCompactor::Paused) << "it returns once the task is paused";
}

}  // namespace
