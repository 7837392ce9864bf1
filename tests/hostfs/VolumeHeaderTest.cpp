// HFS+ volume headers, ext2 superblocks and the NTFS `$Bitmap` record: their tests, the bounds
// every walk keeps over host bytes, and volumes made by xorriso, mke2fs and mkfs.ntfs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <vector>

#include "HostVolumes.h"
#include "hostfs/BitmapBlockParser.h"

using hosttables::PutBe;
using hosttables::PutLe;
using hosttables::Sector;
using hosttables::ViewAt;
using hosttables::ViewOf;
using hostvolumes::Bytes;
using hostvolumes::CaptureTraces;
using hostvolumes::DataAttribute;
using hostvolumes::FileNameAttribute;
using hostvolumes::MakeExt2SuperBlock;
using hostvolumes::MakeHfsHeader;
using hostvolumes::MakeRecord;
using hostvolumes::NumberAfter;
using hostvolumes::OtherAttribute;
using hostvolumes::Tool;
using testing::HasSubstr;

namespace {

// Both values are built into the expected trace texts below: LBA 0x848 is 2048 + 72, and 1048576
// blocks is the partition. Change one and those strings must change too.
constexpr uint64_t kFirst = 2048;
constexpr uint64_t kPartition = 1 << 20;

// Keeps the list's order, so comparing the vectors also checks the order of the ranges.
std::vector<LbaRange> rangesOf(LbaRangesList const& list) {
    return std::vector<LbaRange>(list.begin(), list.end());
}

// Three attributes, one fewer than the fuzz test's record. The byte offsets patched in the record
// test hold for this arrangement alone.
BitmapRecord bitmapRecord(std::vector<uint8_t> const& runs) {
    return MakeRecord({OtherAttribute(0x10, 0x60), FileNameAttribute("$Bitmap"), DataAttribute(runs)});
}

}  // namespace

TEST(HfsPlusHeaders, TheSignatureAndGeometryDecideWhatIsFollowed) {
    struct Case {
        char first, second;
        bool formatted;
    } const signatures[] = {
        {'H', '+', true}, {'H', 'X', true}, {'h', '+', false}, {'H', 'x', false}, {'H', '-', false}};
    for (Case const& c : signatures) {
        // The rest of the sector is zero, so the signature must decide without a valid geometry.
        // Letter case counts.
        Sector sector{};
        sector[0] = uint8_t(c.first);
        sector[1] = uint8_t(c.second);
        EXPECT_EQ(ViewOf<HfsPlusVolumeHeader>(sector).IsFormatted(), c.formatted) << c.first << c.second;
    }
    struct Geometry {
        uint32_t blockSize, totalBlocks;
        // The block size must be a multiple of 512 and neither number may be 0: 513 fails, while
        // one block of 512 bytes passes.
        bool valid;
    } const geometries[] = {{4096, 1000, true}, {512, 1, true},     {2048, 1000, true},
                            {0, 1000, false},   {513, 1000, false}, {4096, 0, false}};
    for (Geometry const& g : geometries) {
        HfsPlusVolumeHeader const header = MakeHfsHeader(g.blockSize, g.totalBlocks, {{1, 1}});
        EXPECT_EQ(header.IsGeometryValid(), g.valid) << g.blockSize << " " << g.totalBlocks;
        LbaRangesList ranges;
        // The lambda captures by reference, so one call yields both the ranges and the lines
        // traced while making them.
        std::string const trace =
            CaptureTraces([&] { ranges = header.GetBlocksOfAllocationBitmap(kFirst, kPartition); });
        // The header's single extent must give a range when the geometry is valid; when it is not,
        // nothing is returned and the reason is traced.
        EXPECT_EQ(ranges.empty(), !g.valid) << g.blockSize;
        EXPECT_EQ(trace.find("not followed: block size") != std::string::npos, !g.valid) << trace;
    }
}

TEST(HfsPlusHeaders, ExtentsBecomeRangesInDescriptorOrderAtAnyBlockSize) {
    struct Case {
        char const* what;
        uint32_t blockSize, totalBlocks;
        uint64_t first;
        // Start and count in allocation blocks, multiplied by blockSize / 512 and added to the
        // partition's start: at 4096, {10, 1} becomes 2048 + 80 for 8 blocks. At 2048, {3, 2}
        // becomes 2048 + 12 for 8.
        std::vector<std::pair<uint32_t, uint32_t>> extents;
        // How much survives depends on the fault. An extent past the partition keeps what came
        // before it, while an overlap discards the whole list. Extents beyond the need are
        // dropped: 32768 blocks take 32768 bits, one block of 4096 bytes, so the first extent is
        // enough.
        std::vector<LbaRange> ranges;
        // Null means that nothing at all may be traced.
        char const* trace;
    } const cases[] = {
        {"an empty descriptor does not end the walk",
         4096,
         8000000,
         kFirst,
         {{10, 1}, {0, 0}, {2, 1}},
         {{kFirst + 80, 8}, {kFirst + 16, 8}},
         nullptr},
        {"2 KiB blocks", 2048, 100000, kFirst, {{3, 2}}, {{kFirst + 12, 8}}, nullptr},
        {"512-byte blocks at LBA 0", 512, 5000, 0, {{3, 2}}, {{3, 2}}, nullptr},
        {"an extent past the partition ends the list",
         4096,
         8000000,
         kFirst,
         {{1, 1}, {kPartition / 8, 1}, {5, 1}},
         {{kFirst + 8, 8}},
         "bitmap extent past the partition of 1048576 blocks: extent 1 is LBAs 0x100800-0x100807"},
        {"an extent over an earlier one's start empties the list",
         4096,
         8000000,
         kFirst,
         {{10, 2}, {9, 2}},
         {},
         "found overlapping bitmap extents: extent 1 is LBAs 0x848-0x857: extent 0 is LBAs 0x850-0x85f"},
        {"extents past what the volume's blocks need are ignored",
         4096,
         4096 * 8,
         kFirst,
         {{1, 1}, {7, 1}},
         {{kFirst + 8, 8}},
         "ignoring HFS+ bitmap extent 1 alloc block 0x7 num blocks 8 blocks already in bitmap 8 blocks in "
         "vol 32768"},
    };
    for (Case const& c : cases) {
        HfsPlusVolumeHeader const header = MakeHfsHeader(c.blockSize, c.totalBlocks, c.extents);
        LbaRangesList ranges;
        std::string const trace =
            CaptureTraces([&] { ranges = header.GetBlocksOfBitmap(0, c.first, kPartition); });
        EXPECT_EQ(rangesOf(ranges), c.ranges) << c.what;
        // For a null trace the empty substring matches any text, so the next check is the one that
        // demands silence.
        EXPECT_THAT(trace, HasSubstr(c.trace == nullptr ? "" : c.trace)) << c.what;
        EXPECT_EQ(trace.empty(), c.trace == nullptr) << c.what << "\n" << trace;
    }
}

TEST(HfsPlusHeaders, XorrisosAllocationFileMarksEveryBlockOfItsVolumeAtFourSectorsABlock) {
    REQUIRE_TOOL("xorriso", "xorriso");
    hosttables::ImageFile image(1);
    std::string const tree = image.Path() + ".tree";
    // 300000 bytes fill 147 blocks of 2 KiB, which gives the bitmap a run of used blocks to mark.
    Tool("mkdir " + tree + " && head -c 300000 /dev/zero > " + tree + "/a && echo hi > " + tree + "/b");
    Tool("xorriso -as mkisofs -hfsplus -apm-block-size 512 -o " + image.Path() + " " + tree);
    // The Apple map's HFS+ entry.
    uint64_t first = 0, blocks = 0;
    for (uint64_t lba = 1; lba < 8; ++lba) {
        Sector const entry = image.Read(lba);
        // The type string at byte 48 picks the entry. Its start and length in blocks are
        // big-endian at bytes 8 and 12.
        if (std::string(reinterpret_cast<char const*>(entry.data()) + 48) == "Apple_HFS") {
            first = (uint64_t(entry[8]) << 24) | (entry[9] << 16) | (entry[10] << 8) | entry[11];
            blocks = (uint64_t(entry[12]) << 24) | (entry[13] << 16) | (entry[14] << 8) | entry[15];
        }
    }
    // Still 0 if no entry matched; the header would then be read from the wrong place.
    ASSERT_NE(first, 0u);
    // The header lies 1024 bytes into the volume, which is 2 sectors.
    auto const header = ViewAt<HfsPlusVolumeHeader>(image, first + 2);
    ASSERT_TRUE(header.IsFormatted());
    ASSERT_TRUE(header.IsGeometryValid());
    EXPECT_EQ(header.GetBlockSize(), 2048u);
    LbaRangesList const ranges = header.GetBlocksOfBitmap(0, first, blocks);
    ASSERT_FALSE(ranges.empty());
    // The map's set bits, most significant first, are the volume's used blocks.
    Sector const raw = image.Read(first + 2);
    // The header's free block count, big-endian at byte 48, read from the raw sector as a figure
    // independent of the bitmap.
    uint32_t const free = (uint32_t(raw[48]) << 24) | (raw[49] << 16) | (raw[50] << 8) | raw[51];
    // The block counter runs on across sectors and ranges, so the ranges must come in the bitmap's
    // own order for bit and block to agree.
    uint64_t used = 0, block = 0;
    // No LBA parameters are set, since the test reads bits by index and asks for no address.
    HfsPlusBitmapBlockParser parser;
    for (LbaRange const& range : ranges) {
        EXPECT_GE(range.start, first);
        EXPECT_LE(range.GetEnd(), first + blocks);
        for (uint64_t lba = range.start; lba < range.GetEnd(); ++lba) {
            std::vector<uint8_t> bytes = image.ReadBytes(lba, 1);
            // The parser is handed a pointer to this sector's bytes, so it is set again for each
            // sector, while the vector is alive.
            parser.SetAllocBlockAddr(lba, reinterpret_cast<LogicalBlock const*>(bytes.data()), 1);
            // One sector has 4096 bits. The second condition leaves out the bits after the
            // volume's last block, which stand for no block.
            for (unsigned bit = 0; bit < 4096 && block < header.GetTotalBlocks(); ++bit, ++block) {
                used += parser.GetValueOfBitInBlock(bit);
            }
        }
    }
    // Fails if the ranges hold fewer bits than the volume has blocks, a case where the count of
    // used blocks would mean little.
    EXPECT_EQ(block, header.GetTotalBlocks());
    EXPECT_EQ(used, header.GetTotalBlocks() - free);
}

TEST(Ext2SuperBlocks, GeometryTestAndGettersHoldForAnyFields) {
    struct Case {
        char const* what;
        // The block size is 1024 << log, accepted up to 6, or 64 KiB. Blocks per group must be a
        // non-zero multiple of 8 and fit one bitmap block: at log 2 that is 4096 * 8 = 32768, so
        // 32776 fails by a single byte. Incompatible features 0x10, 0x80 and 0x200 are refused,
        // while 0x2 and 0x4 leave the layout alone.
        uint32_t log, blocksPerGroup, incompat;
        bool valid;
    } const cases[] = {
        {"4 KiB blocks", 2, 32768, 0, true},
        {"64 KiB blocks, 8 a group", 6, 8, 0, true},
        {"log block size 7", 7, 8192, 0, false},
        {"log block size 31", 31, 8192, 0, false},
        {"0 blocks per group", 2, 0, 0, false},
        {"12 blocks per group", 2, 12, 0, false},
        {"more blocks per group than one bitmap block has bits", 2, 32776, 0, false},
        {"64-byte descriptors", 2, 32768, 0x80, false},
        {"meta block groups", 2, 32768, 0x10, false},
        {"flexible block groups", 2, 32768, 0x200, false},
        {"file type and journal recovery only", 2, 32768, 0x2 | 0x4, true},
    };
    for (Case const& c : cases) {
        Ext2SuperBlock superBlock = MakeExt2SuperBlock({262144, 0, c.log, c.blocksPerGroup, 7});
        // The maker takes no feature bits, so they are written straight into the field at byte 96.
        PutLe(static_cast<uint8_t*>(superBlock.Address()) + 96, 4, c.incompat);
        EXPECT_EQ(superBlock.IsGeometryValid(), c.valid) << c.what;
        // Whatever the fields, the getters answer without dividing by 0 or shifting past the width.
        superBlock.GetNumBlocksInGdt();
        superBlock.GetNumBlocksInBitmap();
        superBlock.GetNumAllocBlocksInBackupSpace();
        superBlock.GetNumBlocksInVolume();
    }
    Ext2SuperBlock const huge = MakeExt2SuperBlock({0xFFFFFFFF, 0, 6, 8, 0});
    // A 64 KiB block is 128 sectors, so the product needs more than 32 bits.
    EXPECT_EQ(huge.GetNumBlocksInVolume(), 0xFFFFFFFFull * 128);
    // 0xFFFFFFFF / 8 rounded up. Adding 7 before the division would wrap in 32 bits and give 0.
    EXPECT_EQ(huge.GetNumAllocBlockGroups(), 0x20000000u);
    // Blocks are counted from the first data block: 100 - 1 = 99 blocks still need one group.
    EXPECT_EQ(MakeExt2SuperBlock({100, 1, 0, 8192, 0}).GetNumAllocBlockGroups(), 1u);
    // A volume of no blocks has no groups, and so no descriptor table.
    EXPECT_EQ(MakeExt2SuperBlock({0, 0, 0, 8192, 0}).GetNumBlocksInGdt(), 0u);
}

TEST(Ext2SuperBlocks, ImportantDifferencesAreTheOnesThatMoveBitmaps) {
    // The baseline. Each case changes one field of a copy, so its value must differ from the one
    // here: 64 against 63 reserved blocks, log 1 against 2.
    Ext2SuperBlock const stored = MakeExt2SuperBlock({262144, 0, 2, 32768, 63});
    struct Case {
        char const* what;
        size_t offset, width;
        uint64_t value;
        // True for fields from which the places of the bitmaps are worked out. The mount count and
        // the free block count change in ordinary use and move nothing.
        bool important;
    } const cases[] = {
        {"mount count", 52, 2, 9, false},     {"free blocks", 12, 4, 99, false},
        {"block count", 4, 4, 262143, true},  {"blocks per group", 32, 4, 16384, true},
        {"log block size", 24, 4, 1, true},   {"reserved descriptor blocks", 206, 2, 64, true},
        {"first data block", 20, 4, 1, true}, {"flexible block groups", 96, 4, 0x200, true},
    };
    for (Case const& c : cases) {
        Ext2SuperBlock changed = stored;
        PutLe(static_cast<uint8_t*>(changed.Address()) + c.offset, c.width, c.value);
        EXPECT_EQ(stored.HasImportantDifferences(changed), c.important) << c.what;
        // Equality is the stricter test: it sees the unimportant changes too.
        EXPECT_FALSE(stored == changed) << c.what;
    }
    EXPECT_FALSE(stored.HasImportantDifferences(stored));

    std::ostringstream out;
    // The numbers must print in decimal although the stream is set to hex, and the stream must
    // come back still in hex, which the 255 printed as ff shows.
    out << std::hex << stored << 255;
    EXPECT_EQ(out.str(),
              "Ext2/3\n"
              "Creator OS                                   Linux\n"
              "Alloc block size (bytes)                      4096\n"
              "Alloc blocks per group                       32768\n"
              "Total Alloc blocks                          262144\n"
              "Total groups                                     8\n"
              "ff");
}

TEST(BitmapRecords, EveryWalkStaysInsideTheRecordAndItsBytesInUse) {
    // The record made: attributes at 0x38 (0x60 long), 0x98 (the file name, its name at 0xF2) and
    // 0x100 (the data, its run list at 0x140); bytes in use 0x150.
    std::vector<uint8_t> const oneRun = {0x11, 0x20, 0x0A};
    std::vector<LbaRange> const oneRange = {{kFirst + 80, 256}};
    auto put = [](size_t offset, size_t width, uint64_t value) {
        // Captured by value, because the returned function runs after put has returned and its
        // arguments are gone.
        return [=](uint8_t* record) { PutLe(record + offset, width, value); };
    };
    struct Case {
        char const* what;
        // The low half of a run's header is the size of its length field, the high half that of
        // its signed offset from the previous run. After cluster 10, offset 0xF0 is -16 and leads
        // to -6, traced as 18446744073709551610. Header 0x10 has no length field, so it ends the
        // list. Offset bytes past the eighth are ignored.
        std::vector<uint8_t> runs;
        // Patches the finished record. For instance, 0x3C is the first attribute's length at 0x38
        // + 4, and 0xFE is the last letter of the name, 12 bytes after 0xF2.
        std::function<void(uint8_t*)> change;
        // Separate from the ranges, as the two calls judge different things: with another name or
        // magic the record is no bitmap record, yet its runs are still read. A resident data
        // attribute gives the reverse.
        bool isBitmap;
        std::vector<LbaRange> ranges;
        // Null demands that neither call traces anything.
        char const* trace;
    } const cases[] = {
        {"as made", oneRun, nullptr, true, oneRange, nullptr},
        {"bytes in use 0xFFFF",
         oneRun,
         put(0x18, 2, 0xFFFF),
         false,
         {},
         "failed to find the Filename attribute"},
        {"bytes in use ending inside the file name",
         oneRun,
         put(0x18, 2, 0xB8),
         false,
         {},
         "failed to find the Data attribute"},
        {"the first attribute past bytes in use",
         oneRun,
         put(0x14, 2, 0x3F8),
         false,
         {},
         "failed to find the Filename attribute"},
        {"an attribute of length 0", oneRun, put(0x3C, 4, 0), false, {}, "failed to find the Data attribute"},
        {"an attribute length that is no multiple of 8",
         oneRun,
         put(0x3C, 4, 0x5C),
         false,
         {},
         "failed to find the Filename attribute"},
        {"an attribute running past the record",
         oneRun,
         put(0x3C, 4, 0x7FFFFFF8),
         false,
         {},
         "failed to find the Filename attribute"},
        {"a file-name value of 0x44 bytes", oneRun, put(0x98 + 16, 4, 0x44), false, oneRange,
         "filename attribute for predicted bitmap record is not long enough"},
        {"a value offset that puts the name past its attribute", oneRun, put(0x98 + 20, 2, 0x3F0), false,
         oneRange, "filename attribute for predicted bitmap record is not long enough"},
        {"another name", oneRun, put(0xFE, 1, 'P'), false, oneRange,
         "unicode string in filename attribute failed to match L\"$Bitmap\""},
        {"another magic", oneRun, put(3, 1, 'F'), false, oneRange, nullptr},
        {"a resident data attribute",
         oneRun,
         put(0x108, 1, 0),
         true,
         {},
         "failed to find the Data attribute"},
        {"a run list past its attribute",
         oneRun,
         put(0x120, 2, 0x48),
         true,
         {},
         "failed to find the Data attribute"},
        {"a run whose fields pass the attribute ends the list",
         {0x11, 0x20, 0x0A, 0x4F},
         nullptr,
         true,
         oneRange,
         nullptr},
        {"a run below cluster 0 ends the list",
         {0x11, 0x10, 0x0A, 0x11, 0x10, 0xF0, 0x11, 0x01, 0x30},
         nullptr,
         true,
         {{kFirst + 80, 128}},
         "bitmap run of 16 clusters at cluster 18446744073709551610 passes the partition"},
        {"a cluster number of 4 bytes",
         {0x41, 0x10, 0x00, 0x01, 0x00, 0x00},
         nullptr,
         true,
         {{kFirst + 2048, 128}},
         nullptr},
        {"a cluster number of 9 bytes, its high byte ignored",
         {0x91, 0x10, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x7F},
         nullptr,
         true,
         {{kFirst + 40, 128}},
         nullptr},
        {"a run past the partition ends the list",
         {0x11, 0x10, 0x0A, 0x31, 0x10, 0x00, 0x00, 0x02},
         nullptr,
         true,
         {{kFirst + 80, 128}},
         "passes the partition of 1048576 blocks"},
        {"no count ends the list", {0x10, 0x0A}, nullptr, true, {}, nullptr},
    };
    for (Case const& c : cases) {
        // Built afresh for each case, so that no patch carries over to the next.
        BitmapRecord record = bitmapRecord(c.runs);
        // A null in the table makes an empty std::function, which tests false here; calling it
        // would throw.
        if (c.change) {
            c.change(Bytes(record));
        }
        bool isBitmap = false;
        LbaRangesList ranges;
        // Both calls share one capture, so an expected line may come from either of them.
        std::string const trace = CaptureTraces([&] {
            isBitmap = record.IsBitmapRecord();
            ranges = record.GetBlocksOfBitmap(8, kFirst, kPartition);
        });
        EXPECT_EQ(isBitmap, c.isBitmap) << c.what;
        EXPECT_EQ(rangesOf(ranges), c.ranges) << c.what;
        if (c.trace != nullptr) {
            EXPECT_THAT(trace, HasSubstr(c.trace)) << c.what;
        } else {
            EXPECT_EQ(trace, "") << c.what;
        }
    }
    // Record 6 at 2 blocks a record: 6291456 + 12.
    EXPECT_EQ(Mft::GetStartingBlockOfBitmapRecord(6291456), 6291468u);
}

TEST(BitmapRecords, MkfsNtfsPutsTheBitmapRecordAtMftPlus12WithTheRunsNtfsinfoLists) {
    REQUIRE_TOOL("mkfs.ntfs", "ntfs-3g");
    REQUIRE_TOOL("ntfsinfo", "ntfs-3g");
    struct Case {
        char const* clusterSize;
        // At 4096 the clusters are 8 blocks and at 512 just one, so a forgotten multiplication by
        // the cluster size shows in the first case.
        uint64_t sectors;
    } const cases[] = {{"4096", 131072}, {"512", 65536}};
    for (Case const& c : cases) {
        hosttables::ImageFile image(c.sectors);
        // The -p option records kFirst as the partition's start in the boot sector, though the
        // image holds the volume from its own sector 0.
        Tool("mkfs.ntfs -F -f -q -c " + std::string(c.clusterSize) + " -p " + std::to_string(kFirst) + " " +
             image.Path());
        auto const boot = ViewAt<NtfsPartitionBootSector>(image, 0);
        ASSERT_TRUE(boot.IsFormatted()) << c.clusterSize;
        EXPECT_TRUE(boot.IsGeometryValid());
        EXPECT_FALSE(boot.AreWarningMsgsPresent());
        std::string const volume = Tool("ntfsinfo -m " + image.Path());
        EXPECT_EQ(boot.GetNumBlocksPerCluster() * 512u, NumberAfter(volume, "Cluster Size:"));
        // ntfsinfo gives the MFT's place in clusters, so it is multiplied into blocks before
        // comparing.
        EXPECT_EQ(boot.GetStartingBlockForMFT(),
                  NumberAfter(volume, "LCN of Data Attribute for FILE_MFT:") * boot.GetNumBlocksPerCluster());

        // The partition at kFirst: the record's block from there, the runs as host LBAs.
        uint64_t const recordLba =
            Mft::GetStartingBlockOfBitmapRecord(kFirst + boot.GetStartingBlockForMFT());
        // recordLba is an address on the host disk; subtracting kFirst gives the sector in the
        // image.
        auto const record = ViewAt<BitmapRecord>(image, recordLba - kFirst);
        EXPECT_TRUE(record.IsBitmapRecord()) << c.clusterSize;
        // Inode 6 is `$Bitmap`. The tool's own listing of its runs is the independent answer to
        // compare with.
        std::string const runs = Tool("ntfsinfo -v -i 6 " + image.Path());
        std::vector<LbaRange> expected;
        // If the heading is missing, find gives npos and substr throws, which fails the test.
        std::string const listed = runs.substr(runs.find("Runlist:"));
        // Rows of three hexadecimal numbers after the heading: each run's VCN, LCN and length.
        std::istringstream rows(listed.substr(listed.find('\n') + 1));
        // rfind with position 0 tests for a prefix, so the loop ends at the first row that does
        // not begin with 0x, or when fewer than three words are left.
        for (std::string vcn, lcn, length; rows >> vcn >> lcn >> length && vcn.rfind("0x", 0) == 0;) {
            expected.push_back(
                LbaRange(kFirst + std::stoull(lcn, nullptr, 16) * boot.GetNumBlocksPerCluster(),
                         std::stoull(length, nullptr, 16) * boot.GetNumBlocksPerCluster()));
        }
        // Without this, a listing that could not be parsed would equal an empty answer from the
        // record and pass.
        ASSERT_FALSE(expected.empty()) << runs;
        EXPECT_EQ(rangesOf(record.GetBlocksOfBitmap(boot.GetNumBlocksPerCluster(), kFirst, c.sectors)),
                  expected)
            << c.clusterSize;
    }
}
