// Region allocation on a loaded disk of 100 regions: next-fit with its wrap, what a transaction
// journals, the refusals that change nothing, metadata regions from the disk's base, and the disk
// pack's areas marked again when a load finds them free.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "region/RegionManager.h"
#include "region/RegionMetaDataIO.h"
#include "services/IOTracker.h"
#include "support/RegionFixture.h"

namespace {

// Tests the allocator on a disk of exactly 100 regions by comparing three things: the map in
// memory, the number of journalled writes and the two metadata copies on the image. Allocation
// keeps one bitmap but two search positions, firstFree for user regions and firstFreeMD for
// metadata regions. Tests may edit the map directly to set up a state; such edits reach the disk
// only when a later metadata write carries them. The image is compared after a commit or an unload
// followed by spill().
constexpr uint64_t kRegionStride = 87361;

class HundredRegionsTest : public RegionBoxTest {
  protected:
    HundredRegionsTest() : RegionBoxTest(1, 100 * kRegionStride) {}

    void SetUp() override {
        RegionBoxTest::SetUp();
        // The metadata copies must exist before the load that reads them; their LBAs are kept for
        // looking at the image later.
        create(0, &mLba0, &mLba1);
        ASSERT_EQ(rm->LoadDiskPack(), StatusCode::Success);
        // Points at the region manager's own live state, not a copy. It belongs to this load, and
        // the tests do not use it after an unload.
        map = rm->FindLogicalDisk(0);
        ASSERT_NE(map, nullptr);
    }

    // Every region free in memory, the next-fit position at `firstFree`.
    void allFree(uint32_t firstFree) {
        for (uint32_t region = 0; region < 100; ++region) {
            map->rMMDHeader->bitmap->clear(region);
        }
        // Clearing bits directly bypasses FreeRegions, so the count has to be set by hand to agree
        // with the bitmap.
        map->rMMDHeader->freeRegions = 100;
        map->rMMDHeader->firstFree = firstFree;
    }

    // Whether the region's bit is set in the copy at the LBA on the image.
    bool setOnDisk(uint64_t lba, uint32_t region) {
        rABitmap image(512);
        // The header sits at the copy's LBA and the bitmap starts one sector later. One sector
        // holds 4096 bits, ample for 100 regions.
        std::vector<uint8_t> const bytes = disk(0, lba + 1, 1);
        std::memcpy(image.data(), bytes.data(), 512);
        return image.isSet(region);
    }

    unsigned long mLba0 = 0;
    unsigned long mLba1 = 0;
    RegionManager::LogicalDiskMap* map = nullptr;
};

TEST_F(HundredRegionsTest, NextFitWrapsToTheStartAndJournalsTheHeadersAndOneBitmapSector) {
    EXPECT_EQ(map->rMMDHeader->bitmap->regionCount(), 100u);
    // Two regions remain before the end, so a request for four must take 98 and 99, wrap, and go
    // on with 0 and 1. The position then stands at 2.
    allFree(98);
    unsigned long regions[4] = {};
    IOTracker tracker(IOTracker::ReadWrite);
    ASSERT_EQ(rm->AllocateRegions(0, 4, regions, false, tracker), StatusCode::Success);
    EXPECT_EQ(std::vector<unsigned long>(regions, regions + 4), (std::vector<unsigned long>{98, 99, 0, 1}));
    EXPECT_EQ(map->rMMDHeader->firstFree, 2u);
    EXPECT_EQ(map->rMMDHeader->freeRegions, 96u);
    EXPECT_EQ(tracker.getJournalledWrites(), 4u) << "each copy's header and bitmap sector 0";
    ASSERT_EQ(tracker.commit(), StatusCode::Success);
    spill();
    for (uint64_t lba : {mLba0, mLba1}) {
        // Checks the free regions too: the sector is written whole from memory, so bits set on the
        // disk at creation must be gone.
        for (uint32_t region = 0; region < 100; ++region) {
            bool const taken = region == 98 || region == 99 || region == 0 || region == 1;
            EXPECT_EQ(setOnDisk(lba, region), taken) << lba << " " << region;
        }
        // Four regions taken in one call raise the generation by one, not by four.
        EXPECT_EQ(uint32_t(header(0, lba).generation), 2u) << "created, then allocated";
    }
}

TEST_F(HundredRegionsTest, RefusalsChangeNothing) {
    allFree(0);
    uint32_t const generation = map->rMMDHeader->sector.generation;
    std::vector<unsigned long> regions(101);
    IOTracker tracker(IOTracker::ReadWrite);
    // One more than is free: the request is refused as a whole instead of handing out the 100
    // available.
    EXPECT_EQ(rm->AllocateRegions(0, 101, regions.data(), false, tracker),
              StatusCode(StatusCode::RM_NotEnoughFree));
    EXPECT_EQ(map->rMMDHeader->freeRegions, 100u);

    ASSERT_EQ(rm->SetAsAllocated(0, 5, tracker), StatusCode::Success);
    EXPECT_EQ(rm->SetAsAllocated(0, 5, tracker), StatusCode(StatusCode::RM_RegionNumberInvalid));
    EXPECT_EQ(rm->SetAsAllocated(0, 100, tracker), StatusCode(StatusCode::RM_RegionNumberInvalid));
    // Taken after the one successful change, so the refused frees below must leave the count as it
    // is.
    uint32_t const journalled = tracker.getJournalledWrites();
    // Region 5 is allocated and 9 is not. The list has to be checked before anything is freed, or
    // 5 would be released ahead of the error.
    unsigned long pair[2] = {5, 9};
    EXPECT_EQ(rm->FreeRegions(0, 2, pair, tracker), StatusCode(StatusCode::RM_RegionNotAllocated));
    unsigned long beyond[1] = {100};
    EXPECT_EQ(rm->FreeRegions(0, 1, beyond, tracker), StatusCode(StatusCode::RM_RegionNumberInvalid));
    EXPECT_EQ(tracker.getJournalledWrites(), journalled);
    bool allocated = false;
    EXPECT_EQ(rm->IsAllocated(0, 5, allocated, tracker), StatusCode::Success);
    EXPECT_TRUE(allocated) << "region 5 stays allocated";
    EXPECT_EQ(rm->IsAllocated(0, 100, allocated, tracker), StatusCode(StatusCode::RM_RegionNumberInvalid));
    EXPECT_EQ(rm->IsAllocated(1, 0, allocated, tracker), StatusCode(StatusCode::DiskNotPresent));
    // 100 less region 5: neither the refused frees nor the refused allocations moved the count.
    EXPECT_EQ(map->rMMDHeader->freeRegions, 99u);
    EXPECT_EQ(uint32_t(map->rMMDHeader->sector.generation), generation + 1) << "only SetAsAllocated wrote";
    ASSERT_EQ(tracker.commit(), StatusCode::Success);
}

TEST_F(HundredRegionsTest, MetadataRegionsComeFromTheBaseAndReleasesMoveOnlyTheUserPosition) {
    uint32_t const base = map->rMMDHeader->sector.metadataAllocBase;
    EXPECT_EQ(map->rMMDHeader->firstFreeMD, base);
    uint32_t const firstFree = map->rMMDHeader->firstFree;
    unsigned long region = 0;
    IOTracker tracker(IOTracker::ReadWrite);
    // The base is drawn at random and may fall on a region already taken (the disk pack's middle
    // area, the second copy): the first free one from it on.
    uint32_t expected = base;
    // Repeats the allocator's search by hand. If the base were 50 with 50 and 51 taken, region 52
    // would be expected and firstFreeMD would become 53.
    while (map->rMMDHeader->bitmap->isSet(expected)) {
        ++expected;
    }
    ASSERT_EQ(rm->AllocateRegions(0, 1, &region, true, tracker), StatusCode::Success);
    EXPECT_EQ(region, expected);
    EXPECT_EQ(map->rMMDHeader->firstFreeMD, expected + 1);
    EXPECT_EQ(map->rMMDHeader->firstFree, firstFree);
    unsigned long user[2] = {};
    ASSERT_EQ(rm->AllocateRegions(0, 2, user, false, tracker), StatusCode::Success);
    EXPECT_EQ(user[0], firstFree);
    // The allocation moved firstFree past this region; freeing it brings the position back, while
    // firstFreeMD stays where it was.
    ASSERT_EQ(rm->FreeRegions(0, 1, &user[0], tracker), StatusCode::Success);
    EXPECT_EQ(map->rMMDHeader->firstFree, firstFree);
    EXPECT_EQ(map->rMMDHeader->firstFreeMD, expected + 1);
    // One metadata and two user regions taken, one given back: the counters must differ by at
    // least 2.
    EXPECT_EQ(rm->regionsAllocated() - rm->regionsFreed() >= 2u, true);
    ASSERT_EQ(tracker.commit(), StatusCode::Success);
}

// A load that finds a DIS area in a free region marks it, says so, and writes both copies again.
TEST_F(HundredRegionsTest, ALoadMarksTheDiskPacksAreasAgain) {
    // Makes region 0, which holds the disk pack's first area, look free. The free count rises with
    // it so that bitmap and count still agree.
    map->rMMDHeader->bitmap->clear(0);
    ++map->rMMDHeader->freeRegions;
    IOTracker tracker(IOTracker::ReadWrite);
    // The edit exists only in memory, and the next load reads the disk, so it has to be written
    // out first.
    ASSERT_EQ(rm->metaDataIO().WriteRMMD(map, 0, 0xFFFF, tracker, false), StatusCode::Success);
    ASSERT_EQ(tracker.commit(), StatusCode::Success);
    EXPECT_EQ(rm->UnloadDiskPack(), StatusCode::Success);
    spill();
    // Confirms the starting point: the copy on the image really shows region 0 as free before the
    // reload.
    EXPECT_FALSE(setOnDisk(mLba0, 0));

    ASSERT_EQ(rm->LoadDiskPack(), StatusCode::Success);
    EXPECT_NE(
        events().find("RM::FindFirstFreeRegion: LD #0 DPM Metadata location 0 (START) at 0x0 in unallocated "
                      "region 0. Fixing."),
        std::string::npos)
        << events();
    // The repair is journalled like other metadata writes, so both copies show it after the spill.
    spill();
    EXPECT_TRUE(setOnDisk(mLba0, 0));
    EXPECT_TRUE(setOnDisk(mLba1, 0));
}

}  // namespace
