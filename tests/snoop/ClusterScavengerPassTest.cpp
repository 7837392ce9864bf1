// The scavenger's two passes on a loaded pack: deallocated space is cut to whole clusters and
// reclaimed one batch per pass, and a rewritten allocation-map block frees the clusters behind its
// free units unless the CAT shows them written too recently.
#include <gmock/gmock.h>

#include "ScavengerFixture.h"

using testing::HasSubstr;
using testing::Not;

namespace {

using scavtest::ScavengerPack;

class DstPass : public ScavengerPack {
  protected:
    void SetUp() override {
        ScavengerPack::SetUp();
        makeVolume();
    }
};

TEST_F(DstPass, AnUnalignedHeadIsDiscardedTheBatchReclaimedAndTheTailRemovedNextAsTooSmall) {
    map(0, 4, 1);
    uint64_t const allocated = cm->AllocatedClusters();
    addDst(5, 15);
    uint32_t result = 0;
    std::string const first = dstPass(&result);
    EXPECT_EQ(result, ClusterScavenger::kFoundWork);
    EXPECT_THAT(first, HasSubstr("discarding LBAs 5 - 8 because not cluster aligned"));
    EXPECT_EQ(cm->AllocatedClusters(), allocated - 1) << "the batch [8, 16) only";
    EXPECT_EQ(entryAt(8).GetState(), CATEntry::Freed);
    EXPECT_TRUE(entryAt(8).HasNoCluster());
    EXPECT_FALSE(entryAt(0).HasNoCluster());
    EXPECT_FALSE(entryAt(16).HasNoCluster());
    EXPECT_THAT(dstText(), HasSubstr("16"));

    std::string const second = dstPass();
    EXPECT_THAT(second, HasSubstr("discarding LBAs 16 - 20 because too small"));
    EXPECT_TRUE(dst->TableIsEmpty());
    EXPECT_EQ(cm->AllocatedClusters(), allocated - 1);
    EXPECT_EQ(dstPass(&result), "");
    EXPECT_EQ(result, ClusterScavenger::kNoWork);
}

TEST_F(DstPass, ARangeWithoutAWholeClusterIsDiscardedWhole) {
    map(0, 2, 1);
    uint64_t const allocated = cm->AllocatedClusters();
    addDst(3, 6);
    EXPECT_THAT(dstPass(), HasSubstr("discarding LBAs 3 - 9 because too small"));
    EXPECT_TRUE(dst->TableIsEmpty());
    EXPECT_EQ(cm->AllocatedClusters(), allocated);
}

TEST_F(DstPass, ARangeWithNoInitialisedChunkAfterItsStartIsRemovedWholeAndCountedAsExamined) {
    map(0, 1, 1);
    uint32_t const examined = scavenger->GetNumDstClustersCheckedSinceBoot();
    uint64_t const far = 64ull << 20;  // 32 GiB into the LUN: no chunk there is zeroed
    addDst(far, 800);
    uint32_t result = 0;
    dstPass(&result);
    EXPECT_EQ(result, ClusterScavenger::kFoundWork);
    EXPECT_TRUE(dst->TableIsEmpty());
    EXPECT_EQ(scavenger->GetNumDstClustersCheckedSinceBoot(), examined + 100);
}

TEST_F(DstPass, ALongRangeIsReclaimedInBatchesOfAtMost1024LbasOnePerPass) {
    map(0, 12500, 1);
    uint64_t const allocated = cm->AllocatedClusters();
    uint32_t const reclaimed = scavenger->GetNumClusterReclamationsSinceBoot();
    addDst(0, 100000);
    dstPass();
    EXPECT_EQ(cm->AllocatedClusters(), allocated - 128);
    EXPECT_TRUE(entryAt(1016).HasNoCluster());
    EXPECT_FALSE(entryAt(1024).HasNoCluster()) << "one batch a pass";
    unsigned passes = 1;
    while (!dst->TableIsEmpty() && passes < 200) {
        dstPass();
        ++passes;
    }
    EXPECT_EQ(passes, 98u);
    EXPECT_EQ(cm->AllocatedClusters(), allocated - 12500);
    EXPECT_EQ(scavenger->GetNumClusterReclamationsSinceBoot(), reclaimed + 12500);
    for (uint64_t lba : {0ull, 50000ull, 99992ull}) {
        EXPECT_EQ(entryAt(lba).GetState(), CATEntry::Freed) << lba;
    }
}

TEST_F(DstPass, ALunWithoutAVolumeIsPassedOver) {
    map(0, 2, 1);
    fsm.Remove(0, 0);
    addDst(0, 16);
    uint32_t result = 0;
    dstPass(&result);
    EXPECT_EQ(result, ClusterScavenger::kNoWork);
    EXPECT_FALSE(dst->TableIsEmpty());
    std::unique_ptr<scavtest::TestVolume> volume = std::make_unique<scavtest::TestVolume>(mParser, 8);
    ASSERT_TRUE(fsm.AddVolParser(0, 0, std::move(volume)));
}

// Units 10 to 19 of the bitmap block are free: the clusters of host LBAs 2048 + 80 to 2048 + 160.
class BitmapPass : public ScavengerPack {
  protected:
    void SetUp() override {
        ScavengerPack::SetUp();
        makeVolume();
    }
    uint8_t now() { return ScavengerTicker::GetInstance()->tick8; }
};

TEST_F(BitmapPass, TheClustersBehindFreeUnitsAreReclaimedAndTheFlagCleared) {
    map(kPartitionStart, 64, uint8_t(now() - 20));
    uint64_t const allocated = cm->AllocatedClusters();
    uint32_t const blocks = scavenger->GetNumAllocBlocksCheckedSinceBoot();
    uint32_t const committed = scavenger->SinceReset().abubChangesCommitted;
    writeBitmap(10, 10);
    ASSERT_TRUE(flagged());
    uint32_t result = 0;
    bitmapPass(&result);
    EXPECT_EQ(result, ClusterScavenger::kFoundWork);
    EXPECT_EQ(cm->AllocatedClusters(), allocated - 10);
    for (uint64_t unit = 0; unit < 64; ++unit) {
        bool const freed = unit >= 10 && unit < 20;
        EXPECT_EQ(entryAt(kPartitionStart + unit * 8).HasNoCluster(), freed) << unit;
    }
    EXPECT_FALSE(flagged());
    EXPECT_EQ(scavenger->GetNumAllocBlocksCheckedSinceBoot(), blocks + 1);
    EXPECT_EQ(scavenger->SinceReset().abubChangesCommitted, committed + 1);
    bitmapPass(&result);
    EXPECT_EQ(result, ClusterScavenger::kNoWork) << "no flag left";
}

TEST_F(BitmapPass, EntriesStampedWithinFiveTicksOfTheReadAreKeptAndTheFlagLeftForLater) {
    map(kPartitionStart, 64, now());
    uint64_t const allocated = cm->AllocatedClusters();
    uint32_t const aborted = scavenger->GetNumClusterReclamationsAbortedDueToTimestampSinceBoot();
    uint32_t const blocks = scavenger->GetNumAllocBlocksCheckedSinceBoot();
    writeBitmap(10, 10);
    bitmapPass();
    EXPECT_EQ(cm->AllocatedClusters(), allocated);
    EXPECT_EQ(scavenger->GetNumClusterReclamationsAbortedDueToTimestampSinceBoot(), aborted + 10);
    EXPECT_TRUE(flagged());
    EXPECT_EQ(scavenger->GetNumAllocBlocksCheckedSinceBoot(), blocks + 1)
        << "the segment's baseline rose: the block is not read again in the same pass";
}

TEST_F(BitmapPass, AVolumeWithoutBlocksPerUnitIsPassedOverAndThePassSleepsAsIdle) {
    fsm.Remove(0, 0);
    ASSERT_TRUE(fsm.AddVolParser(0, 0, std::make_unique<scavtest::TestVolume>(mParser, 0)));
    map(kPartitionStart, 8, uint8_t(now() - 20));
    writeBitmap(0, 8);
    uint32_t const blocks = scavenger->GetNumAllocBlocksCheckedSinceBoot();
    uint32_t result = 0;
    std::string const traces = bitmapPass(&result);
    EXPECT_THAT(traces, HasSubstr("the volume reports 0 blocks per allocation unit"));
    EXPECT_EQ(result, ClusterScavenger::kNoWork);
    EXPECT_TRUE(flagged());
    EXPECT_EQ(scavenger->GetNumAllocBlocksCheckedSinceBoot(), blocks);
}

// A map block past the LUN's highest LBA cannot be read.
class UnreadableMap : public ScavengerPack {
  protected:
    void SetUp() override {
        ScavengerPack::SetUp();
        makeVolume(8, 0x100000000ull);
    }
};

TEST_F(UnreadableMap, ABlockThatFailsToReadKeepsItsFlagAndThePassIdles) {
    map(kPartitionStart, 8, 0);
    flag();
    uint32_t result = 0;
    EXPECT_THAT(bitmapPass(&result), HasSubstr("error reading from lba 4294967296 blocks 1 status "));
    EXPECT_EQ(result, ClusterScavenger::kNoWork);
    EXPECT_TRUE(flagged());
}

}  // namespace
