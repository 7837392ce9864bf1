// The CAT's checks against the cluster manager, on the loaded pack: entries that name no allocated
// cluster or carry a bad state are reported, more than 100 of them stop the external walk, and the
// internal check compares the clean cached CAT ranges with the disk without waiting for held ones.
#include <gmock/gmock.h>

#include <sstream>

#include "cat/CATManager.h"
#include "support/CATByHand.h"
#include "support/ClusterManagerFixture.h"
#include "util/DataStore.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneMetaDataTracker.h"

using testing::HasSubstr;

namespace {

class CatCheck : public cmtest::ClusterManagerTest {
  protected:
    // The pack load loads the table.
    void SetUp() override {
        ClusterManagerTest::SetUp();
        ASSERT_TRUE(table().IsLoaded());
    }
    // Unloaded first: the pack's unload checks a table the tests damaged on purpose.
    void TearDown() override {
        kovtest::unloadCATByHand();
        ClusterManagerTest::TearDown();
    }
    CATLookupTable& table() { return *CATManager::GetInstance()->GetCATLookupTable(); }

    // The first CAT zone of LUN 0 with its first chunk zeroed.
    uint32_t catZone() {
        std::ostringstream out;
        table().ClearRange(0, 0, 8, out);
        uint32_t const zone = table().GetCATZone(0, 0);
        EXPECT_NE(zone, 0u) << out.str();
        return zone;
    }
    // Writes the entries from the first slot of the zone's first sectors on.
    void writeEntries(uint32_t zone, std::vector<CATEntry> const& entries) {
        uint32_t const sectors = uint32_t(entries.size() + 72) / 73;
        std::vector<uint8_t> bytes(sectors * 512);
        for (size_t i = 0; i < entries.size(); ++i) {
            std::memcpy(&bytes[(i / 73) * 512 + (i % 73) * 7], entries[i].bytes, 7);
        }
        IOTracker iot(IOTracker::ReadWrite);
        ASSERT_EQ(sm->metaDataTracker()->WriteThroughCache(bytes.data(), sectors, zone, 0, iot),
                  StatusCode::Success);
        (void)iot.commit();  // journals nothing here: the commit only releases the locks
    }
    // The entry in the first slot of the zone's sector 0 on disk, written behind the cache, which
    // then reads it afresh: cached and clean.
    void placeOnDisk(uint32_t zone, CATEntry const& written) {
        std::vector<uint8_t> bytes(512);
        std::memcpy(bytes.data(), written.bytes, sizeof written.bytes);
        IOTracker iot(IOTracker::ReadWrite);
        ASSERT_EQ(sm->metaDataTracker()->InvalidateRange(zone, 0, 1, iot), StatusCode::Success);
        DataStore store(bytes.data(), bytes.size());
        DataWindow window(store, 0, bytes.size());
        ASSERT_EQ(ZoneManager::GetInstance()->WriteData(zone, 0, window, iot), StatusCode::Success);
        ASSERT_EQ(sm->metaDataTracker()->ReadThroughCache(bytes.data(), 1, zone, 0, iot),
                  StatusCode::Success);
        EXPECT_EQ(iot.commitIfDirty(), StatusCode::Success);
    }
    static CATEntry entry(uint32_t zone, uint32_t cluster, uint8_t state) {
        CATEntry e{};
        e.SetZoneNumber(zone);
        e.SetClusterNumber(cluster);
        e.SetState(state);
        return e;
    }
    std::string check(StatusCode expected) {
        std::ostringstream out;
        EXPECT_EQ(table().externalConsistencyCheck(out), expected) << out.str();
        return out.str();
    }
    // The internal check as the debug tools run it: through the manager, under its lock.
    std::string internal(StatusCode expected) {
        std::ostringstream out;
        EXPECT_EQ(CATManager::GetInstance()->internalConsistencyCheck(out), expected) << out.str();
        return out.str();
    }
};

TEST_F(CatCheck, AnUnloadedTableAnswersNotLoadedAndWritesNothing) {
    CATLookupTable unloaded;
    std::ostringstream out;
    EXPECT_EQ(unloaded.externalConsistencyCheck(out), StatusCode::DiskPackNotLoaded);
    EXPECT_EQ(unloaded.internalConsistencyCheck(out), StatusCode::DiskPackNotLoaded);
    EXPECT_EQ(out.str(), "");
}

TEST_F(CatCheck, AFreshPackHasNoAllocatedEntriesOrClusters) {
    EXPECT_EQ(check(StatusCode::Success),
              "Allocated entries in CLT: 0 errored CLT entries: 0\nAllocated clusters in CM: 0\n");
    EXPECT_EQ(internal(StatusCode::Success), "");
}

TEST_F(CatCheck, DamagedEntriesAreReportedWithTheirFirstError) {
    uint32_t const zone = catZone();
    std::vector<ClusterRun> runs;
    ASSERT_EQ(allocate(1, runs), StatusCode::Success);
    struct Case {
        CATEntry written;
        StatusCode expected;
        char const* line;
        char const* internalLine;
    } const cases[] = {
        {entry(runs[0].zoneNumber, runs[0].startCluster, CATEntry::Reused), StatusCode::CLT_BadHash,
         " CLT entry bad hash value (CLT entry for LBA = 0 zoneNumber = ",
         " CLT entry bad hash value (index = 0 hash = 2)\n"},
        {entry(0, 5, 0), StatusCode::CLT_InvalidRecord,
         " Unallocated CLT entry with invalid cluster number (CLT entry for LBA = 0 zoneNumber = 0 "
         "clusterNumber = "
         "5)\n",
         " Unallocated CLT entry with invalid cluster number (index = 0 zoneNumber = 0 clusterNumber = "
         "0x00000005)\n"},
        {entry(runs[0].zoneNumber, runs[0].startCluster + 1, CATEntry::Allocated),
         StatusCode::CLT_InvalidRecord,
         " CLT entry using cluster not allocated by CM (CLT entry for LBA = 0 zoneNumber = ",
         " CLT entry with unallocated cluster (index = 0 zoneNumber = "},
    };
    for (Case const& c : cases) {
        writeEntries(zone, {c.written});
        std::string const text = check(c.expected);
        EXPECT_THAT(text, HasSubstr(c.line));
        EXPECT_THAT(text, HasSubstr(" errored CLT entries: 1\n"));
        EXPECT_THAT(text, HasSubstr(" COMPLETE\n"));
        placeOnDisk(zone, c.written);
        std::string const inner = internal(c.expected);
        EXPECT_THAT(inner, testing::StartsWith("LUN#0 CLT#0 checking zone " + std::to_string(zone)));
        EXPECT_THAT(inner, HasSubstr(c.internalLine));
        EXPECT_THAT(inner, testing::EndsWith(" COMPLETE\n"));
    }
    writeEntries(zone, {entry(runs[0].zoneNumber, runs[0].startCluster, CATEntry::Allocated)});
    std::string const sound = check(StatusCode::Success);
    EXPECT_THAT(
        sound,
        HasSubstr("Allocated entries in CLT: 1 errored CLT entries: 0\nAllocated clusters in CM: 1\n"));
    EXPECT_THAT(sound, testing::Not(HasSubstr("WARNING")));
}

TEST_F(CatCheck, MoreThanAHundredDamagedEntriesStopTheWalkAfterTheirSector) {
    uint32_t const zone = catZone();
    std::vector<ClusterRun> runs;
    ASSERT_EQ(allocate(150, runs), StatusCode::Success);
    std::vector<CATEntry> entries;
    for (ClusterRun const& run : runs) {
        for (uint32_t c = 0; c < run.numberOfClusters; ++c) {
            entries.push_back(entry(run.zoneNumber, run.startCluster + c, CATEntry::Freed));
        }
    }
    writeEntries(zone, entries);
    std::string const text = check(StatusCode::CLT_BadHash);
    EXPECT_THAT(text, testing::EndsWith(" Aborted - error count exceeds 100\n"));
    EXPECT_EQ(zonezero::count(text, " CLT entry bad hash value"), 146u) << "two sectors of 73";
}

TEST_F(CatCheck, ACleanCachedRangeThatDiffersFromTheDiskFailsOnlyTheInternalCheck) {
    uint32_t const zone = catZone();
    {
        // Cached clean, as the disk has it; then the disk's copy changes behind the cache's back.
        std::vector<uint8_t> bytes(512);
        IOTracker reader(IOTracker::ReadOnly);
        ASSERT_EQ(sm->metaDataTracker()->ReadThroughCache(bytes.data(), 1, zone, 0, reader),
                  StatusCode::Success);
        EXPECT_EQ(reader.commitIfDirty(), StatusCode::Success);
        CATEntry const damaged = entry(0, 5, 0);
        std::memcpy(bytes.data(), damaged.bytes, sizeof damaged.bytes);
        DataStore store(bytes.data(), bytes.size());
        DataWindow window(store, 0, bytes.size());
        IOTracker iot(IOTracker::ReadWrite);
        ASSERT_EQ(ZoneManager::GetInstance()->WriteData(zone, 0, window, iot), StatusCode::Success);
        EXPECT_EQ(iot.commitIfDirty(), StatusCode::Success);
    }
    std::string const text = internal(StatusCode::CLT_CachedDataNotConsistent);
    EXPECT_THAT(text, HasSubstr(" ERROR CAT entries on disk != cache (zone,rangestart,offset,size)=(" +
                                std::to_string(zone) +
                                ",0x00000000,0,512) ERROR: cache != disk\nDISK COPY\nCACHE COPY\n"));
    EXPECT_THAT(text,
                HasSubstr(" Unallocated CLT entry with invalid cluster number (index = 0 zoneNumber = 0 "
                          "clusterNumber = 0x00000005)\n"))
        << "the disk's copy is the one tested";
    EXPECT_THAT(check(StatusCode::Success),
                HasSubstr("Allocated entries in CLT: 0 errored CLT entries: 0\n"));
}

TEST_F(CatCheck, TheInternalCheckEndsAZoneAtARangeAnotherTransactionHolds) {
    uint32_t const zone = catZone();
    IOTracker holder(IOTracker::ReadOnly);
    CacheTrackerObject* cto = nullptr;
    ASSERT_EQ(sm->metaDataTracker()->LockAndLookupRange(zone, 0, 1, cto, holder, 0), StatusCode::Success);
    // Waiting for the range would hang this very task.
    EXPECT_EQ(internal(StatusCode::Success),
              "LUN#0 CLT#0 checking zone " + std::to_string(zone) + " COMPLETE\n");
    sm->metaDataTracker()->UnlockRange(*cto);
    EXPECT_EQ(holder.commitIfDirty(), StatusCode::Success);
}

}  // namespace
