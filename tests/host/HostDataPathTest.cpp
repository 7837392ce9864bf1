// Host blocks read and written through the host-data cache and the CAT on a loaded pack: unmapped
// clusters read as zeros without I/O, a miss reads each run of adjoining clusters once, writes cover
// whole clusters, post-write units lock whole clusters and wait for each other, a refused tag keeps
// its status, and the long-write lines and samples.
#include <gmock/gmock.h>

#include <atomic>
#include <sstream>
#include <string>

#include "platform/Tasks.h"
#include "support/ClusterScans.h"
#include "support/Helpers.h"
#include "support/HostDataFixture.h"
#include "util/DataStore.h"
#include "zone/ZoneManager.h"

using testing::HasSubstr;
using testing::Not;

namespace {

class HostDataPath : public hostdata::HostDataTest {
  protected:
    // A unit of one stream per range, each with a request of its own whose status is Success.
    struct Unit {
        explicit Unit(std::vector<std::pair<uint64_t, uint32_t>> const& ranges) {
            element.numEntries = uint32_t(ranges.size());
            element.setIot = &iot;
            for (size_t i = 0; i < ranges.size(); ++i) {
                heads[i].mStatus = StatusCode::Success;
                element.entries[i] = {0, ranges[i].first, ranges[i].second, nullptr, &heads[i], &iot};
                element.totalLength += ranges[i].second;
            }
        }
        IOTracker iot{IOTracker::ReadWrite};
        ClientRequest heads[PostWriteElem::kMaxEntries];
        PostWriteElem element;
    };

    // Stages the bytes at lba as the write journal does: entered into the cache.
    void stage(uint64_t lba, std::vector<uint8_t> const& bytes) {
        IOTracker iot(IOTracker::ReadOnly);
        DataStore* const store = new DataStore(static_cast<unsigned long>(bytes.size()));
        DataWindow window(*store, 0, bytes.size());
        DataBuffer source{uint32_t(bytes.size()), const_cast<uint8_t*>(bytes.data())};
        EXPECT_EQ(window.Write(source), StatusCode::Success);
        window.clear();
        ASSERT_EQ(cache->AddRange(0, lba, uint32_t(bytes.size() / 512), *store, iot), StatusCode::Success);
    }
};

TEST_F(HostDataPath, UnmappedClustersReadAsZerosWithoutDiskReads) {
    ASSERT_EQ(write(0, 0, pattern(4096, 1)), StatusCode::Success);  // LUN 0's CAT is in use
    setEntries(0, 1600, {entryOf(0, 5)});
    dropCache();
    makeCache();
    for (uint64_t lba : {800ull, 1600ull, 1ull << 20}) {
        clearReads();
        StatusCode status;
        std::vector<uint8_t> const bytes = read(0, lba, 8, &status);
        ASSERT_EQ(status, StatusCode::Success) << lba;
        EXPECT_EQ(bytes, std::vector<uint8_t>(4096, 0)) << lba;
        EXPECT_EQ(reads(), 0u) << "no disk read for LBA " << lba;
    }
    EXPECT_TRUE(entries(0, 800, 1)[0].HasNoCluster()) << "a read changes no CAT entry";
}

TEST_F(HostDataPath, EntriesNamingNoRealClusterFailTheReadWithTheZoneManagersStatus) {
    ASSERT_EQ(write(0, 0, pattern(4096, 1)), StatusCode::Success);
    CATEntry const real = entries(0, 0, 1)[0];
    ASSERT_FALSE(real.HasNoCluster());
    uint32_t const zones = uint32_t(ZoneManager::GetInstance()->Table().EntriesCreated());
    struct Case {
        char const* what;
        CATEntry entry;
    } const cases[] = {
        {"a zone outside the table", entryOf(zones + 5, 0)},
        {"a cluster past its zone", entryOf(real.GetZoneNumber(), uint32_t(cm->ClustersPerZone()))},
    };
    for (Case const& c : cases) {
        setEntries(0, 2400, {c.entry});
        dropCache();
        makeCache();
        StatusCode status;
        EXPECT_TRUE(read(0, 2400, 8, &status).empty()) << c.what;
        EXPECT_NE(status, StatusCode::Success) << c.what;
    }
}

TEST_F(HostDataPath, AMissReadsEachRunOfAdjoiningClustersOnce) {
    std::vector<uint8_t> const data = pattern(8192, 3);
    ASSERT_EQ(write(0, 64, data), StatusCode::Success);
    std::vector<CATEntry> const two = entries(0, 64, 2);
    ASSERT_TRUE(two[0].IsContiguous(two[1])) << "a fresh pair of clusters lies in one run";
    ASSERT_EQ(write(0, 256, pattern(4096, 4)), StatusCode::Success);

    auto readsOf = [&](uint64_t lba, uint32_t count, std::vector<uint8_t>* bytes = nullptr) {
        dropCache();
        makeCache();
        clearReads();
        std::vector<uint8_t> const got = read(0, lba, count);
        if (bytes != nullptr) {
            *bytes = got;
        }
        return reads();
    };
    uint64_t const oneCluster = readsOf(256, 8);
    ASSERT_GT(oneCluster, 0u);
    std::vector<uint8_t> got;
    EXPECT_EQ(readsOf(64, 16, &got), oneCluster) << "two adjoining clusters: one zone read";
    EXPECT_EQ(got, data);
    setEntries(0, 64, {two[1], two[0]});  // the same clusters, no longer in LBA order
    EXPECT_EQ(readsOf(64, 16), 2 * oneCluster);
}

TEST_F(HostDataPath, ASectorOfAUnitIsWrittenAsItsWholeClusterReadOnce) {
    std::vector<uint8_t> cluster = pattern(4096, 5);
    ASSERT_EQ(write(0, 8, cluster), StatusCode::Success);
    dropCache();
    makeCache();
    std::vector<uint8_t> const sector = pattern(512, 99);
    stage(9, sector);
    Unit unit({{9, 1}});
    clearReads();
    ASSERT_EQ(cache->LockRangeMultiple(unit.element, 3), StatusCode::Success);
    CacheTrackerObject* const cto = unit.element.entries[0].cto;
    ASSERT_NE(cto, nullptr);
    EXPECT_EQ(cto->mRangeBase, 8u);
    EXPECT_EQ(cto->mLen, 8u);
    ASSERT_EQ(catm->WriteData(unit.element), StatusCode::Success);
    EXPECT_EQ(unit.heads[0].mStatus, StatusCode::Success);
    EXPECT_EQ(unit.element.entries[0].cto, nullptr) << "the unit's ranges are released";
    uint64_t const readsOfTheRest = reads();
    (void)unit.iot.commit();  // journals nothing here: the commit only releases the locks

    std::memcpy(cluster.data() + 512, sector.data(), 512);
    dropCache();
    makeCache();
    clearReads();
    EXPECT_EQ(read(0, 8, 8), cluster) << "the whole cluster is on the disks";
    EXPECT_EQ(readsOfTheRest, reads()) << "the rest of the cluster was read once";
}

TEST_F(HostDataPath, ASingleWriteWidensToClustersAndRestoresTheRequest) {
    std::vector<uint8_t> const before = pattern(16 * 512, 6);
    ASSERT_EQ(write(0, 8, before), StatusCode::Success);
    std::vector<uint8_t> const three = pattern(3 * 512, 7);
    std::pair<uint64_t, uint32_t> shown;
    ASSERT_EQ(write(0, 13, three, &shown), StatusCode::Success);
    EXPECT_EQ(shown, (std::pair<uint64_t, uint32_t>{13, 3}));
    // What stays cached around it is the disks' data: the clusters' reads were wider than the
    // ranges that keep them.
    std::ostringstream check;
    EXPECT_EQ(cache->internalConsistencyCheck(check, true), StatusCode::Success) << check.str();
    // The written blocks left the cache: reading them goes to the disks.
    clearReads();
    std::vector<uint8_t> expected = before;
    std::memcpy(expected.data() + 5 * 512, three.data(), three.size());
    EXPECT_EQ(read(0, 13, 3), std::vector<uint8_t>(expected.begin() + 5 * 512, expected.begin() + 8 * 512));
    EXPECT_GT(reads(), 0u);
    dropCache();
    makeCache();
    EXPECT_EQ(read(0, 8, 16), expected);
    std::vector<CATEntry> const two = entries(0, 8, 2);
    EXPECT_FALSE(two[0].HasNoCluster());
    EXPECT_FALSE(two[1].HasNoCluster());
}

TEST_F(HostDataPath, RangesAreCheckedAgainstTheLunCountAndThePacksEnd) {
    struct Case {
        uint32_t lun;
        uint64_t lba;
        uint32_t count;
        StatusCode expected;
    } const cases[] = {
        {0, 0xFFFFFFF0, 8, StatusCode::Success},
        {0, 0xFFFFFFF0, 9, StatusCode::CACHE_InvalidRange},
        {0, 0xFFFFFFF9, 1, StatusCode::CACHE_InvalidRange},
        {15, 0, 8, StatusCode::Success},
        {16, 0, 8, StatusCode::CACHE_InvalidSet},
    };
    ASSERT_EQ(SystemDrivePackInfo.mMaxLBA, kDemoMaxLba);
    for (Case const& c : cases) {
        EXPECT_EQ(cache->IsSetAndRangeValid(c.lun, c.lba, c.count), c.expected)
            << c.lun << " " << std::hex << c.lba << " " << c.count;
    }
}

TEST_F(HostDataPath, AUnitSharingAClusterWaitsAndRestartsFromItsFirstEntry) {
    Unit first({{4, 2}});
    ASSERT_EQ(cache->LockRangeMultiple(first.element, 3), StatusCode::Success);
    Unit second({{64, 8}, {0, 1}});
    std::atomic<bool> locked{false};
    kovtest::spawnTask("tUnit2", [&] {
        EXPECT_EQ(cache->LockRangeMultiple(second.element, 3), StatusCode::Success);
        locked = true;
    });
    taskDelay(20);
    EXPECT_FALSE(locked);
    // While it waits, the second unit holds nothing: its first entry's cluster is free.
    {
        IOTracker other(IOTracker::ReadOnly);
        CacheTrackerObject* cto = nullptr;
        ASSERT_EQ(cache->LockRange(0, 64, 8, cto, other, 0), StatusCode::Success);
        cache->UnlockRange(*cto);
        EXPECT_EQ(other.commit(), StatusCode::Success);
    }
    cache->UnlockRange(*first.element.entries[0].cto);
    (void)first.iot.commit();  // journals nothing here: the commit only releases the locks
    ASSERT_TRUE(kovtest::eventually([&] { return locked.load(); }));
    ASSERT_NE(second.element.entries[1].cto, nullptr);
    EXPECT_EQ(second.element.entries[1].cto->mRangeBase, 0u);
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_NE(second.element.entries[i].cto, nullptr);
        cache->UnlockRange(*second.element.entries[i].cto);
    }
    (void)second.iot.commit();  // journals nothing here: the commit only releases the locks
}

TEST_F(HostDataPath, ARefusedTagKeepsItsStatusAndTheOthersTakeTheUnits) {
    std::vector<uint8_t> const a = pattern(4096, 8);
    std::vector<uint8_t> const b = pattern(4096, 9);
    stage(0, a);
    stage(16, b);
    Unit unit({{0, 8}, {8, 8}, {16, 8}});
    ASSERT_EQ(cache->LockRangeMultiple(unit.element, 3), StatusCode::Success);
    // The middle tag's range as the CAT sees it lies past the LUN's end.
    unit.element.entries[1].lba = catm->MaxInternalLba() - 2;
    EXPECT_EQ(catm->WriteData(unit.element), StatusCode::Success);
    EXPECT_EQ(unit.heads[0].mStatus, StatusCode::Success);
    EXPECT_EQ(unit.heads[1].mStatus, StatusCode::CATM_LBAOutOfRange);
    EXPECT_EQ(unit.heads[2].mStatus, StatusCode::Success);
    (void)unit.iot.commit();  // journals nothing here: the commit only releases the locks
    dropCache();
    makeCache();
    EXPECT_EQ(read(0, 0, 8), a);
    EXPECT_EQ(read(0, 16, 8), b) << "the data of the tags that stand, laid one after another";
    EXPECT_TRUE(entries(0, 8, 1)[0].HasNoCluster());
}

TEST_F(HostDataPath, AWriteHeldFiveSecondsIsLongAsAUnitOnly) {
    auto slowWrite = [] {
        SataFault fault;
        fault.delayMs = 2500;  // the zone's two copies are written one after the other
        fault.remaining = 1;
        fault.commands = {kSataCmdWriteSg};
        for (int slot = 0; slot < 4; ++slot) {
            ASSERT_TRUE(sataFaultInject(slot, fault));
        }
    };
    // The timed writes must find their clusters and CAT zone made: a zone made for one of them
    // would take the delays itself, or those of the other two disks as well. A first write makes
    // them; then the pool is refilled.
    ASSERT_EQ(write(0, 0, pattern(4096, 9)), StatusCode::Success);
    ASSERT_TRUE(kovtest::settleClusterScans());
    uint32_t const samples = catm->WriteDataPerf().mSamples;
    slowWrite();
    stage(0, pattern(4096, 10));
    Unit unit({{0, 8}});
    ASSERT_EQ(cache->LockRangeMultiple(unit.element, 3), StatusCode::Success);
    testing::internal::CaptureStdout();
    EXPECT_EQ(catm->WriteData(unit.element), StatusCode::Success);
    std::string const asUnit = testing::internal::GetCapturedStdout();
    (void)unit.iot.commit();  // journals nothing here: the commit only releases the locks
    // The cluster manager may be making a zone meanwhile, its console line running through this one,
    // and its writes may take one of the injected delays.
    EXPECT_TRUE(kovtest::printedThrough(asUnit, "Long CATM write detected (PWE request), duration = "))
        << asUnit;
    EXPECT_EQ(catm->WriteDataPerf().mSamples, samples + 1);

    ASSERT_TRUE(kovtest::settleClusterScans());
    slowWrite();
    uint64_t const totalBefore = catm->WriteDataPerf().mTotal;
    testing::internal::CaptureStdout();
    EXPECT_EQ(write(0, 0, pattern(4096, 11)), StatusCode::Success);
    std::string const single = testing::internal::GetCapturedStdout();
    EXPECT_EQ(catm->WriteDataPerf().mSamples, samples + 2);
    // The same hold is below a single write's bound; a machine loaded far enough can still take
    // the write past it, and then the write is long.
    uint64_t const took = catm->WriteDataPerf().mTotal - totalBefore;
    if (took < CATManager::kLongSingleWriteUs) {
        EXPECT_THAT(single, Not(HasSubstr("Long CATM write detected"))) << took << " us";
    } else {
        EXPECT_THAT(single, HasSubstr("Long CATM write detected (Single request)")) << took << " us";
    }
    for (int slot = 0; slot < 4; ++slot) {
        sataFaultClear(slot);
    }
}

}  // namespace
