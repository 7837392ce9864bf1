// The worked examples of the host volume model, one row each: the value a view, a parser or the
// ext2 locator answers against the one the format's arithmetic gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "HostVolumes.h"
#include "hostfs/BitmapBlockParser.h"
#include "hostfs/Ext2BitmapLocator.h"
#include "hostfs/FatBlockParser.h"

using hosttables::ViewOf;
using hostvolumes::DataAttribute;
using hostvolumes::FileNameAttribute;
using hostvolumes::MakeDescriptorTable;
using hostvolumes::MakeExt2SuperBlock;
using hostvolumes::MakeFat32Sector;
using hostvolumes::MakeHfsHeader;
using hostvolumes::MakeNtfsSector;
using hostvolumes::MakeRecord;
using hostvolumes::OtherAttribute;
using testing::HasSubstr;

namespace {

constexpr uint64_t kFirst = 2048;            // the partition's first LBA
constexpr uint64_t kPartition = 1ull << 31;  // its blocks

// The data area begins behind the reserved sectors and the FAT copies, so the answer is reserved +
// fats * fatSize in sectors: 32 + 2 * 524,160 = 1,048,352. The cluster size is fixed at 8 here
// because that sum does not depend on it.
uint64_t fatDataOffset(unsigned reserved, unsigned fats, uint32_t fatSize) {
    return ViewOf<Fat32PartitionBootSector>(MakeFat32Sector(8, reserved, fats, fatSize))
        .GetBlockOffsetOfFirstCluster();
}
// Each row passes a literal of eight characters, blanks or NULs included, to fill the type field.
// A bare pointer carries no length: strlen would stop after five characters in the row with the
// NULs.
bool fatTypeValid(char const* type) {
    return ViewOf<Fat32PartitionBootSector>(MakeFat32Sector(8, 32, 2, 1000, type)).IsFatTypeValid();
}
// The signature is a little-endian word, so the default 0xAA55 lies on disk as the bytes 55 AA.
// The row that passes 0x55AA therefore has AA 55 at offset 510 and must be refused.
bool ntfsFormatted(unsigned spc, uint64_t mft, uint16_t signature = 0xAA55) {
    return ViewOf<NtfsPartitionBootSector>(MakeNtfsSector(spc, mft, signature)).IsFormatted();
}

// Extents are pairs of first allocation block and count, in blocks of 4,096 bytes or 8 LBAs. {1,
// 31} thus starts at LBA 2048 + 8 = 2056 and runs for 248 blocks. `blocks` is the volume's size
// and decides how much bitmap is needed, at one bit per allocation block.
LbaRangesList hfsRanges(std::vector<std::pair<uint32_t, uint32_t>> const& extents,
                        uint32_t blocks = 1000000) {
    return MakeHfsHeader(4096, blocks, extents).GetBlocksOfAllocationBitmap(kFirst, kPartition);
}

// 262,144 blocks of 1024 << 2 = 4,096 bytes, with the first data block 0 and 32,768 blocks to a
// group, give 262,144 / 32,768 = 8 groups. The superblock lies in block 0 and the descriptor table
// in block 1, hence a table offset of 8 sectors and a backup space of 2 blocks.
Ext2SuperBlock const kExt2 = MakeExt2SuperBlock({262144, 0, 2, 32768, 0});

// Builds a record whose data attribute carries the given run list and asks for its LBAs at 8
// sectors to the cluster. A run's header byte 0x11 means one byte of length and one of offset, so
// 11 20 0A is 32 clusters at cluster 10: 256 blocks from kFirst + 80.
LbaRangesList ntfsRuns(std::vector<uint8_t> const& runs) {
    return MakeRecord({OtherAttribute(0x10, 0x60), FileNameAttribute("$Bitmap"), DataAttribute(runs)})
        .GetBlocksOfBitmap(8, kFirst, kPartition);
}
// Each run is one cluster long and starts two clusters after the one before it: 2, 4, 6 and so on.
// The gap of one cluster keeps neighbours from being contiguous, so the ranges counted are the
// runs themselves.
std::vector<uint8_t> manyRuns(unsigned count) {
    std::vector<uint8_t> runs;
    for (unsigned i = 0; i < count; ++i) {
        runs.insert(runs.end(), {0x11, 0x01, 0x02});
    }
    return runs;
}

// A block of 512 bytes, all `fill` but the first byte.
std::vector<LogicalBlock> blockOf(uint8_t first, uint8_t fill) {
    std::vector<LogicalBlock> block(1);
    std::fill(std::begin(block[0].bytes), std::end(block[0].bytes), fill);
    block[0].bytes[0] = first;
    return block;
}

// The bitmap lies at LBAs 100,000 to 100,063 and the clusters it describes start at 2048, 8 LBAs
// each. Block 100,001 is the second of the map and follows 4,096 bits, so AU 5 in it is cluster
// 4,101, at 2048 + 4,101 * 8 = 34,856.
uint64_t ntfsLba(uint64_t block, unsigned au) {
    NtfsBitmapBlockParser parser;
    LbaRangesList map;
    map.push_back(LbaRange(100000, 64));
    parser.SetParamsForLbaCalculation(2048, map, 8);
    return parser.GetLBAFromBlockAndAun(block, au);
}

// Tells the two bit orders apart with the same byte 0x01. NTFS counts from the least significant
// bit, so the set bit is AU 0; HFS+ counts from the most significant, so it is AU 7 and AU 0 reads
// as 0.
template <class Parser>
unsigned bitOfFirstByteOne(unsigned bit) {
    std::vector<LogicalBlock> block = blockOf(0x01, 0x00);
    Parser parser;
    parser.SetAllocBlockAddr(100000, block.data(), 1);
    return parser.GetValueOfBitInBlock(bit);
}

// A block of 512 bytes holds 4,096 bits, so a run of ones from 4,090 must end with the block after
// 6 bits, 4,090 to 4,095, and not read on past it.
unsigned runFrom4090() {
    std::vector<LogicalBlock> block = blockOf(0xFF, 0xFF);
    NtfsBitmapBlockParser parser;
    parser.SetAllocBlockAddr(100000, block.data(), 1);
    unsigned start = 4090, length = 0, value = 0;
    parser.GetNextAuRun(start, length, value);
    return length;
}

// A FAT of two sectors at 5000, every entry free; the parser holds `block`.
struct Fat {
    // Declared before the parser that is given its address, so it is destroyed after it. A row
    // that uses a temporary Fat is covered too, as the temporary lives to the end of the full
    // expression.
    std::vector<LogicalBlock> data = std::vector<LogicalBlock>(2, LogicalBlock{});
    Fat32BlockParser parser;
    explicit Fat(uint64_t block) {
        LbaRangesList fat;
        fat.push_back(LbaRange(5000, 2));
        // Clusters are 8 LBAs each from 900,000, where entry 2 points. A sector holds 128 entries
        // of four bytes, so index 2 of the FAT's second sector is entry 130, at 900,000 + (130 -
        // 2) * 8.
        parser.SetParamsForLbaCalculation(900000, fat, 8);
        parser.SetAllocBlockAddr(block, data.data(), 1);
    }
};
// FAT entries 0 and 1 stand for no cluster. The scan is asked to start at 0 and must move `start`
// on to 2, although the two entries are zero like the free ones.
unsigned fatRunStart() {
    Fat fat(5000);
    unsigned start = 0, length = 0, value = 0;
    fat.parser.GetNextAuRun(start, length, value);
    return start;
}

// The table gives each of the eight groups the block of its bitmap. In group 0 that is block 2,
// behind the superblock and the table; in group 1 it is 32,770, two blocks into the group. A
// bitmap fills one 4 KiB block, 8 sectors, so GetLba(8) is the first sector of group 1's and
// GetLba(16) of group 2's.
Ext2BitmapLocator ext2Locator() {
    std::vector<uint8_t> const table =
        MakeDescriptorTable({2, 32770, 65536, 98304, 131072, 163840, 196608, 229376});
    return Ext2BitmapLocator(0, kFirst, kPartition, kExt2, table.data(), table.size() / 512);
}

// One row of the table. `got` is a function so that nothing is computed until the loop reaches the
// row; answers that are bool widen to 0 or 1.
struct Vector {
    char const* what;
    std::function<uint64_t()> got;
    uint64_t want;
};

}  // namespace

TEST(VolumeVectors, EachExampleAnswersItsValue) {
    // Filled by two of the rows when their functions run, so the checks on them must come after
    // the loop.
    std::string hfsTrace, runsTrace;
    Vector const vectors[] = {
        {"FAT32 data area, 32 reserved and 2 FATs of 524,160", [] { return fatDataOffset(32, 2, 524160); },
         1048352},
        {"NTFS MFT cluster 786,432 at 8 sectors",
         [] { return ViewOf<NtfsPartitionBootSector>(MakeNtfsSector(8, 786432)).GetStartingBlockForMFT(); },
         6291456},
        {"FAT32 type \"FAT32   \"", [] { return fatTypeValid("FAT32   "); }, 1},
        {"FAT32 type \"FAT32\" and not three blanks", [] { return fatTypeValid("FAT32\0\0\0"); }, 0},
        {"FAT32 type \"FAT32  x\"", [] { return fatTypeValid("FAT32  x"); }, 0},
        {"FAT32 type \"FAT16   \"", [] { return fatTypeValid("FAT16   "); }, 0},
        {"NTFS formatted", [] { return ntfsFormatted(8, 4); }, 1},
        {"NTFS with MFT cluster 0", [] { return ntfsFormatted(8, 0); }, 0},
        {"NTFS with 0 sectors per cluster", [] { return ntfsFormatted(0, 4); }, 0},
        {"NTFS with AA 55 at 510", [] { return ntfsFormatted(8, 4, 0x55AA); }, 0},
        {"HFS+ one extent of 31 at block 1: ranges",
         [] {
             return hfsRanges({{1, 31}}).size();
         },
         1},
        {"HFS+ one extent of 31 at block 1: first LBA",
         [] {
             return hfsRanges({{1, 31}}).begin()->start;
         },
         kFirst + 8},
        {"HFS+ one extent of 31 at block 1: blocks",
         [] {
             return hfsRanges({{1, 31}}).begin()->numBlocks;
         },
         248},
        {"HFS+ second extent, the first covering the volume: ranges",
         [] {
             // 31 blocks hold 31 * 4,096 * 8 = 1,015,808 bits, enough for 1,000,000 allocation
             // blocks, so the second extent is not needed and is left out.
             return hfsRanges({{1, 31}, {40, 2}}).size();
         },
         1},
        {"HFS+ of 2,000,000 blocks, second extent after the first: ranges",
         [] {
             // 2,000,000 bits need 62 blocks, more than the first extent's 31, so the second one
             // is taken as well.
             return hfsRanges({{1, 31}, {40, 2}}, 2000000).size();
         },
         2},
        {"HFS+ of 2,000,000 blocks, second extent inside the first: ranges",
         [&] {
             uint64_t size = 0;
             hfsTrace = hostvolumes::CaptureTraces([&] {
                 size = hfsRanges({{1, 31}, {20, 2}}, 2000000).size();
             });
             return size;
         },
         0},
        {"ext2 sectors per 4 KiB block", [] { return kExt2.GetNumBlocksInAllocBlock(); }, 8},
        {"ext2 groups", [] { return kExt2.GetNumAllocBlockGroups(); }, 8},
        {"ext2 descriptor table sectors", [] { return kExt2.GetNumBlocksInGdt(); }, 1},
        {"ext2 descriptor table offset", [] { return kExt2.GetBlockOffsetOfGdt(); }, 8},
        {"ext2 backup space, no reserved blocks", [] { return kExt2.GetNumAllocBlocksInBackupSpace(); }, 2},
        {"ext2 descriptor table offset, 1 KiB blocks",
         [] {
             // With blocks of 1 KiB the first data block is 1: the superblock lies there and the
             // table in block 2, at 2 * 2 = 4 sectors.
             return MakeExt2SuperBlock({65536, 1, 0, 8192, 0}).GetBlockOffsetOfGdt();
         },
         4},
        {"runs 11 20 0A: clusters",
         [] {
             return ntfsRuns({0x11, 0x20, 0x0A}).begin()->numBlocks;
         },
         0x20 * 8},
        {"runs 11 20 0A: at cluster 10",
         [] {
             return ntfsRuns({0x11, 0x20, 0x0A}).begin()->start;
         },
         kFirst + 80},
        {"then 11 10 F6: at cluster 0",
         [] {
             // A run's offset is signed and counts from the start of the run before: F6 is -10,
             // and 10 - 10 = 0.
             LbaRangesList const runs = ntfsRuns({0x11, 0x20, 0x0A, 0x11, 0x10, 0xF6});
             // With any other number of ranges the row answers 0, which cannot equal kFirst,
             // instead of stepping past the end of the list.
             return runs.size() == 2 ? std::next(runs.begin())->start : 0;
         },
         kFirst},
        {"25 runs: ranges",
         [&] {
             uint64_t size = 0;
             // The list is cut at 20 ranges and traced, not refused as a whole, so the first 20 of
             // the 25 come back.
             runsTrace = hostvolumes::CaptureTraces([&] { size = ntfsRuns(manyRuns(25)).size(); });
             return size;
         },
         20},
        {"the file name as the fourth attribute",
         [] {
             // The file name is looked for among the first three attributes, so one in fourth
             // place does not count.
             return MakeRecord({OtherAttribute(0x10, 0x60), OtherAttribute(0x20, 0x20),
                                OtherAttribute(0x40, 0x28), FileNameAttribute("$Bitmap")})
                 .IsBitmapRecord();
         },
         0},
        {"the file name as the third attribute",
         [] {
             return MakeRecord({OtherAttribute(0x10, 0x60), OtherAttribute(0x20, 0x20),
                                FileNameAttribute("$Bitmap")})
                 .IsBitmapRecord();
         },
         1},
        {"NTFS AU 5 of block 100,001", [] { return ntfsLba(100001, 5); }, 34856},
        {"NTFS parser, first byte 0x01: AU 0", [] { return bitOfFirstByteOne<NtfsBitmapBlockParser>(0); }, 1},
        {"HFS+ parser, first byte 0x01: AU 0", [] { return bitOfFirstByteOne<HfsPlusBitmapBlockParser>(0); },
         0},
        {"HFS+ parser, first byte 0x01: AU 7", [] { return bitOfFirstByteOne<HfsPlusBitmapBlockParser>(7); },
         1},
        {"all ones: the run from 4,090", runFrom4090, 6},
        {"the FAT's first block: the run starts at entry", fatRunStart, 2},
        {"the FAT's first block: its first LBA", [] { return Fat(5000).parser.GetFirstLBAFromBlock(5000); },
         900000},
        {"entry 130 of the FAT", [] { return Fat(5001).parser.GetLBAFromBlockAndAun(5001, 2); },
         900000 + 128 * 8},
        {"ext2 bitmap of group 0", [] { return ext2Locator().GetLba(0); }, kFirst + 2 * 8},
        {"ext2 bitmap of group 1", [] { return ext2Locator().GetLba(8); }, kFirst + 32770 * 8},
        {"ext2 bitmap of group 2", [] { return ext2Locator().GetLba(16); }, kFirst + 65536 * 8},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the rest.
    for (Vector const& vector : vectors) {
        EXPECT_EQ(vector.got(), vector.want) << vector.what;
    }
    // Extent 1 is {20, 2}: 2048 + 160 = 0x8a0, 16 LBAs long. It falls inside extent 0, which
    // covers 0x808 to 0x8ff, and the whole answer is then empty.
    EXPECT_THAT(hfsTrace,
                HasSubstr("found overlapping bitmap extents: extent 1 is LBAs 0x8a0-0x8af: extent 0 is "
                          "LBAs 0x808-0x8ff"));
    EXPECT_THAT(runsTrace, HasSubstr("virtual cluster run list appears to have > 20 clusters\n"));
}
