// A new member's region metadata on real sparse images: the layout CreateDisk writes (both copies
// byte by byte), the disks it refuses as too small, the geometry the flash keys choose, and
// LBA-to-region mapping.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "region/RegionManager.h"
#include "support/RegionFixture.h"

namespace {

// Bytes of a header sector in their on-disk order.
std::vector<uint8_t> be32(uint32_t value) {
    return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

void append(std::vector<uint8_t>& bytes, std::vector<uint8_t> const& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
}

class LargeDiskTest : public RegionBoxTest {
  protected:
    LargeDiskTest() : RegionBoxTest(1, 500000000) {}
};

// 500,000,000 sectors with the default region of 87,360 sectors and padding 1.
TEST_F(LargeDiskTest, CreateDiskLaysOutTheRegionsAndWritesBothCopies) {
    unsigned long lba0 = 0;
    unsigned long lba1 = 0;
    create(0, &lba0, &lba1);
    EXPECT_EQ(lba0, 1152u) << "past DIS range 0, which starts region 0";
    EXPECT_EQ(lba1, 249939821u) << "the start of region 2,861, which holds DIS range 1";
    spill();

    for (unsigned copy = 0; copy < 2; ++copy) {
        uint64_t const lba = copy == 0 ? lba0 : lba1;
        std::vector<uint8_t> sector = disk(0, lba, 1);
        rmmd::HeaderSector header;
        std::memcpy(&header, sector.data(), sizeof header);
        uint32_t const base = header.metadataAllocBase;
        EXPECT_GE(base, 1907u);
        EXPECT_LE(base, 3813u);
        uint32_t const crc = header.crc;
        header.crc = 0;
        EXPECT_EQ(GetCRC(&header, sizeof header), crc) << copy;

        std::vector<uint8_t> expected;
        for (uint32_t word : {0x524D4D44u, 6u, 12u, 87360u, copy, 1u, 1152u, 1024u}) {
            append(expected, be32(word));
        }
        expected.resize(112, 0);         // the saved slots, empty
        append(expected, be32(0));       // the CRC, masked
        append(expected, be32(3));       // unavailable: regions 0, 2,861 and the partial 5,723
        append(expected, {1, 0, 0, 0});  // the padding, little-endian
        expected.resize(132, 0);         // the recovery generation
        append(expected, be32(0));       // the metadata base, masked
        expected.resize(512, 0);
        std::fill(sector.begin() + 112, sector.begin() + 116, 0);
        std::fill(sector.begin() + 132, sector.begin() + 136, 0);
        EXPECT_EQ(sector, expected) << "copy " << copy;

        std::vector<uint8_t> const bitmap = disk(0, lba + 1, 2);
        EXPECT_EQ(std::vector<uint8_t>(bitmap.begin(), bitmap.begin() + 8),
                  (std::vector<uint8_t>{'R', 'A', 'B', 'M', 0x00, 0x00, 0x16, 0x5C}));
        rABitmap image(1024);
        std::memcpy(image.data(), bitmap.data(), 1024);
        uint32_t const bitmapCrc = image.crc();
        image.setCrc(0);
        EXPECT_EQ(GetCRC(image.data(), 1024), bitmapCrc);
        std::vector<uint32_t> set;
        for (uint32_t region = 0; region < 5724; ++region) {
            if (image.isSet(region)) {
                set.push_back(region);
            }
        }
        EXPECT_EQ(set, (std::vector<uint32_t>{0, 2861, 5723}));
    }

    ASSERT_EQ(rm->LoadDisk(0), StatusCode::Success);
    RegionManager::LogicalDiskMap const* map = rm->FindLogicalDisk(0);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->rMMDHeader->freeRegions, 5721u);
    EXPECT_EQ(map->rMMDHeader->firstFree, 1u);
    EXPECT_EQ(map->rMMDHeader->bitmap->regionCount(), 5724u);
    EXPECT_EQ(uint32_t(map->rMMDHeader->sector.generation), 1u);

    unsigned long again0 = 0;
    unsigned long again1 = 0;
    bool fastResync = false;
    EXPECT_EQ(rm->CreateDisk(0, again0, again1, fastResync), StatusCode(StatusCode::RM_DiskExists));
}

class SmallDiskTest : public RegionBoxTest {
  protected:
    SmallDiskTest() : RegionBoxTest(2, (100ull << 20) / 512) {}
};

// Below 215,040 sectors DIS range 1 lies in region 0 with range 0, and copy 1 would overwrite
// copy 0: the disk is refused before anything is written.
TEST_F(SmallDiskTest, ADiskWhoseSecondCopyHasNoRegionOfItsOwnIsRefused) {
    spill();
    uint64_t const before = imageHash(0);
    unsigned long lba0 = 7;
    unsigned long lba1 = 7;
    bool fastResync = false;
    EXPECT_EQ(rm->CreateDisk(0, lba0, lba1, fastResync), StatusCode(StatusCode::OutOfSpace));
    EXPECT_EQ(lba0, 7u);
    EXPECT_EQ(lba1, 7u);
    spill();
    EXPECT_EQ(imageHash(0), before);
}

// Regions of 680 sectors (factor 128, whole stripe chunks): copy 0 would lie at offset 1,152,
// beyond its region.
TEST_F(SmallDiskTest, RegionsTooSmallForTheCopiesAreRefused) {
    FlashKey const factor(FlashConfigData::RegionScaleFactor, 128);
    ASSERT_EQ(rm->Initialize(), StatusCode::Success);
    EXPECT_EQ(rm->newDiskRegionSize(), 348160u);
    unsigned long lba0 = 0;
    unsigned long lba1 = 0;
    bool fastResync = false;
    EXPECT_EQ(rm->CreateDisk(0, lba0, lba1, fastResync), StatusCode(StatusCode::OutOfSpace));
}

TEST_F(SmallDiskTest, TheFlashKeysChooseTheRegionSizeForNewDisks) {
    struct Case {
        uint32_t demoMode;
        uint32_t factor;
        uint32_t bytes;
    };
    // Factor 16 divides the default into 682.5 stripe chunks: the size is cut to 682 of them, so
    // that a striped zone's last chunk in each region lies inside it.
    for (Case const& c :
         {Case{0, 0, 0}, Case{0, 4, 11182080}, Case{0, 16, 2793472}, Case{0, 3, 0}, Case{1, 4, 0}}) {
        FlashKey const demo(FlashConfigData::DemoMode, c.demoMode);
        FlashKey const factor(FlashConfigData::RegionScaleFactor, c.factor);
        ASSERT_EQ(rm->Initialize(), StatusCode::Success);
        EXPECT_EQ(rm->newDiskRegionSize(), c.bytes) << c.demoMode << " " << c.factor;
        EXPECT_EQ(rm->newDiskPadding(), 1u);
    }
    ASSERT_EQ(rm->Initialize(), StatusCode::Success);
}

TEST_F(SmallDiskTest, RemoveAndLoadNeedALoadedOrCreatedDisk) {
    EXPECT_EQ(rm->RemoveDisk(0), StatusCode(StatusCode::DiskNotPresent));
    EXPECT_EQ(rm->RemoveDisk(16), StatusCode(StatusCode::DiskNotPresent));
    EXPECT_NE(rm->LoadDisk(0), StatusCode(StatusCode::Success)) << "no metadata on the disk";
    EXPECT_EQ(rm->FindLogicalDisk(0), nullptr);
    EXPECT_EQ(rm->FindLogicalDisk(16), nullptr);
}

TEST(MapLBAToRegion, EdgeCases) {
    struct Case {
        unsigned long regionBytes, padding, capacity, lba;
        StatusCode status;
        unsigned long region, offset;
    };
    Case const cases[] = {
        {512, 1, 1000, 5, StatusCode::Success, 2, 1},
        {512, 1, 1000, 1000, StatusCode::RM_BadOffset, 0, 0},
        {0, 1, 1000, 5, StatusCode::RM_BadOffset, 0, 0},
        {44728320, 1, 500000000, 249939821, StatusCode::Success, 2861, 0},
        {44728320, 1, 500000000, 87360, StatusCode::Success, 0, 87360},  // the padding sector
    };
    for (Case const& c : cases) {
        unsigned long region = 0;
        unsigned long offset = 0;
        EXPECT_EQ(RegionManager::GetInstance()->MapLBAToRegion(c.regionBytes, c.padding, c.capacity, c.lba,
                                                               region, offset),
                  c.status)
            << c.lba;
        if (c.status == StatusCode::Success) {
            EXPECT_EQ(region, c.region) << c.lba;
            EXPECT_EQ(offset, c.offset) << c.lba;
        }
    }
}

}  // namespace
