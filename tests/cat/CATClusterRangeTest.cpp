// The CAT manager's cluster-range operations on a started pack (demo mode): a coalesced element kept
// in place or moved to fresh clusters, a single write's check, the reclaim with its guard, the range
// limit, the injection point, and an entry naming zone 0 that is never taken for a host cluster.
#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "cat/CATManager.h"
#include "cat/DataCompactor.h"
#include "cat/HostLbaTracker.h"
#include "cat/PostWriteElem.h"
#include "host/HostRequest.h"
#include "host/LuAccessor.h"
#include "platform/NvramWriter.h"
#include "snoop/ScavengerTicker.h"
#include "support/CATByHand.h"
#include "support/ClusterManagerFixture.h"
#include "support/Helpers.h"
#include "support/NvramFault.h"

using testing::HasSubstr;
using testing::Not;

namespace {

constexpr uint8_t kTick = 0x20;

// Walks a run list one cluster at a time.
struct RunCursorCheck {
    std::vector<ClusterRun> const& runs;
    size_t run = 0;
    uint32_t used = 0;
    ClusterRun next() {
        if (used == runs[run].numberOfClusters) {
            ++run;
            used = 0;
        }
        return {runs[run].zoneNumber, runs[run].startCluster + used++, 1};
    }
};

class ClusterRange : public cmtest::ClusterManagerTest {
  protected:
    void SetUp() override {
        ClusterManagerTest::SetUp();
        ASSERT_TRUE(table().IsLoaded());
        ScavengerTicker::GetInstance()->tick8 = kTick;
    }
    // Unloaded before the pack: tests here write entries by hand (zone 0, clusters the cluster
    // manager never handed out) that the pack's unload must not check.
    void TearDown() override {
        kovtest::unloadCATByHand();
        ClusterManagerTest::TearDown();
    }
    CATLookupTable& table() { return *catm->GetCATLookupTable(); }

    static CATEntry entry(uint32_t zone, uint32_t cluster, uint8_t timestamp = kTick,
                          uint8_t state = CATEntry::Allocated, uint8_t changeTick = 0x55) {
        CATEntry e{};
        if (zone != 0 || cluster != 0) {
            e.SetZoneNumber(zone);
            e.SetClusterNumber(cluster);
        }
        e.SetState(state);
        e.SetChangeTick(changeTick);
        e.SetTimestamp(timestamp);
        return e;
    }
    // Entries of LUN 0 from the entry of lba on, written and committed.
    void put(uint64_t lba, std::vector<CATEntry> const& entries) {
        IOTracker iot(IOTracker::ReadWrite);
        CATEntries held;
        ASSERT_EQ(table().GetCATEntry(held, 0, lba, entries.size(), iot), StatusCode::Success);
        std::copy(entries.begin(), entries.end(), held.entries);
        ASSERT_EQ(table().Complete(held, iot, true), StatusCode::Success);
        EXPECT_EQ(iot.commitIfDirty(), StatusCode::Success);
    }
    std::vector<CATEntry> get(uint64_t lba, unsigned long n) {
        IOTracker iot(IOTracker::ReadOnly);
        CATEntries held;
        EXPECT_EQ(table().GetCATEntry(held, 0, lba, n, iot), StatusCode::Success);
        std::vector<CATEntry> out(held.entries, held.entries + n);
        EXPECT_EQ(table().Complete(held, iot, false), StatusCode::Success);
        EXPECT_EQ(iot.commitIfDirty(), StatusCode::Success);
        return out;
    }
    // n consecutive clusters of one zone.
    ClusterRun oneRun(unsigned long n) {
        std::vector<ClusterRun> runs;
        EXPECT_EQ(allocate(n, runs), StatusCode::Success);
        EXPECT_EQ(runs.size(), 1u);
        return runs.empty() ? ClusterRun{} : runs[0];
    }

    // An element of tags of 16 sectors (two clusters) each at these LBAs of LUN 0.
    struct Element {
        PostWriteElem unit;
        std::vector<std::unique_ptr<ClientRequest>> requests;
        std::vector<ClusterRun> runs = std::vector<ClusterRun>(64);
        unsigned long clusters = 0;
        unsigned long runCount = 0;
        StatusCode status(unsigned long tag) const { return requests[tag]->mStatus; }
    };
    std::unique_ptr<Element> element(std::vector<uint64_t> const& lbas, uint32_t length = 16,
                                     uint32_t lun = 0) {
        auto e = std::make_unique<Element>();
        for (uint64_t lba : lbas) {
            PostWriteElem::Entry& tag = e->unit.entries[e->unit.numEntries++];
            e->requests.push_back(std::make_unique<ClientRequest>());
            tag = {lun, lba, length, nullptr, e->requests.back().get(), nullptr};
        }
        return e;
    }
    // As a write-behind does it; with `written` false the data did not reach the fresh clusters.
    StatusCode populate(Element& e, std::string* printed = nullptr, bool written = true) {
        testing::internal::CaptureStdout();
        catm->mCATMLock.LockExclusive();
        IOTracker mapping(IOTracker::ReadWrite);
        bool fresh = false;
        CATManager::ReplacedMapping replaced;
        StatusCode const status = catm->ClusterRangePopulate(e.unit, e.clusters, e.runs.data(), e.runCount,
                                                             mapping, fresh, replaced);
        catm->mCATMLock.LockRelease();
        if (fresh) {
            if (written) {
                catm->KeepFreshClusters(replaced, mapping);
            } else {
                EXPECT_EQ(catm->RestoreReplacedMapping(replaced, mapping), StatusCode::Success);
            }
            EXPECT_EQ(mapping.commitIfDirty(), StatusCode::Success);
        }
        std::string const out = testing::internal::GetCapturedStdout();
        if (printed != nullptr) {
            *printed = out;
        }
        return status;
    }
    StatusCode check(uint64_t lba, unsigned long sectors, std::vector<ClusterRun>& runs, unsigned long& fresh,
                     std::string* printed = nullptr, bool written = true) {
        runs.assign(64, ClusterRun{});
        unsigned long count = 0;
        unsigned long long at = lba;
        testing::internal::CaptureStdout();
        catm->mCATMLock.LockExclusive();
        IOTracker mapping(IOTracker::ReadWrite);
        CATManager::ReplacedMapping replaced;
        StatusCode const status =
            catm->ClusterRangeCheck(0, at, sectors, runs.data(), count, fresh, mapping, replaced);
        catm->mCATMLock.LockRelease();
        if (status == StatusCode::Success && fresh != 0) {
            if (written) {
                catm->KeepFreshClusters(replaced, mapping);
            } else {
                EXPECT_EQ(catm->RestoreReplacedMapping(replaced, mapping), StatusCode::Success);
            }
            EXPECT_EQ(mapping.commitIfDirty(), StatusCode::Success);
        }
        std::string const out = testing::internal::GetCapturedStdout();
        if (printed != nullptr) {
            *printed = out;
        }
        runs.resize(status == StatusCode::Success ? count : 0);
        return status;
    }
    static uint32_t total(std::vector<ClusterRun> const& runs) {
        uint32_t n = 0;
        for (ClusterRun const& r : runs) {
            n += r.numberOfClusters;
        }
        return n;
    }
    // No run continues the one before it.
    static bool merged(std::vector<ClusterRun> const& runs) {
        for (size_t i = 1; i < runs.size(); ++i) {
            if (runs[i].zoneNumber == runs[i - 1].zoneNumber &&
                runs[i].startCluster == runs[i - 1].startCluster + runs[i - 1].numberOfClusters) {
                return false;
            }
        }
        return true;
    }

    // Sectors of a zone through the metadata cache.
    std::vector<uint8_t> zoneSectors(uint32_t zone, uint32_t firstSector, uint32_t count = 8) {
        std::vector<uint8_t> bytes(count * 512);
        IOTracker iot(IOTracker::ReadOnly);
        EXPECT_EQ(
            sm->metaDataTracker()->ReadThroughCache(bytes.data(), count, zone, firstSector * 512ul, iot),
            StatusCode::Success);
        EXPECT_EQ(iot.commitIfDirty(), StatusCode::Success);
        return bytes;
    }
    // The CAT sector holding LUN 0's entry of lba.
    std::vector<uint8_t> catSectors(uint64_t lba) {
        uint32_t const zone = table().GetCATZone(0, 0);
        return zone == 0 ? std::vector<uint8_t>{} : zoneSectors(zone, uint32_t(lba / 8 / 73), 1);
    }

    CATManager* const catm = CATManager::GetInstance();
};

TEST_F(ClusterRange, AContiguousElementIsKeptAndAnyOtherMovesToFreshClusters) {
    struct Case {
        char const* what;
        uint8_t timestamp;  // of every entry
        int hole;           // entry made unallocated, or -1
        int outOfOrder;     // entry moved 10 clusters on, or -1
        bool keptInPlace;
    } const cases[] = {
        {"stamped at this tick", kTick, -1, -1, true},
        {"stamped at another tick", 7, -1, -1, true},
        {"one entry unallocated", kTick, 3, -1, false},
        {"one entry elsewhere in the zone", kTick, -1, 4, false},
    };
    uint64_t lba = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ClusterRun const run = oneRun(6);
        std::vector<CATEntry> before;
        for (uint32_t i = 0; i < 6; ++i) {
            before.push_back(entry(run.zoneNumber, run.startCluster + i, c.timestamp));
        }
        ClusterRun stray{};
        if (c.hole >= 0) {
            before[c.hole] = entry(0, 0, 0, 0, 0);
            ASSERT_EQ(free({run.zoneNumber, run.startCluster + uint32_t(c.hole), 1}), StatusCode::Success);
        }
        if (c.outOfOrder >= 0) {
            stray = oneRun(1);
            ASSERT_EQ(free({run.zoneNumber, run.startCluster + uint32_t(c.outOfOrder), 1}),
                      StatusCode::Success);
            before[c.outOfOrder] = entry(stray.zoneNumber, stray.startCluster, c.timestamp);
        }
        put(lba, before);
        unsigned long const allocatedBefore = cm->AllocatedClusters();

        auto e = element({lba, lba + 16, lba + 32});
        ASSERT_EQ(populate(*e), StatusCode::Success);
        EXPECT_EQ(e->clusters, 6u);
        std::vector<ClusterRun> runs(e->runs.begin(), e->runs.begin() + e->runCount);
        EXPECT_EQ(total(runs), 6u);
        std::vector<CATEntry> const after = get(lba, 6);
        if (c.keptInPlace) {
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0].zoneNumber, run.zoneNumber);
            EXPECT_EQ(runs[0].startCluster, run.startCluster);
            EXPECT_EQ(cm->AllocatedClusters(), allocatedBefore) << "nothing allocated";
            for (uint32_t i = 0; i < 6; ++i) {
                EXPECT_EQ(after[i].GetClusterNumber(), run.startCluster + i);
                EXPECT_EQ(after[i].GetTimestamp(), kTick);
                // Only an entry that needed a stamp gets the tick of its change.
                EXPECT_EQ(after[i].GetChangeTick(), c.timestamp == kTick ? 0x55 : kTick) << i;
            }
        } else {
            // Fresh clusters for all six, every old one free again (a hole frees nothing).
            EXPECT_EQ(cm->AllocatedClusters(), allocatedBefore + (c.hole >= 0 ? 1 : 0));
            EXPECT_TRUE(merged(runs));
            RunCursorCheck cursor{runs};
            for (uint32_t i = 0; i < 6; ++i) {
                ClusterRun const expected = cursor.next();
                EXPECT_EQ(after[i].GetZoneNumber(), expected.zoneNumber) << i;
                EXPECT_EQ(after[i].GetClusterNumber(), expected.startCluster) << i;
                EXPECT_EQ(after[i].GetTimestamp(), kTick);
                EXPECT_EQ(after[i].GetState(), CATEntry::Allocated);
                EXPECT_TRUE(allocated(after[i].GetZoneNumber(), after[i].GetClusterNumber()));
                if (int(i) != c.hole && int(i) != c.outOfOrder) {
                    EXPECT_FALSE(allocated(run.zoneNumber, run.startCluster + i)) << "old cluster " << i;
                }
            }
            if (c.outOfOrder >= 0) {
                EXPECT_FALSE(allocated(stray.zoneNumber, stray.startCluster));
            }
        }
        for (unsigned long tag = 0; tag < 3; ++tag) {
            EXPECT_EQ(e->status(tag), StatusCode::Success);
        }
        lba += 1024;
    }
}

// A move to fresh clusters answers with its transaction open, for the caller to commit once the
// data is written: until then no other task allocates or frees a cluster, so the clusters the
// element gave up are not handed out while the journal still maps them.
TEST_F(ClusterRange, AMoveHoldsTheClusterManagerUntilTheCallerCommitsIt) {
    ClusterRun const run = oneRun(2);
    put(0, {entry(run.zoneNumber, run.startCluster), entry(run.zoneNumber, run.startCluster + 1)});
    auto e = element({0}, 24);  // both clusters and an unmapped third one: it moves
    IOTracker mapping(IOTracker::ReadWrite);
    bool fresh = false;
    CATManager::ReplacedMapping replaced;
    catm->mCATMLock.LockExclusive();
    StatusCode const status = catm->ClusterRangePopulate(e->unit, e->clusters, e->runs.data(), e->runCount,
                                                         mapping, fresh, replaced);
    catm->mCATMLock.LockRelease();
    EXPECT_EQ(status, StatusCode::Success);
    EXPECT_TRUE(fresh);

    std::atomic<bool> allocatedToo{false};
    std::vector<ClusterRun> other;
    kovtest::spawnTask("tOtherWrite", [&] {
        EXPECT_EQ(allocate(2, other), StatusCode::Success);
        allocatedToo = true;
    });
    EXPECT_TRUE(kovtest::eventually([&] { return cm->bucketLock().HasWaiters(); }))
        << "the other allocation went ahead of the move's commit";
    EXPECT_FALSE(allocatedToo);
    catm->KeepFreshClusters(replaced, mapping);
    EXPECT_EQ(mapping.commitIfDirty(), StatusCode::Success);
    ASSERT_TRUE(kovtest::eventually([&] { return allocatedToo.load(); }));
}

// A write whose data reached no disk, moved to fresh clusters or given clusters where it had none:
// its entries get back what they mapped, and the clusters of both sides are as before, so that the
// LBAs read their old data or none, not the fresh clusters' leftovers of another address.
TEST_F(ClusterRange, AWriteWhoseDataWasNotWrittenKeepsItsOldMapping) {
    ClusterRun const run = oneRun(4);
    ClusterRun const stray = oneRun(1);
    std::vector<CATEntry> const before = {
        entry(run.zoneNumber, run.startCluster, 7), entry(stray.zoneNumber, stray.startCluster, 7),
        entry(0, 0, 0, 0, 0), entry(run.zoneNumber, run.startCluster + 3, 7)};
    ASSERT_EQ(free({run.zoneNumber, run.startCluster + 1, 2}), StatusCode::Success);
    put(0, before);
    unsigned long const allocatedBefore = cm->AllocatedClusters();

    auto e = element({0, 16});
    ASSERT_EQ(populate(*e, nullptr, false), StatusCode::Success);
    std::vector<ClusterRun> const runs(e->runs.begin(), e->runs.begin() + e->runCount);
    ASSERT_EQ(total(runs), 4u);
    std::vector<CATEntry> const after = get(0, 4);
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(std::memcmp(&after[i], &before[i], sizeof(CATEntry)), 0) << "entry " << i;
    }
    EXPECT_EQ(cm->AllocatedClusters(), allocatedBefore);
    EXPECT_TRUE(allocated(run.zoneNumber, run.startCluster));
    EXPECT_TRUE(allocated(stray.zoneNumber, stray.startCluster));
    EXPECT_TRUE(allocated(run.zoneNumber, run.startCluster + 3));
    RunCursorCheck cursor{runs};
    for (int i = 0; i < 4; ++i) {
        ClusterRun const fresh = cursor.next();
        EXPECT_FALSE(allocated(fresh.zoneNumber, fresh.startCluster)) << "fresh cluster " << i;
    }

    // One-at-a-time: the allocated entries are kept, the unallocated third gets a cluster.
    std::vector<ClusterRun> checked;
    unsigned long given = 0;
    ASSERT_EQ(check(0, 32, checked, given, nullptr, false), StatusCode::Success);
    ASSERT_EQ(given, 1u);
    std::vector<CATEntry> const checkedAfter = get(0, 4);
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(std::memcmp(&checkedAfter[i], &before[i], sizeof(CATEntry)), 0) << "entry " << i;
    }
    EXPECT_EQ(cm->AllocatedClusters(), allocatedBefore);
}

// An element whose entries fail to be written part way: its caller writes no data, so the tags
// written already get back what they mapped rather than keep fresh clusters holding another
// address's leftovers, and the clusters they mapped stay theirs.
TEST_F(ClusterRange, AnElementWhoseEntriesFailPartWayKeepsItsOldMapping) {
    ClusterRun const run = oneRun(2);
    std::vector<CATEntry> const before = {entry(run.zoneNumber, run.startCluster, 7),
                                          entry(run.zoneNumber, run.startCluster + 1, 7)};
    put(0, before);
    uint64_t const far = 8 * 73 * 8;  // its entries in a CAT sector of their own, written second
    put(far, {entry(0, 0, 0, 0, 0), entry(0, 0, 0, 0, 0)});
    std::vector<CATEntry> const farBefore = get(far, 2);

    mZones.SetWriteFault(table().GetCATZone(0, 0), far / 8 / 73 - 1, 3);
    auto e = element({0, far});
    std::string printed;
    EXPECT_EQ(populate(*e, &printed), StatusCode::MediaError);
    mZones.ClearWriteFault();
    EXPECT_THAT(printed, HasSubstr("SetCATEntry failed"));
    ASSERT_GT(e->runCount, 0u) << "the element moved to fresh clusters";

    std::vector<CATEntry> const after = get(0, 2);
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(std::memcmp(&after[i], &before[i], sizeof(CATEntry)), 0) << "entry " << i;
        EXPECT_TRUE(allocated(run.zoneNumber, run.startCluster + uint32_t(i))) << "old cluster " << i;
    }
    std::vector<CATEntry> const farAfter = get(far, 2);
    EXPECT_EQ(std::memcmp(farAfter.data(), farBefore.data(), 2 * sizeof(CATEntry)), 0);
    EXPECT_FALSE(catm->mCATMLock.isLocked());
}

TEST_F(ClusterRange, TagsOutOfRangeFailAloneAndAnElementWithNoneInRangeLooksUpNothing) {
    uint64_t const beyond = catm->MaxInternalLba() - 7;  // 16 sectors end 8 past the limit
    auto e = element({0, beyond, 32});
    std::string printed;
    ASSERT_EQ(populate(*e, &printed), StatusCode::Success);
    EXPECT_EQ(e->status(0), StatusCode::Success);
    EXPECT_EQ(e->status(1), StatusCode::CATM_LBAOutOfRange);
    EXPECT_EQ(e->status(2), StatusCode::Success);
    EXPECT_EQ(e->clusters, 4u);
    std::vector<ClusterRun> runs(e->runs.begin(), e->runs.begin() + e->runCount);
    EXPECT_EQ(total(runs), 4u) << "the runs cover the two tags in range";
    EXPECT_THAT(printed, HasSubstr("LBA Out of range "));

    auto none = element({beyond, beyond});
    unsigned long const allocatedBefore = cm->AllocatedClusters();
    EXPECT_EQ(populate(*none), StatusCode::LastStatusCode);
    EXPECT_EQ(none->status(0), StatusCode::CATM_LBAOutOfRange);
    EXPECT_EQ(cm->AllocatedClusters(), allocatedBefore);
}

TEST_F(ClusterRange, AnEntryNamingZoneZeroIsNeverRewrittenInPlace) {
    put(0, {entry(0, 5)});
    std::vector<uint8_t> const zone0Before = zoneSectors(0, 5);
    auto e = element({0}, 8);
    std::string printed;
    ASSERT_EQ(populate(*e, &printed), StatusCode::Success);
    ASSERT_EQ(e->runCount, 1u);
    EXPECT_NE(e->runs[0].zoneNumber, 0u) << "a fresh host cluster";
    std::vector<CATEntry> const after = get(0, 1);
    EXPECT_EQ(after[0].GetZoneNumber(), e->runs[0].zoneNumber);
    EXPECT_EQ(after[0].GetClusterNumber(), e->runs[0].startCluster);
    EXPECT_THAT(printed, HasSubstr("Skip freeing cluster : detected bad hash "));
    EXPECT_EQ(zoneSectors(0, 5), zone0Before);

    // A single write over it: a fresh cluster too, and a reclaim clears such an entry freeing nothing.
    put(8, {entry(0, 6)});
    std::vector<ClusterRun> runs;
    unsigned long fresh = 0;
    ASSERT_EQ(check(8, 8, runs, fresh), StatusCode::Success);
    EXPECT_EQ(fresh, 1u);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(runs[0].zoneNumber, 0u);
    put(16, {entry(0, 7)});
    unsigned long const allocatedBefore = cm->AllocatedClusters();
    unsigned long unallocated = 0;
    unsigned long long lba = 16;
    EXPECT_EQ(catm->ClusterRangeReclaim(0, lba, 8, unallocated), StatusCode::Success);
    EXPECT_TRUE(get(16, 1)[0].HasNoCluster());
    EXPECT_EQ(cm->AllocatedClusters(), allocatedBefore);
}

TEST_F(ClusterRange, ACheckKeepsTheAllocatedClustersAndAllocatesOnlyTheMissingOnes) {
    ClusterRun const run = oneRun(3);
    put(0, {entry(run.zoneNumber, run.startCluster), entry(run.zoneNumber, run.startCluster + 1),
            entry(0, 0, 0, 0, 0), entry(run.zoneNumber, run.startCluster + 2, 3), entry(0, 0, 0, 0, 0)});
    unsigned long const allocatedBefore = cm->AllocatedClusters();
    std::vector<ClusterRun> runs;
    unsigned long fresh = 0;
    ASSERT_EQ(check(0, 40, runs, fresh), StatusCode::Success);
    EXPECT_EQ(fresh, 2u);
    EXPECT_EQ(cm->AllocatedClusters(), allocatedBefore + 2) << "nothing freed";
    EXPECT_EQ(total(runs), 5u);
    EXPECT_TRUE(merged(runs));
    std::vector<CATEntry> const after = get(0, 5);
    EXPECT_EQ(after[0].GetClusterNumber(), run.startCluster);
    EXPECT_EQ(after[1].GetClusterNumber(), run.startCluster + 1);
    EXPECT_EQ(after[3].GetClusterNumber(), run.startCluster + 2);
    EXPECT_EQ(after[3].GetTimestamp(), kTick) << "restamped";
    EXPECT_EQ(after[0].GetChangeTick(), 0x55) << "already stamped at this tick";
    RunCursorCheck cursor{runs};
    for (uint32_t i = 0; i < 5; ++i) {
        ClusterRun const expected = cursor.next();
        EXPECT_EQ(after[i].GetZoneNumber(), expected.zoneNumber) << i;
        EXPECT_EQ(after[i].GetClusterNumber(), expected.startCluster) << i;
    }
}

TEST_F(ClusterRange, ARangeMayEndAtTheInternalLimitAndNoFurther) {
    uint64_t const limit = catm->MaxInternalLba() + 1;
    EXPECT_EQ(limit, 0xFFFFFFF8u);
    struct Case {
        uint64_t lba;
        unsigned long sectors;
        bool accepted;
    } const cases[] = {{limit - 8, 8, true}, {limit - 8, 9, false}, {limit, 1, false}};
    for (Case const& c : cases) {
        unsigned long long lba = c.lba;
        CATEntries entries;
        unsigned long n = 0;
        IOTracker iot(IOTracker::ReadOnly);
        testing::internal::CaptureStdout();
        StatusCode const status = catm->ClusterRangeGet(0, lba, c.sectors, entries, n, iot);
        std::string const printed = testing::internal::GetCapturedStdout();
        if (status == StatusCode::Success) {
            catm->mCATMLock.assertHeld();
            EXPECT_EQ(catm->CATEntryComplete(entries, iot, false), StatusCode::Success);
        }
        EXPECT_EQ(iot.commitIfDirty(), StatusCode::Success);
        EXPECT_EQ(status == StatusCode::CATM_LBAOutOfRange, !c.accepted)
            << c.lba << "+" << c.sectors << " " << status;
        EXPECT_EQ(printed.find("LBA Out of range ") != std::string::npos, !c.accepted) << printed;
        EXPECT_FALSE(catm->mCATMLock.isLocked()) << "no lock left held";
    }
    std::vector<ClusterRun> runs;
    unsigned long fresh = 0;
    EXPECT_EQ(check(limit - 8, 9, runs, fresh), StatusCode::CATM_LBAOutOfRange);
    EXPECT_EQ(fresh, 0u);
}

// The host-data cache fills its misses through the CAT, its consistency check too: a range it still
// holds once the lookup table has gone is reported by the check, not a fatal lookup that ends the
// process.
TEST_F(ClusterRange, AHostDataRangeCheckedWithTheTableGoneIsReportedAndNothingIsLeftHeld) {
    HostLbaTracker& cache = *sm->hostLbaCacheTracker();
    std::vector<uint8_t> block(512);
    ASSERT_EQ(LuAccessor(0).ReadRaw(DataBuffer{512, block.data()}, 0), StatusCode::Success);
    ASSERT_TRUE(cache.SetHoldsRanges(0));
    kovtest::unloadCATLeavingHostData();

    unsigned long long lba = 0;
    CATEntries entries;
    unsigned long n = 0;
    IOTracker iot(IOTracker::ReadOnly);
    EXPECT_EQ(catm->ClusterRangeGet(0, lba, 8, entries, n, iot), StatusCode::DiskPackNotLoaded);
    EXPECT_EQ(iot.commitIfDirty(), StatusCode::Success);
    EXPECT_FALSE(catm->mCATMLock.isLocked());
    std::ostringstream out;
    EXPECT_NE(cache.internalConsistencyCheck(out, false), StatusCode::Success);
    EXPECT_THAT(out.str(), HasSubstr("ERROR: reading range "));
    EXPECT_FALSE(catm->mCATMLock.isLocked());
}

TEST_F(ClusterRange, AReclaimFreesInMergedRunsAndItsGuardSkipsRecentEntries) {
    struct Case {
        uint8_t read;
        uint8_t now;
        bool useGuard;
        std::vector<uint8_t> timestamps;
        std::vector<bool> skipped;
    } const cases[] = {
        {10, 12, true, {6, 5, 12, 11}, {true, false, true, true}},  // guard 7
        {10, 7, true, {6, 5, 4}, {true, false, false}},             // guard 258 mod 256 = 2
        {10, 12, false, {6, 12}, {false, false}},
    };
    uint64_t lba = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(int(c.now));
        uint32_t const n = uint32_t(c.timestamps.size());
        ClusterRun const run = oneRun(n + 1);  // one entry more, left unallocated
        std::vector<CATEntry> entries;
        for (uint32_t i = 0; i < n; ++i) {
            entries.push_back(entry(run.zoneNumber, run.startCluster + i, c.timestamps[i]));
        }
        ASSERT_EQ(free({run.zoneNumber, run.startCluster + n, 1}), StatusCode::Success);
        entries.push_back(entry(0, 0, 0, 0, 0));
        put(lba, entries);
        ScavengerTicker::GetInstance()->tick8 = c.now;
        unsigned long unallocated = 1;  // only added to
        unsigned long skipped = 0;
        unsigned long long at = lba;
        ASSERT_EQ(
            catm->ClusterRangeReclaim(0, at, (n + 1) * 8, unallocated, c.useGuard, c.read, c.now, skipped),
            StatusCode::Success);
        EXPECT_EQ(unallocated, 2u);
        std::vector<CATEntry> const after = get(lba, n);
        unsigned long expectSkipped = 0;
        for (uint32_t i = 0; i < n; ++i) {
            expectSkipped += c.skipped[i] ? 1 : 0;
            EXPECT_EQ(after[i].HasNoCluster(), !c.skipped[i]) << i;
            EXPECT_EQ(allocated(run.zoneNumber, run.startCluster + i), c.skipped[i]) << i;
            if (!c.skipped[i]) {
                EXPECT_EQ(after[i].GetState(), CATEntry::Freed);
                EXPECT_EQ(after[i].GetChangeTick(), c.now);
            }
        }
        EXPECT_EQ(skipped, expectSkipped);
        EXPECT_FALSE(catm->mCATMLock.isLocked()) << "the reclaim released the lock";
        lba += 1024;
    }
    // Nothing allocated: all counted, no entry written.
    std::vector<uint8_t> const before = catSectors(8192);
    unsigned long unallocated = 0;
    unsigned long long at = 8192;
    EXPECT_EQ(catm->ClusterRangeReclaim(0, at, 64, unallocated), StatusCode::Success);
    EXPECT_EQ(unallocated, 8u);
    EXPECT_EQ(catSectors(8192), before);
}

// A reclaim whose commit NVRAM refuses answers the failure and leaves memory as the disks are: the
// entry still maps the cluster, the counters equal the bitmaps and the cluster is not pooled, so
// the scavenger retries the range; once NVRAM works the retry frees it and allocations go on.
TEST_F(ClusterRange, AReclaimWhoseCommitIsRefusedAnswersTheFailureAndChangesNothing) {
    ClusterRun const run = oneRun(1);
    put(16, {entry(run.zoneNumber, run.startCluster)});
    quiesce();
    std::vector<uint8_t> const sector = catSectors(16);
    uint64_t const unallocated = cm->UnallocatedClusters();
    auto const pooled = [&] {
        for (unsigned b = 0; b < ClusterManager::kBuckets; ++b) {
            for (ClusterRun const& r : cm->BucketRuns(b)) {
                if (r.zoneNumber == run.zoneNumber && r.startCluster <= run.startCluster &&
                    run.startCluster < r.startCluster + r.numberOfClusters) {
                    return true;
                }
            }
        }
        return false;
    };
    unsigned long counted = 0;
    unsigned long long at = 16;
    {
        kovtest::RefusedNvram refused;
        testing::internal::CaptureStdout();
        StatusCode const status = catm->ClusterRangeReclaim(0, at, 8, counted);
        std::string const printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, StatusCode::WriteError) << printed;
        EXPECT_THAT(printed, HasSubstr("NVRAM WRITE FAILED"));
    }
    EXPECT_FALSE(catm->mCATMLock.isLocked());
    EXPECT_EQ(cm->UnallocatedClusters(), unallocated);
    EXPECT_TRUE(countersMatchBitmaps());
    EXPECT_TRUE(allocated(run.zoneNumber, run.startCluster));
    EXPECT_FALSE(pooled()) << "a cluster the disks keep allocated is never handed out";
    EXPECT_EQ(catSectors(16), sector) << "the cached CAT sector is the one on the disks";
    std::vector<CATEntry> const kept = get(16, 1);
    EXPECT_EQ(kept[0].GetZoneNumber(), run.zoneNumber);
    EXPECT_EQ(kept[0].GetClusterNumber(), run.startCluster);

    at = 16;
    ASSERT_EQ(catm->ClusterRangeReclaim(0, at, 8, counted), StatusCode::Success);
    EXPECT_TRUE(get(16, 1)[0].HasNoCluster());
    EXPECT_FALSE(allocated(run.zoneNumber, run.startCluster));
    EXPECT_EQ(cm->UnallocatedClusters(), unallocated + 1);
    EXPECT_TRUE(countersMatchBitmaps());
    for (int i = 0; i < 200; ++i) {
        std::vector<ClusterRun> runs;
        ASSERT_EQ(allocate(128, runs), StatusCode::Success) << i;
    }
    EXPECT_TRUE(countersMatchBitmaps());
}

// Each committing operation of the cluster manager and the CAT manager, its commit refused, answers
// the failure and leaves memory as the disks are: the counters, the owned zones and both zone
// bitmaps as before it, no pooled cluster allocated in its bitmap, the cached metadata equal to the
// disks', the CAT entries and the CAT's record of its zones as they were. A chunk of the CAT zeroed
// meanwhile stays zeroed on the disks (that write is no journal's), so its bit stays set and goes to
// the disks with the record's next write. After all of them a reload reads the same.
TEST_F(ClusterRange, EveryOperationWhoseCommitIsRefusedLeavesMemoryAsTheDisksAre) {
    constexpr uint64_t kSpan = 4096;        // the LBAs most cases use
    constexpr uint64_t kFarLba = 0x800000;  // in a chunk of the CAT that nothing zeroed yet
    uint64_t const beyondCatZone = uint64_t(table().GetEntriesPerCATZone()) * 8;  // CAT zone 1's first
    auto const catBytes = [&] {
        std::vector<uint8_t> bytes;
        for (uint64_t lba = 0; lba < kSpan; lba += 250 * 8) {
            std::vector<CATEntry> const entries = get(lba, 250);
            auto const* const raw = reinterpret_cast<uint8_t const*>(entries.data());
            bytes.insert(bytes.end(), raw, raw + entries.size() * sizeof(CATEntry));
        }
        return bytes;
    };
    struct Memory {
        uint64_t allocated;
        uint64_t unallocated;
        unsigned long zones;
        uint32_t zoneBits;
        uint32_t spaceBits;
        std::vector<uint8_t> cat;
        std::vector<uint8_t> record;  // the CAT zones and zeroed chunks of the LUNs
        bool operator==(Memory const&) const = default;
    };
    auto const memory = [&] {
        return Memory{
            cm->AllocatedClusters(),
            cm->UnallocatedClusters(),
            cm->GetZonesInUse(),
            cm->zoneSpaceBitmap().CountZoneBits(),
            cm->zoneSpaceBitmap().CountSpaceBits(),
            catBytes(),
            std::vector<uint8_t>(table().GetRecord(), table().GetRecord() + table().GetRecordSize())};
    };
    auto const pooledClustersAreFree = [&]() -> testing::AssertionResult {
        for (unsigned b = 0; b < ClusterManager::kBuckets; ++b) {
            for (ClusterRun const& r : cm->BucketRuns(b)) {
                for (uint32_t c : {r.startCluster, r.startCluster + r.numberOfClusters - 1}) {
                    if (allocated(r.zoneNumber, c)) {
                        return testing::AssertionFailure() << "zone " << r.zoneNumber << " cluster " << c;
                    }
                }
            }
        }
        return testing::AssertionSuccess();
    };
    auto const cachesMatchTheDisks = [&]() -> testing::AssertionResult {
        std::ostringstream zones;
        std::ostringstream regions;
        if (mZones.internalConsistencyCheck(zones, false) != StatusCode::Success) {
            return testing::AssertionFailure() << zones.str();
        }
        if (sm->regionMetaDataTracker()->internalConsistencyCheck(regions, false) != StatusCode::Success) {
            return testing::AssertionFailure() << regions.str();
        }
        return testing::AssertionSuccess();
    };
    auto const commitOf = [](IOTracker& t, StatusCode status) {
        StatusCode const committed = t.commitIfDirty();
        return status != StatusCode::Success ? status : committed;
    };
    auto const mapped = [&](uint64_t lba, uint32_t clusters) {
        ClusterRun const run = oneRun(clusters);
        std::vector<CATEntry> entries;
        for (uint32_t i = 0; i < clusters; ++i) {
            entries.push_back(entry(run.zoneNumber, run.startCluster + i));
        }
        put(lba, entries);
        return run;
    };
    // As a write-behind maps an element whose data reached its fresh clusters.
    auto const populated = [&](std::vector<uint64_t> const& lbas, uint32_t lun = 0) {
        auto e = element(lbas, 16, lun);
        catm->mCATMLock.LockExclusive();
        IOTracker t(IOTracker::ReadWrite);
        bool fresh = false;
        CATManager::ReplacedMapping replaced;
        StatusCode const status =
            catm->ClusterRangePopulate(e->unit, e->clusters, e->runs.data(), e->runCount, t, fresh, replaced);
        catm->mCATMLock.LockRelease();
        EXPECT_TRUE(fresh);
        catm->KeepFreshClusters(replaced, t);
        return commitOf(t, status);
    };
    ClusterRun held{};
    struct Case {
        char const* name;
        std::function<void()> prepare;
        std::function<StatusCode()> operation;
        bool zeroesAChunk = false;
    } const cases[] = {
        {"allocation", [] {},
         [&] {
             IOTracker t(IOTracker::ReadWrite);
             std::vector<ClusterRun> runs(40);
             unsigned long count = 0;
             return commitOf(t, cm->AllocateClusters(40, 0, count, runs.data(), t));
         }},
        {"deallocation", [&] { held = oneRun(8); },
         [&] {
             IOTracker t(IOTracker::ReadWrite);
             return commitOf(t, cm->DeallocateClusters(held, t));
         }},
        {"reclaim", [&] { mapped(64, 3); },
         [&] {
             unsigned long counted = 0;
             unsigned long long at = 64;
             return catm->ClusterRangeReclaim(0, at, 24, counted);
         }},
        {"populate into fresh clusters", [] {},
         [&] {
             return populated({1024, 1040});
         }},
        // One unmapped cluster before the mapped two: all three move.
        {"populate moving mapped clusters", [&] { mapped(2048, 2); },
         [&] {
             return populated({2040, 2048});
         }},
        {"populate into a chunk of the CAT not zeroed yet", [] {}, [&] { return populated({kFarLba}); },
         true},
        {"check allocating the missing clusters", [&] { mapped(3000, 1); },
         [&] {
             catm->mCATMLock.LockExclusive();
             IOTracker t(IOTracker::ReadWrite);
             std::vector<ClusterRun> runs(8);
             unsigned long count = 0;
             unsigned long fresh = 0;
             unsigned long long at = 2992;
             CATManager::ReplacedMapping replaced;
             StatusCode const status =
                 catm->ClusterRangeCheck(0, at, 24, runs.data(), count, fresh, t, replaced);
             catm->mCATMLock.LockRelease();
             EXPECT_EQ(fresh, 2u);
             catm->KeepFreshClusters(replaced, t);
             return commitOf(t, status);
         }},
        {"allocation that adds a zone",
         [&] {
             std::vector<ClusterRun> runs;
             while (cm->PoolClusters() > 0) {
                 ASSERT_EQ(allocate(std::min<uint32_t>(cm->PoolClusters(), 128), runs), StatusCode::Success);
             }
         },
         [&] {
             IOTracker t(IOTracker::ReadWrite);
             std::vector<ClusterRun> runs(10);
             unsigned long count = 0;
             return commitOf(t, cm->AllocateClusters(10, 0, count, runs.data(), t));
         }},
    };
    auto const refuse = [&](Case const& c) {
        SCOPED_TRACE(c.name);
        holdScans();
        c.prepare();
        Memory const before = memory();
        StatusCode status = StatusCode::Success;
        {
            kovtest::RefusedNvram refused;
            testing::internal::CaptureStdout();
            status = c.operation();
            (void)testing::internal::GetCapturedStdout();
        }
        EXPECT_EQ(status, StatusCode::WriteError);
        EXPECT_FALSE(catm->mCATMLock.isLocked());
        Memory after = memory();
        if (c.zeroesAChunk) {
            EXPECT_NE(after.record, before.record) << "the chunk zeroed on the disks stays zeroed";
            after.record = before.record;
        }
        EXPECT_TRUE(after == before);
        EXPECT_TRUE(countersMatchBitmaps());
        EXPECT_TRUE(pooledClustersAreFree());
        EXPECT_TRUE(cachesMatchTheDisks());
        quiesce();
    };
    // The last case empties the pool, which the reload would fill again: it comes after it.
    for (size_t i = 0; i + 1 < std::size(cases); ++i) {
        refuse(cases[i]);
    }
    // A CAT zone whose creation is refused: the CAT and the zone table forget it, so the reload
    // below finds the table whole.
    ASSERT_EQ(table().GetCATZone(0, 1), 0u);
    refuse(
        {"populate into a CAT zone not made yet", [] {}, [&] { return populated({beyondCatZone}); }, true});
    EXPECT_EQ(table().GetCATZone(0, 1), 0u);
    // Another LUN's first write changes other sectors of the record, and writes the owed one too.
    holdScans();
    ASSERT_EQ(populated({0}, 1), StatusCode::Success);
    quiesce();
    Memory const kept = memory();
    reload();
    // The reload's scan may add a zone to a short pool: the free clusters are not compared.
    Memory const read = memory();
    EXPECT_EQ(read.allocated, kept.allocated);
    EXPECT_TRUE(read.cat == kept.cat) << "a reload reads the CAT memory held";
    EXPECT_TRUE(read.record == kept.record) << "a reload reads the CAT zones and zeroed chunks memory held";
    EXPECT_TRUE(countersMatchBitmaps());

    refuse(cases[std::size(cases) - 1]);
}

// A compactor's move whose CAT commit NVRAM refuses (its clusters' commit went through) answers the
// failure and keeps its record outstanding, as the disks have it: the entry still maps the old
// cluster and the new one stays allocated. Once NVRAM works, the next move gives the recorded
// cluster back before it takes its own, and moves.
TEST_F(ClusterRange, ACompactorMoveWhoseCommitIsRefusedKeepsItsRecordOutstandingUntilItsClustersGoBack) {
    DataCompactor* const dc = DataCompactor::GetInstance();
    dc->PauseCompactor();
    holdScans();
    auto const move = [&](uint64_t lba) {
        IOTracker window(IOTracker::ReadWrite);
        CATEntries held;
        EXPECT_EQ(table().GetCATEntry(held, 0, lba, 1, window), StatusCode::Success);
        testing::internal::CaptureStdout();
        StatusCode const status = dc->RelocateContigClusters(held, 0, 1, 0, lba, 0, window);
        (void)testing::internal::GetCapturedStdout();
        return status;
    };
    for (uint64_t lba : {64, 128, 192}) {
        ClusterRun const run = oneRun(1);
        put(lba, {entry(run.zoneNumber, run.startCluster)});
    }
    // A first move, its NVRAM stores recorded. Each commit ends with its set's mark stored over the
    // start of the header stored just before (both twice): the stores up to the first such mark are
    // the new clusters' commit, the CAT commit's come after them.
    J2Manager::GetInstance()->forceFlush(false);
    ASSERT_EQ(nvramFaultSet("record"), OK);
    ASSERT_EQ(move(64), StatusCode::Success);
    std::vector<NvramStoreRecord> const stores = nvramRecordedStores();
    ASSERT_EQ(nvramFaultSet(""), OK);
    EXPECT_FALSE(dc->Record().outstanding);
    size_t allocationStores = 0;
    for (size_t i = 2; i < stores.size() && allocationStores == 0; ++i) {
        NvramStoreRecord const& header = stores[i - 2];
        if (stores[i].region == header.region && stores[i].offset == header.offset &&
            stores[i].bytes.size() < header.bytes.size()) {
            allocationStores = i + 2;
        }
    }
    ASSERT_GT(allocationStores, 0u);
    ASSERT_LT(allocationStores, stores.size()) << "the CAT commit stores after the clusters' one";

    CATEntry const old = get(128, 1)[0];
    uint64_t const moved = dc->ClustersMoved();
    J2Manager::GetInstance()->forceFlush(false);
    ASSERT_EQ(nvramFaultSet("fail " + std::to_string(allocationStores + 1)), OK);
    EXPECT_EQ(move(128), StatusCode::WriteError);
    ASSERT_EQ(nvramFaultSet(""), OK);
    EXPECT_EQ(dc->ClustersMoved(), moved);
    ASSERT_TRUE(dc->Record().outstanding) << "the disks keep the record outstanding";
    ASSERT_EQ(dc->Record().runCount, 1u);
    ClusterRun const recorded = dc->Record().runs[0];
    EXPECT_TRUE(allocated(recorded.zoneNumber, recorded.startCluster));
    CATEntry const kept = get(128, 1)[0];
    EXPECT_EQ(kept.GetZoneNumber(), old.GetZoneNumber());
    EXPECT_EQ(kept.GetClusterNumber(), old.GetClusterNumber());
    EXPECT_TRUE(allocated(old.GetZoneNumber(), old.GetClusterNumber()));

    ASSERT_EQ(move(192), StatusCode::Success);
    EXPECT_EQ(dc->ClustersMoved(), moved + 1);
    EXPECT_FALSE(dc->Record().outstanding);
    // The recorded cluster went back, and the move may have taken it again.
    CATEntry const now = get(192, 1)[0];
    bool const retaken =
        now.GetZoneNumber() == recorded.zoneNumber && now.GetClusterNumber() == recorded.startCluster;
    EXPECT_TRUE(retaken || !allocated(recorded.zoneNumber, recorded.startCluster));
    EXPECT_TRUE(countersMatchBitmaps());
    uint64_t const inUse = cm->AllocatedClusters();
    reload();
    EXPECT_FALSE(dc->Record().outstanding);
    EXPECT_EQ(cm->AllocatedClusters(), inUse) << "the disks hold no cluster memory did not";
    quiesce();
    dc->ResumeCompactor();
}

TEST_F(ClusterRange, AnArmedInjectionPointAnswersAtOnceAndChangesNothing) {
    put(0, {entry(0, 0, 0, 0, 0)});
    run("apiError catm enable ClusterRangeAllocate.OOR");
    auto e = element({0}, 8);
    unsigned long const allocatedBefore = cm->AllocatedClusters();
    std::string printed;
    EXPECT_EQ(populate(*e, &printed), StatusCode::CATM_LBAOutOfRange);
    EXPECT_THAT(printed,
                HasSubstr("Injecting API Error: ClusterRangeAllocate.OOR ClusterRangeAllocate returns LBA "
                          "out-of-range with StatusCode StatusCode::CATM_LBAOutOfRange"));
    EXPECT_TRUE(get(0, 1)[0].HasNoCluster());
    EXPECT_EQ(cm->AllocatedClusters(), allocatedBefore);
    run("apiError catm disable ClusterRangeAllocate.OOR");
    EXPECT_EQ(populate(*e), StatusCode::Success);
}

TEST_F(ClusterRange, RandomWritesChecksAndReclaimsLeaveACatThatChecksCleanAfterAReload) {
    constexpr uint32_t kClusters = 2000;
    std::mt19937 random(36);
    auto const pick = [&](uint32_t low, uint32_t high) {
        return std::uniform_int_distribution<uint32_t>(low, high)(random);
    };
    for (int op = 0; op < 400; ++op) {
        uint32_t const first = pick(0, kClusters - 24);
        switch (pick(0, 2)) {
            case 0: {  // an element of up to three adjoining tags
                std::vector<uint64_t> lbas;
                uint32_t at = first;
                uint32_t const length = pick(1, 4);
                for (uint32_t tag = pick(1, 3); tag > 0; --tag) {
                    lbas.push_back(uint64_t{at} * 8);
                    at += length;
                }
                auto e = element(lbas, length * 8);
                ASSERT_EQ(populate(*e), StatusCode::Success) << op;
                break;
            }
            case 1: {  // a single write, not aligned to clusters
                std::vector<ClusterRun> runs;
                unsigned long fresh = 0;
                ASSERT_EQ(check(uint64_t{first} * 8 + pick(0, 7), pick(1, 64), runs, fresh),
                          StatusCode::Success)
                    << op;
                break;
            }
            default: {
                unsigned long unallocated = 0;
                unsigned long long lba = uint64_t{first} * 8;
                ASSERT_EQ(catm->ClusterRangeReclaim(0, lba, pick(1, 16) * 8, unallocated),
                          StatusCode::Success)
                    << op;
            }
        }
    }
    reload();  // the unload's internal checks (the CAT's among them) must pass, or it is fatal
    ASSERT_TRUE(table().IsLoaded());
    std::ostringstream internal;
    std::ostringstream external;
    EXPECT_EQ(catm->internalConsistencyCheck(internal), StatusCode::Success) << internal.str();
    EXPECT_EQ(catm->externalConsistencyCheck(external), StatusCode::Success) << external.str();
    EXPECT_THAT(internal.str() + external.str(), Not(testing::ContainsRegex("[Ww]arn")));
    unsigned long used = 0;
    for (uint32_t first = 0; first < kClusters; first += 250) {
        for (CATEntry const& e : get(uint64_t{first} * 8, 250)) {
            used += e.HasNoCluster() ? 0 : 1;
        }
    }
    EXPECT_EQ(used, cm->AllocatedClusters()) << "every allocated cluster is mapped once";
}

TEST(CATMReclaimRangeContext, AReclaimInFlightIsShownInTheDiagnostics) {
    CATMReclaimRangeContext context(3, 0x1000, 64, 0x2A);
    std::ostringstream out;
    context.DisplayContext(out);
    EXPECT_EQ(
        out.str(),
        "CATManager::ReclaimRange() context\nLUN = 3, LBA = 0x0000000000001000, num sectors = 64, tick8 = "
        "0x0000002a\n\n");
}

}  // namespace
