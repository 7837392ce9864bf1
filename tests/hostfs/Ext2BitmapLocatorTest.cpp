// The ext2 bitmap locator and the ext2 parser: volumes made by mke2fs against dumpe2fs's listing
// of every group, descriptor tables that disagree with the sparse rule or are not written yet, the
// reads through the LUN accessor and their bound, and the arithmetic for LBAs that are no bitmap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "HostVolumes.h"
#include "hostfs/Ext2BitmapBlockParser.h"
#include "hostfs/Ext2BitmapLocator.h"

using hosttables::ViewAt;
using hostvolumes::CaptureTraces;
using hostvolumes::MakeDescriptorTable;
using hostvolumes::MakeExt2SuperBlock;
using hostvolumes::NumberAfter;
using hostvolumes::Tool;
using testing::HasSubstr;

namespace {

constexpr uint64_t kStart = 2048;  // where the tests put the volume's partition

// One group as dumpe2fs lists it: its block bitmap and the first block of its free list (0 when
// none is free).
struct ListedGroup {
    uint64_t bitmap;
    uint64_t firstFree;
};

std::vector<ListedGroup> listedGroups(std::string const& listing) {
    std::vector<ListedGroup> groups;
    std::istringstream lines(listing);
    std::string const bitmap = "  Block bitmap at ", free = "  Free blocks: ";
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, bitmap.size(), bitmap) == 0) {
            groups.push_back({std::stoull(line.substr(bitmap.size())), 0});
        } else if (line.compare(0, free.size(), free) == 0 && line.size() > free.size() && !groups.empty()) {
            groups.back().firstFree = std::stoull(line.substr(free.size()));
        }
    }
    return groups;
}

std::vector<uint32_t> listedGroupsOf(Ext2BitmapLocator const& locator) {
    return locator.GetBackupGroups();
}

}  // namespace

TEST(Ext2Locators, MkfsVolumesHaveEveryBitmapSectorWhereDumpe2fsListsItsBlock) {
    REQUIRE_TOOL("mke2fs", "e2fsprogs");
    REQUIRE_TOOL("dumpe2fs", "e2fsprogs");
    struct Case {
        char const* options;
        uint64_t megabytes;
    } const cases[] = {
        {"-t ext2 -b 1024", 64},
        {"-t ext2 -b 4096", 512},
        {"-t ext3 -b 4096 -O ^resize_inode", 64},
        {"-t ext3 -b 1024 -O ^resize_inode", 32},
        {"-t ext3 -b 2048", 96},
        {"-t ext2 -b 4096 -g 8192", 128},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.options);
        uint64_t const sectors = c.megabytes << 11;
        hosttables::ImageFile image(sectors);
        Tool("mke2fs -q -F -E lazy_itable_init=1 " + std::string(c.options) + " " + image.Path());
        std::string const listing = Tool("dumpe2fs " + image.Path());
        std::vector<ListedGroup> const groups = listedGroups(listing);
        ASSERT_FALSE(groups.empty()) << listing;

        auto const superBlock = ViewAt<Ext2SuperBlock>(image, 2);
        ASSERT_EQ(superBlock.GetMagic(), Ext2SuperBlock::Magic);
        ASSERT_TRUE(superBlock.IsGeometryValid());
        unsigned long const sectorsPerBlock = superBlock.GetNumBlocksInAllocBlock();
        EXPECT_EQ(sectorsPerBlock * 512, NumberAfter(listing, "Block size:"));
        EXPECT_EQ(superBlock.GetNumAllocBlocks(), NumberAfter(listing, "Block count:"));
        EXPECT_EQ(superBlock.GetNumAllocBlocksInGroup(), NumberAfter(listing, "Blocks per group:"));
        EXPECT_EQ(superBlock.GetNumAllocBlockGroups(), groups.size());
        EXPECT_EQ(superBlock.GetBlockOffsetOfGdt(),
                  NumberAfter(listing, "Group descriptors at") * sectorsPerBlock);
        EXPECT_EQ(superBlock.GetNumAllocBlocksInBackupSpace(),
                  groups[0].bitmap - superBlock.GetFirstDataBlock());

        std::vector<uint8_t> const table =
            image.ReadBytes(superBlock.GetBlockOffsetOfGdt(), superBlock.GetNumBlocksInGdt());
        Ext2BitmapLocator const locator(3, kStart, sectors, superBlock, table.data(),
                                        superBlock.GetNumBlocksInGdt());
        Ext2BitmapBlockParser parser;
        parser.SetParamsForLbaCalculation(kStart, sectorsPerBlock, locator);
        for (uint64_t g = 0; g < groups.size(); ++g) {
            uint64_t const bitmapLba = kStart + groups[g].bitmap * sectorsPerBlock;
            for (unsigned long k = 0; k < sectorsPerBlock; ++k) {
                unsigned long const index = g * sectorsPerBlock + k;
                ASSERT_EQ(locator.GetLba(index), bitmapLba + k) << "group " << g << " sector " << k;
                ASSERT_EQ(locator.GetBlockOffset(bitmapLba + k), index);
            }
            LbaRange in;
            EXPECT_TRUE(locator.IsBitmap(LbaRange(bitmapLba - 1, 3), in)) << "group " << g;
            EXPECT_EQ(in, LbaRange(bitmapLba, 2));
            EXPECT_FALSE(locator.IsBitmap(LbaRange(bitmapLba + sectorsPerBlock, 1), in));
            EXPECT_EQ(parser.GetLBAFromBlockAndAun(bitmapLba + sectorsPerBlock, 0), AllocBlockParser::NoLba);

            // The group's first free block, from its bitmap read as the scavenger reads it.
            if (groups[g].firstFree == 0) {
                continue;
            }
            std::vector<uint8_t> const bitmap =
                image.ReadBytes(groups[g].bitmap * sectorsPerBlock, sectorsPerBlock);
            parser.SetAllocBlockAddr(bitmapLba, reinterpret_cast<LogicalBlock const*>(bitmap.data()),
                                     sectorsPerBlock);
            unsigned start = 0, length = 0;
            ASSERT_TRUE(parser.GetNextFreeUnitRun(0, 0, 1, 0, 1, 4096 * sectorsPerBlock, start, length));
            EXPECT_EQ(parser.GetLBAFromBlockAndAun(bitmapLba, start),
                      kStart + groups[g].firstFree * sectorsPerBlock)
                << "group " << g;
        }
    }
}

TEST(Ext2Locators, DescriptorsThatDisagreeWithTheSparseRuleAreTracedAndOnlyCopiesAreListed) {
    // Groups of 8192 1 KiB blocks from block 1, a backup space of 2: group 2 has a copy the rule
    // does not give it, group 3 none although 3 is a power of 3, group 4's bitmap is elsewhere.
    Ext2SuperBlock const superBlock = MakeExt2SuperBlock({6 * 8192 + 1, 1, 0, 8192, 0});
    std::vector<uint8_t> const table = MakeDescriptorTable({3, 8195, 16387, 24577, 33000, 40961, 0, 7});
    std::string trace;
    Ext2BitmapLocator locator;
    trace =
        CaptureTraces([&] { locator = Ext2BitmapLocator(0, kStart, 1 << 20, superBlock, table.data(), 1); });
    EXPECT_EQ(listedGroupsOf(locator), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_THAT(
        trace, HasSubstr("Reconfigure group 2 appears to have a superblock\nalloc block num of superblock is "
                         "16385\ncalculation says it shouldnt!\n"));
    EXPECT_THAT(trace,
                HasSubstr("calculation says there should be a superblock copy at group 3but there isnt: LBA "
                          "is 2052\n"));
    EXPECT_THAT(
        trace, HasSubstr("Reconfigure bitmap not at an expected location for group 4:\nthe gdr shows the "
                         "bitmap at alloc block 33000\nthe beginning of the group is 32769\nand the overhead "
                         "for backups is 2\nLBA is 2052\n"));
    EXPECT_THAT(trace, HasSubstr("Reconfigure found 3 copies\n"));
    // Group 6 is past the volume's six groups: its descriptor is not read.
    EXPECT_THAT(trace, testing::Not(HasSubstr("group 6")));
    EXPECT_EQ(locator.GetLba(3 * 2), kStart + 2 * 24577);
    EXPECT_TRUE(locator.BlockGroupHasBackup(2));
    EXPECT_FALSE(locator.BlockGroupHasBackup(3));
    // Group 4's bitmap is where the model does not look: the group has none here, so that its
    // first block is never read as one.
    EXPECT_FALSE(locator.IsGroupFollowed(4));
    EXPECT_EQ(locator.GetLba(4 * 2), AllocBlockParser::NoLba);
    LbaRange in;
    EXPECT_FALSE(locator.IsBitmap(LbaRange(kStart + 2 * 32769, 2), in));
    EXPECT_FALSE(locator.IsBitmapLba(kStart + 2 * 32769));
    EXPECT_TRUE(locator.IsBitmapLba(kStart + 2 * 40961));

    std::ostringstream out;
    out << std::hex << locator << 255;
    EXPECT_EQ(out.str(),
              "there are 3 copies of the superblock and GDT\nblock groups: 0 1 2 \n1 of 6 groups not "
              "followed: no descriptor places their bitmaps\nff");
}

TEST(Ext2Locators, ATableNotWrittenYetLeavesEveryGroupUnfollowedUntilItsDescriptorsArrive) {
    // Groups of 32768 4 KiB blocks, a backup space of 2 (no reserved blocks); copies in 0, 1, 3.
    Ext2SuperBlock const superBlock = MakeExt2SuperBlock({131072, 0, 2, 32768, 0});
    std::vector<uint8_t> const zeros(512);
    std::string const trace = CaptureTraces([&] {
        EXPECT_EQ(Ext2BitmapLocator(0, kStart, 1 << 21, superBlock, zeros.data(), 1).GetLba(8),
                  AllocBlockParser::NoLba);
    });
    EXPECT_THAT(trace, HasSubstr("Reconfigure 4 of 4 groups have no descriptor that places their bitmap"));

    // A table of zeros is no table without copies: no group is followed, so no block is a bitmap.
    Ext2BitmapLocator locator(0, kStart, 1 << 21, superBlock, zeros.data(), 1);
    EXPECT_EQ(locator.GetNumUnfollowedGroups(), 4u);
    for (unsigned long index = 0; index < 4 * 8; ++index) {
        EXPECT_EQ(locator.GetLba(index), AllocBlockParser::NoLba) << index;
    }
    LbaRange in;
    EXPECT_FALSE(locator.IsBitmap(LbaRange(kStart, 8 * 131072), in));
    Ext2BitmapLocator const before = locator;

    // The descriptors written: the groups they place are followed, on this locator only.
    std::vector<uint8_t> const table = MakeDescriptorTable({2, 32770, 65536, 98306});
    EXPECT_FALSE(locator.UpdateDescriptors({kStart + 8 + 1, 1, table.data()})) << "past the table";
    std::vector<uint8_t> const zeroPair(2 * 512);
    EXPECT_FALSE(locator.UpdateDescriptors({kStart + 7, 2, zeroPair.data()})) << "zeros again";
    std::vector<uint8_t> carried(512 * 2);
    std::copy(table.begin(), table.end(), carried.begin() + 512);
    EXPECT_TRUE(locator.UpdateDescriptors({kStart + 7, 2, carried.data()}));
    EXPECT_EQ(listedGroupsOf(locator), (std::vector<uint32_t>{0, 1, 3}));
    EXPECT_EQ(locator.GetNumUnfollowedGroups(), 0u);
    EXPECT_EQ(locator.GetLba(8), kStart + 8 * 32770);
    EXPECT_EQ(locator.GetLba(16), kStart + 8 * 65536);
    EXPECT_FALSE(locator.UpdateDescriptors({kStart + 8, 1, table.data()})) << "the same descriptors";
    EXPECT_EQ(before.GetLba(8), AllocBlockParser::NoLba) << "a copy keeps the table it was made with";

    // A descriptor zeroed again leaves its group alone unfollowed.
    std::vector<uint8_t> const wiped = MakeDescriptorTable({2, 0, 65536, 98306});
    EXPECT_TRUE(locator.UpdateDescriptors({kStart + 8, 1, wiped.data()}));
    EXPECT_EQ(locator.GetLba(8), AllocBlockParser::NoLba);
    EXPECT_EQ(locator.GetLba(24), kStart + 8 * 98306);

    // A rebuild takes the sectors a write carries over the LUN's.
    Ext2BitmapLocator rebuilt(0, kStart, 1 << 21, superBlock, {kStart + 8, 1, table.data()});
    EXPECT_EQ(listedGroupsOf(rebuilt), (std::vector<uint32_t>{0, 1, 3}));
    EXPECT_EQ(rebuilt.GetNumUnfollowedGroups(), 0u);
}

TEST(Ext2Locators, TheTableIsReadThroughTheLunAccessorAndNoFurtherThanThePartitionHolds) {
    // No LUN can be read yet: the first read fails, and nothing is listed.
    Ext2SuperBlock const superBlock = MakeExt2SuperBlock({262144, 0, 2, 32768, 0});
    Ext2BitmapLocator locator;
    std::string trace = CaptureTraces([&] { locator = Ext2BitmapLocator(2, kStart, 1 << 21, superBlock); });
    EXPECT_THAT(trace,
                HasSubstr("error loading GDT at LBA 2056: code StatusCode::DiskPackNotLoaded\nthis means we "
                          "cant tell where the bitmap is for the volume starting at LBA 2048\n"));
    EXPECT_TRUE(locator.GetBackupGroups().empty());
    EXPECT_EQ(locator.GetLba(8), AllocBlockParser::NoLba) << "no group is followed";
    EXPECT_EQ(locator.GetNumUnfollowedGroups(), 8u);

    // 2^32 - 1 blocks of 1 KiB, 8 to a group, claim 2^29 groups in a partition of 1 GiB: the
    // table's 2^25 sectors are cut to the 2^13 that the partition's 2^17 groups need.
    Ext2SuperBlock const huge = MakeExt2SuperBlock({0xFFFFFFFF, 1, 0, 8, 0});
    trace = CaptureTraces([&] { locator.Reconfigure(huge); });
    EXPECT_THAT(trace,
                HasSubstr("descriptor table of 33554432 sectors at LBA 2052 passes what the partition of "
                          "2097152 blocks holds: reading 8192\n"));
    std::vector<uint8_t> const table(512 * 3);
    trace = CaptureTraces([&] { Ext2BitmapLocator(2, kStart, 40, huge, table.data(), 3); });
    EXPECT_THAT(trace, HasSubstr("holds: reading 1\n"));
    trace = CaptureTraces([&] { Ext2BitmapLocator(2, kStart, 4, huge, table.data(), 3); });
    EXPECT_THAT(trace, HasSubstr("holds: reading 0\n"));
}

TEST(Ext2Locators, AVolumeWhoseGeometryIsNotFollowedHasNoBitmaps) {
    Ext2BitmapLocator locator;
    std::string const trace = CaptureTraces([&] {
        locator = Ext2BitmapLocator(0, kStart, 1 << 20, MakeExt2SuperBlock({262144, 0, 31, 0, 0}));
    });
    EXPECT_THAT(trace, HasSubstr("Reconfigure superblock geometry not followed"));
    LbaRange out(1, 1);
    EXPECT_FALSE(locator.IsBitmap(LbaRange(kStart, 1 << 20), out));
    EXPECT_EQ(out, LbaRange(1, 1));
    EXPECT_EQ(locator.GetLba(0), AllocBlockParser::NoLba);
    EXPECT_EQ(locator.GetBlockOffset(kStart + 16), 0u);
    Ext2BitmapLocator const empty;
    EXPECT_FALSE(empty.IsBitmap(LbaRange(0, 100), out));
    EXPECT_FALSE(empty.IsBitmapLba(0));
}

TEST(Ext2Locators, ABackupSpaceThatFillsTheGroupPlacesNoBitmapInALaterGroup) {
    // Groups of 8 1 KiB blocks from block 1 with 8 reserved descriptor blocks: a backup space of
    // 10 blocks. Group 0's descriptor puts its bitmap after that space, at block 11, inside group 1.
    Ext2SuperBlock const superBlock = MakeExt2SuperBlock({4 * 8 + 1, 1, 0, 8, 8});
    ASSERT_TRUE(superBlock.IsGeometryValid());
    ASSERT_EQ(superBlock.GetNumAllocBlocksInBackupSpace(), 10u);
    std::vector<uint8_t> const table = MakeDescriptorTable({11, 9, 17, 25});
    Ext2BitmapLocator locator;
    std::string const trace =
        CaptureTraces([&] { locator = Ext2BitmapLocator(0, kStart, 1 << 20, superBlock, table.data(), 1); });
    EXPECT_THAT(trace, HasSubstr("Reconfigure bitmap not at an expected location for group 0:"));
    EXPECT_FALSE(locator.IsGroupFollowed(0));
    EXPECT_TRUE(locator.GetBackupGroups().empty());
    EXPECT_EQ(locator.GetLba(0), AllocBlockParser::NoLba);
    EXPECT_EQ(locator.GetLba(2), kStart + 2 * 9);
    // Every bitmap sector answered maps back to its own index and is a bitmap of its group.
    for (unsigned long index = 0; index < 4 * 2; ++index) {
        unsigned long long const lba = locator.GetLba(index);
        if (lba != AllocBlockParser::NoLba) {
            EXPECT_EQ(locator.GetBlockOffset(lba), index);
            EXPECT_TRUE(locator.IsBitmapLba(lba)) << index;
        }
    }
}

TEST(Ext2Locators, RangesFindTheFirstBitmapBlockTheyTouch) {
    std::vector<uint8_t> const table = MakeDescriptorTable({2, 32770, 65536, 98306});
    Ext2BitmapLocator const locator(0, kStart, 1 << 21, MakeExt2SuperBlock({131072, 0, 2, 32768, 0}),
                                    table.data(), 1);
    ASSERT_EQ(listedGroupsOf(locator), (std::vector<uint32_t>{0, 1, 3}));
    uint64_t const group1 = kStart + 8 * 32770;
    struct Case {
        char const* what;
        LbaRange range;
        bool bitmap;
        LbaRange in;
    } const cases[] = {
        {"the whole bitmap block", {group1, 8}, true, {group1, 8}},
        {"one sector of it", {group1 + 5, 1}, true, {group1 + 5, 1}},
        {"from the sector before, into it", {group1 - 1, 2}, true, {group1, 1}},
        {"misaligned, ending in it", {group1 - 3, 4}, true, {group1, 1}},
        {"the block after it", {group1 + 8, 8}, false, {}},
        {"the block before it", {group1 - 8, 8}, false, {}},
        {"two groups: the first bitmap", {kStart, 8 * 65537}, true, {kStart + 16, 8}},
        {"from before the partition", {0, kStart + 20}, true, {kStart + 16, 4}},
        {"before the partition only", {0, kStart}, false, {}},
        {"to the end of the LBAs",
         {kStart + 8 * 65537, ~0ull - kStart - 8 * 65537},
         true,
         {kStart + 8 * 98306, 8}},
    };
    for (Case const& c : cases) {
        LbaRange in(7, 7);
        EXPECT_EQ(locator.IsBitmap(c.range, in), c.bitmap) << c.what;
        EXPECT_EQ(in, c.bitmap ? c.in : LbaRange(7, 7)) << c.what;
    }
}

TEST(Ext2Parsers, PaddingBitsAndOtherBlocksHaveNoLba) {
    // 4 KiB blocks, 8192 to a group: a bitmap block's bits past 8192 stand for no block.
    std::vector<uint8_t> const table = MakeDescriptorTable({2, 8194, 16384});
    Ext2BitmapLocator const locator(0, kStart, 1 << 20, MakeExt2SuperBlock({24576, 0, 2, 8192, 0}),
                                    table.data(), 1);
    Ext2BitmapBlockParser parser;
    parser.SetParamsForLbaCalculation(kStart, 8, locator);
    uint64_t const group1 = kStart + 8 * 8194;
    EXPECT_EQ(parser.GetLBAFromBlockAndAun(group1, 0), kStart + 8 * 8192);
    EXPECT_EQ(parser.GetLBAFromBlockAndAun(group1 + 1, 4095), kStart + 8 * (8192 + 8191));
    EXPECT_EQ(parser.GetLBAFromBlockAndAun(group1 + 2, 0), AllocBlockParser::NoLba);
    EXPECT_EQ(parser.GetLBAFromBlockAndAun(group1 + 1, 4096), AllocBlockParser::NoLba);
    EXPECT_EQ(parser.GetLBAFromBlockAndAun(group1 - 8, 0), AllocBlockParser::NoLba);
    EXPECT_EQ(parser.GetFirstLBAFromBlock(kStart + 16 * 8192), kStart + 8 * 16384);
    EXPECT_EQ(parser.GetFirstLBAFromBlock(kStart), AllocBlockParser::NoLba);
}
