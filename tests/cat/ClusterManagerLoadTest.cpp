// The cluster manager's record in zone 0, its load and its first scan.
#include <gmock/gmock.h>

#include <cstring>

#include "support/ClusterManagerFixture.h"
#include "zone/Zone0InfoTable.h"

using testing::HasSubstr;

namespace {

using cmtest::ClusterManagerTest;

TEST_F(ClusterManagerTest, ANewPackGetsItsRecordAndTheFirstScanAddsOneZone) {
    Zone0UserInfo const* const entry = Zone0InfoTable::GetInstance()->GetEntry(1);
    EXPECT_EQ(std::string(entry->userSignature, 8), "MretsulC");
    EXPECT_EQ(uint32_t(entry->version), 1u);
    // The size follows from the layout: 0xC000 (49152) bytes come before the cluster bitmaps, and
    // 30000 bitmaps of 1024 bytes add 30720000, which makes 30769152.
    EXPECT_EQ(uint32_t(entry->length), 30769152u);
    ClusterInformationStructure const& cis = cm->metaData().Cis();
    EXPECT_EQ(uint32_t(cis.cisSize), 30769152u);
    EXPECT_EQ(uint32_t(cis.version), 1u);
    EXPECT_EQ(uint32_t(cis.zoneSpaceBitmapSize), 32768u);
    // 1024 bytes hold 8192 bits but a zone has 8064 clusters, so the last 128 bits of a bitmap
    // stand for no cluster.
    EXPECT_EQ(uint32_t(cis.clusterBitmapSize), 1024u);
    ASSERT_EQ(uint32_t(cis.zoneBitmapSegmentCount), 1u);
    EXPECT_EQ(uint32_t(cis.segments[0].zone), 0u);
    EXPECT_EQ(uint32_t(cis.segments[0].offset), uint32_t(entry->startOffset) + 0xC000);
    EXPECT_EQ(uint32_t(cis.segments[0].count), 30000u);

    std::vector<uint32_t> const zones = ownedZones();
    ASSERT_EQ(zones.size(), 1u);
    bool hasFree = false;
    ASSERT_EQ(cm->zoneSpaceBitmap().GetSpaceBitmapState(zones[0], hasFree), StatusCode::Success);
    EXPECT_TRUE(hasFree);
    EXPECT_EQ(cm->GetZonesInUse(), 1u);
    EXPECT_EQ(cm->ClustersPerZone(), 8064u);
    EXPECT_EQ(cm->PoolClusters(), 8064u);
    EXPECT_EQ(cm->UnallocatedClusters(), 8064u);
    unsigned long needed = 0;
    EXPECT_FALSE(cm->CanZonesBeReclaimed(needed));
    // With no cluster allocated the sum is (0 + 8064 + 79999) / 8064, which integer division cuts
    // to 10.
    EXPECT_EQ(needed, 10u);
    EXPECT_THAT(externalCheck(), HasSubstr("Unallocated Cluster count = 8064, bits unset in bitmaps = 8064\n"
                                           "All checks passed OK.\n"));

    // Both per-zone bitmaps on disk: only the owned zone's bits.
    std::vector<unsigned char> bitmaps(32768);
    // The two bitmaps of 16384 bytes lie back to back from 0x4000 and end at 0xC000, where the
    // cluster bitmap segment starts.
    IOTracker iot(IOTracker::ReadOnly);
    ASSERT_EQ(cm::ReadThroughCache(0, entry->startOffset + 0x4000, 32768, bitmaps.data(), iot),
              StatusCode::Success);
    for (size_t i = 0; i < bitmaps.size(); ++i) {
        // The modulo tests the same byte in both bitmaps. Zone 13, for example, would be bit 5
        // (0x20) of byte 1 and of byte 16385.
        unsigned char const expected = i % 16384 == zones[0] / 8 ? uint8_t(1u << (zones[0] % 8)) : 0;
        ASSERT_EQ(bitmaps[i], expected) << i;
    }
}

TEST_F(ClusterManagerTest, AReloadReadsTheBitmapsAndRebuildsTheCounters) {
    std::vector<ClusterRun> runs;
    ASSERT_EQ(allocate(8064 + 100, runs), StatusCode::Success);  // the second zone added in the call
    ASSERT_EQ(ownedZones().size(), 2u);
    reload();
    EXPECT_EQ(cm->GetZonesInUse(), ownedZones().size());
    // Not exactly two, because a scan may add another zone when the pool is short.
    EXPECT_GE(cm->GetZonesInUse(), 2u);
    EXPECT_EQ(cm->AllocatedClusters(), 8164u);
    EXPECT_TRUE(countersMatchBitmaps());
    EXPECT_THAT(externalCheck(), HasSubstr("All checks passed OK."));
}

}  // namespace
