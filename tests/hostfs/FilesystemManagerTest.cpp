/*
 * Exercises the process-wide registry that maps a LUN and partition number to the volume found
 * there, and the parsers and ext2 bitmap locators it hands out. The builders at the top make boot
 * sectors, superblocks and allocation maps from a few numbers, so that expected LBAs can be worked
 * out by hand. Tests share one registry instance, so the fixture records the keys they use and
 * removes them afterwards. The cases then go through adding, replacing, renumbering and refusing
 * volumes, configuring parsers, printing the registry, and the calls that end the process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "HostTables.h"
#include "HostVolumes.h"
#include "hostfs/Ext2BitmapLocator.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/VolParsers.h"
#include "services/IOTracker.h"
#include "snoop/Cabub.h"
#include "support/Helpers.h"

using hosttables::PutLe;
using hosttables::Sector;
using hosttables::ViewOf;
using hostvolumes::CaptureTraces;
using hostvolumes::Ext2Geometry;
using hostvolumes::MakeDescriptorTable;
using hostvolumes::MakeExt2SuperBlock;
using hostvolumes::MakeFat32Sector;
using hostvolumes::MakeHfsHeader;
using hostvolumes::MakeNtfsSector;
using testing::HasSubstr;
using testing::Not;
using Fs = FilesystemManager;

namespace {

// The FAT count is fixed at 2, so the data area begins at partition start + reserved + 2 *
// fatSize. The expected first clusters below depend on that.
Fat32PartitionBootSector fat32(unsigned sectorsPerCluster, unsigned reserved, uint32_t fatSize) {
    return ViewOf<Fat32PartitionBootSector>(MakeFat32Sector(sectorsPerCluster, reserved, 2, fatSize));
}

NtfsPartitionBootSector ntfs(unsigned sectorsPerCluster, uint64_t mftCluster) {
    return ViewOf<NtfsPartitionBootSector>(MakeNtfsSector(sectorsPerCluster, mftCluster));
}

// 4 KiB blocks, 32768 blocks per group, no first data block.
Ext2Geometry ext2Geometry(uint32_t blocks) {
    // The 2 is the block size exponent: 1024 << 2 = 4096 bytes, which makes one ext2 block 8
    // sectors in the LBA sums below.
    return {blocks, 0, 2, 32768, 0};
}

// A bitmap of the map `ranges`, as the bitmap container makes one.
std::unique_ptr<Bbub> mapOf(LbaRangesList const& ranges) {
    auto map = std::make_unique<Bbub>(0, 0);
    IOTracker iot(IOTracker::ReadWrite);
    // The lock is taken on the heap object, not on the pointer, so it is still valid when it is
    // released after `map` has been handed to the caller.
    Abub::FreshLock hold(*map);
    // An empty map that receives its first ranges must report growth; any other answer fails the
    // calling test here.
    EXPECT_EQ(map->UpdateBlock2BitMapping(ranges, iot), Cabub::UpdateType_Grown);
    return map;
}

Ext2SuperBlock withMountCount(Ext2SuperBlock superBlock, uint16_t count) {
    // Bytes 52 and 53 of an ext2 superblock hold its mount count, a field that plays no part in
    // the geometry. The superblock is taken by value, so the caller's copy keeps its old count.
    PutLe(static_cast<uint8_t*>(superBlock.Address()) + 52, 2, count);
    return superBlock;
}

}  // namespace

class FilesystemManagerTest : public kovtest::BoxTest {
  protected:
    void TearDown() override {
        for (auto [lun, partition] : mKeys) {
            // The result is ignored because a test may already have removed or renumbered the
            // volume, and removing a missing key just returns false.
            fs.Remove(lun, partition);
        }
        BoxTest::TearDown();
    }
    // Every key a test registers goes on the list, so the next test starts with an empty registry.
    std::pair<unsigned long, unsigned> key(unsigned long lun, unsigned partition) {
        // A set lets a test name the same key twice. A number that a volume is renumbered to must
        // be listed as well, since the volume sits there at the end.
        mKeys.insert({lun, partition});
        return {lun, partition};
    }

    Fs& fs = Fs::GetInstance();
    std::set<std::pair<unsigned long, unsigned>> mKeys;
};

TEST_F(FilesystemManagerTest, TheRegistryAsOneTable) {
    // Asking for the format of an unregistered key is allowed and gives FsFormat_None, whereas
    // GetFirstCluster on such a key is fatal.
    EXPECT_EQ(fs.GetVolumeFormat(0, 0), Fs::FsFormat_None) << "nothing registered";

    auto [lun, p] = key(0, 1);
    // The volume counts are static, so the test compares them with a value read beforehand instead
    // of assuming they start at zero.
    unsigned const ntfsBefore = Fs::GetNumNtfsVolumes();
    EXPECT_TRUE(fs.AddNtfsPartitionBootSector(lun, p, ntfs(8, 4)));
    EXPECT_FALSE(fs.AddNtfsPartitionBootSector(lun, p, ntfs(8, 4))) << "the same sector again";
    EXPECT_EQ(Fs::GetNumNtfsVolumes(), ntfsBefore + 1);
    EXPECT_EQ(fs.GetVolumeFormat(lun, p), Fs::FsFormat_Ntfs);
    // The MFT offset is in sectors: cluster 4 * 8 sectors per cluster = 32. Moving it to cluster 5
    // gives 40 below.
    EXPECT_EQ(fs.GetBlockOffsetOfMft(lun, p), 32u);
    EXPECT_TRUE(fs.AddNtfsPartitionBootSector(lun, p, ntfs(8, 5))) << "a changed sector replaces";
    EXPECT_EQ(fs.GetBlockOffsetOfMft(lun, p), 40u);
    EXPECT_EQ(Fs::GetNumNtfsVolumes(), ntfsBefore + 1);

    // A FAT32 volume at LBA 63 with 32 reserved sectors and two FATs of 0x7FF80 sectors.
    auto [fatLun, fatP] = key(1, 0);
    unsigned const fatBefore = Fs::GetNumFat32Volumes();
    EXPECT_TRUE(fs.AddFat32PartitionBootSector(fatLun, fatP, 0xFFFFE9D6, fat32(64, 32, 0x7FF80)));
    // 63 + 32 reserved + 2 * 524160 (0x7FF80) = 1048415.
    EXPECT_EQ(fs.GetFirstCluster(fatLun, fatP, 63), 1048415u);
    EXPECT_EQ(fs.GetNumBlocksInCluster(fatLun, fatP), 64u);
    EXPECT_TRUE(fs.AddFat32PartitionBootSector(fatLun, fatP, 0xFFFFE9D6, fat32(32, 32, 0x7FF80)));
    EXPECT_EQ(Fs::GetNumFat32Volumes(), fatBefore + 1) << "replaced, not added";
    EXPECT_EQ(fs.GetNumBlocksInCluster(fatLun, fatP), 32u);

    // Keys: (LUN << 16) | partition.
    auto [hfsLun, hfsP] = key(3, 5);
    EXPECT_TRUE(fs.AddHfsPlusVolumeHeader(hfsLun, hfsP, MakeHfsHeader(4096, 1000, {{1, 1}})));
    // Without a partition the question covers the whole LUN. LUNs 2 and 4 hold nothing here, so a
    // search that ran over into a neighbouring LUN's keys would show up below.
    EXPECT_TRUE(fs.HasVolume(3));
    EXPECT_TRUE(fs.HasVolume(3, 5));
    EXPECT_FALSE(fs.HasVolume(3, 4));
    EXPECT_FALSE(fs.HasVolume(4));
    EXPECT_FALSE(fs.HasVolume(2));
    // 4096-byte blocks / 512 = 8 sectors.
    EXPECT_EQ(fs.GetNumBlocksInCluster(3, 5), 8u);
    // HFS+ allocation blocks are counted from the start of the volume, so the first cluster is the
    // partition's own first LBA.
    EXPECT_EQ(fs.GetFirstCluster(3, 5, 2048), 2048u);

    // Renumbering moves the volume.
    key(1, 4);
    key(1, 5);
    EXPECT_TRUE(fs.AddHfsPlusVolumeHeader(1, 4, MakeHfsHeader(8192, 1000, {{1, 1}})));
    EXPECT_TRUE(fs.RemapPartition(1, 4, 5));
    EXPECT_FALSE(fs.HasVolume(1, 4));
    EXPECT_EQ(fs.GetVolumeFormat(1, 5), Fs::FsFormat_HfsPlus);
    // 8192 / 512 = 16, which shows that the volume's data moved along with its number.
    EXPECT_EQ(fs.GetNumBlocksInCluster(1, 5), 16u);
    EXPECT_FALSE(fs.RemapPartition(1, 4, 6)) << "nothing to move";
    EXPECT_FALSE(fs.Remove(1, 4)) << "nothing to remove";
    EXPECT_TRUE(fs.Remove(1, 5));
    EXPECT_FALSE(fs.HasVolume(1, 5));
    EXPECT_TRUE(fs.HasVolume(1, 0)) << "the LUN's other volume stays";

    // A FAT32 boot sector with 0 sectors per cluster is refused.
    auto [badLun, badP] = key(2, 0);
    // The init-captures give the lambda ordinary variables, because a structured binding cannot
    // portably be captured by name before C++20.
    std::string const trace = CaptureTraces([&, badLun = badLun, badP = badP] {
        EXPECT_FALSE(fs.AddFat32PartitionBootSector(badLun, badP, 0xFFFFE9D6, fat32(0, 32, 0x7FF80)));
    });
    EXPECT_THAT(trace, HasSubstr("AddFat32PartitionBootSector: lun 2 partition 0"));
    EXPECT_FALSE(fs.HasVolume(badLun, badP));
    EXPECT_EQ(fs.GetVolumeFormat(badLun, badP), Fs::FsFormat_None);
}

TEST_F(FilesystemManagerTest, AnExt2VolumeTakesOnlyASuperblockThatMovesItsBitmaps) {
    // The descriptor table comes with the superblock, as in one host write: what the LUN holds
    // there (zeros, or nothing readable, depending on what ran before) does not count.
    auto [lun, p] = key(0, 2);
    // 100000 blocks in groups of 32768 make four groups, the last one partly filled, hence four
    // descriptors in the table. Groups 0, 1 and 3 have their bitmap two blocks in (98306 = 3 *
    // 32768 + 2), and group 2 has it in its first block.
    Ext2SuperBlock const original = MakeExt2SuperBlock(ext2Geometry(100000));
    std::vector<uint8_t> const table = MakeDescriptorTable({2, 32770, 65536, 98306});
    // With 4 KiB blocks the descriptor table is in block 1, that is 8 sectors after the volume's
    // first LBA. One 512-byte sector has room for 16 descriptors of 32 bytes.
    CarriedBlocks const carried{2048 + 8, 1, table.data()};
    unsigned const before = Fs::GetNumExt2Volumes();
    EXPECT_TRUE(fs.AddExt2SuperBlock(lun, p, 2048, 800000, original, carried));
    EXPECT_EQ(Fs::GetNumExt2Volumes(), before + 1);
    EXPECT_EQ(fs.GetNumBlocksInCluster(lun, p), 8u);
    EXPECT_EQ(fs.GetFirstCluster(lun, p, 2048), 2048u);
    EXPECT_EQ(fs.GetExt2BitmapLocator(lun, p).GetBackupGroups(), (std::vector<uint32_t>{0, 1, 3}));

    // Another mount count: nothing changes, the stored bytes included.
    std::string const same = CaptureTraces([&, lun = lun, p = p] {
        EXPECT_FALSE(fs.AddExt2SuperBlock(lun, p, 2048, 800000, withMountCount(original, 9)));
    });
    EXPECT_THAT(same, Not(HasSubstr("Reconfigure")));
    // The comparison is with the superblock as first added, so the mount count of 9 must not have
    // been stored.
    EXPECT_TRUE(fs.GetExt2SuperBlock(lun, p) == original);

    // Another block count: taken, and the locator rebuilt from the table that comes with it.
    Ext2SuperBlock const grown = MakeExt2SuperBlock(ext2Geometry(200000));
    // 200000 blocks need seven groups of 32768. Group 5 has its bitmap at 5 * 32768 + 2 = 163842
    // and so joins the backup groups.
    std::vector<uint8_t> const grownTable =
        MakeDescriptorTable({2, 32770, 65536, 98306, 131072, 163842, 196608});
    EXPECT_TRUE(fs.AddExt2SuperBlock(lun, p, 2048, 800000, grown, {2048 + 8, 1, grownTable.data()}));
    EXPECT_TRUE(fs.GetExt2SuperBlock(lun, p) == grown);
    EXPECT_EQ(Fs::GetNumExt2Volumes(), before + 1);
    EXPECT_EQ(fs.GetExt2BitmapLocator(lun, p).GetBackupGroups(), (std::vector<uint32_t>{0, 1, 3, 5}));

    // Another group size reaches the locator's geometry; its descriptors come in a later write.
    Ext2SuperBlock const regrouped = MakeExt2SuperBlock({200000, 0, 2, 16384, 0});
    std::vector<uint8_t> zeros(512);
    // The superblock is accepted although the descriptors carried with it are zeros. Until real
    // ones arrive, the new group size is known but no bitmap can be found.
    EXPECT_TRUE(fs.AddExt2SuperBlock(lun, p, 2048, 800000, regrouped, {2048 + 8, 1, zeros.data()}));
    EXPECT_EQ(fs.GetExt2BitmapLocator(lun, p).GetNumAllocBlocksInGroup(), 16384u);
    LbaRange bitmap;
    // This range includes the sectors that turn out to be group 1's bitmap once the descriptors
    // are known, so the refusal is due to the missing descriptors and not to the place asked
    // about.
    EXPECT_FALSE(fs.IsExt2Bitmap(lun, p, LbaRange(2048 + 16384 * 8 - 4, 100), bitmap))
        << "no descriptor yet: no bitmap";
    // Sectors 2048 to 2055 end right before the table at 2056, so the update touches no descriptor
    // and reports no change.
    EXPECT_FALSE(fs.UpdateExt2Descriptors(lun, p, {2048, 8, zeros.data()})) << "blocks before the table";
    std::vector<uint8_t> const regroupedTable = MakeDescriptorTable(
        {2, 16386, 32768, 49154, 65536, 81922, 98304, 114690, 131072, 147458, 163840, 180226, 196608});
    EXPECT_TRUE(fs.UpdateExt2Descriptors(lun, p, {2048 + 8, 1, regroupedTable.data()}));
    EXPECT_FALSE(fs.UpdateExt2Descriptors(lun, 3, {2048 + 8, 1, regroupedTable.data()})) << "no volume";

    // The bitmap of group 1 lies after its copy's backup space, of group 2 in its first block.
    EXPECT_TRUE(fs.IsExt2Bitmap(lun, p, LbaRange(2048 + 16386 * 8 - 4, 100), bitmap));
    // The answer is the whole bitmap block, not the part of the query that hit it: the query
    // starts 4 sectors earlier and runs for 100, the result is the 8 sectors from 133136.
    EXPECT_EQ(bitmap, LbaRange(2048 + 16386 * 8, 8));
    EXPECT_TRUE(fs.IsExt2Bitmap(lun, p, LbaRange(2048 + 32768 * 8, 1), bitmap));
    // These sectors hold the descriptor table itself, which must not be taken for a bitmap.
    EXPECT_FALSE(fs.IsExt2Bitmap(lun, p, LbaRange(2048 + 8, 8), bitmap));
    // FindExt2Bitmap answers false where there is no volume. IsExt2Bitmap is stricter: on a volume
    // of another format it is fatal.
    EXPECT_FALSE(fs.FindExt2Bitmap(lun, 3, LbaRange(2048 + 16386 * 8, 8), bitmap)) << "no volume there";

    // A superblock whose geometry the model cannot follow is refused and the volume kept.
    EXPECT_FALSE(fs.AddExt2SuperBlock(lun, p, 2048, 800000, MakeExt2SuperBlock({200000, 0, 7, 16384, 0})));
    EXPECT_TRUE(fs.GetExt2SuperBlock(lun, p) == regrouped);
}

TEST_F(FilesystemManagerTest, ViewsTheModelCannotComputeWithAreRefused) {
    struct Case {
        char const* what;
        std::function<bool(unsigned long, unsigned)> add;
    } const cases[] = {
        {"NTFS of 3 sectors per cluster",
         [&](unsigned long l, unsigned q) { return fs.AddNtfsPartitionBootSector(l, q, ntfs(3, 4)); }},
        {"HFS+ of 1000-byte blocks",
         [&](unsigned long l, unsigned q) {
             return fs.AddHfsPlusVolumeHeader(l, q, MakeHfsHeader(1000, 10, {}));
         }},
        {"HFS+ of no blocks",
         [&](unsigned long l, unsigned q) {
             return fs.AddHfsPlusVolumeHeader(l, q, MakeHfsHeader(4096, 0, {}));
         }},
        {"FAT32 whose data area begins past its partition",
         [&](unsigned long l, unsigned q) {
             // The cluster size is valid by itself. The data area would begin 32 + 2 * 524160 =
             // 1048352 sectors in, far past a partition of 1000.
             return fs.AddFat32PartitionBootSector(l, q, 1000, fat32(8, 32, 0x7FF80));
         }},
        {"ext2 of 0 blocks per group",
         [&](unsigned long l, unsigned q) {
             return fs.AddExt2SuperBlock(l, q, 0, 100000, MakeExt2SuperBlock({1000, 0, 0, 0, 0}));
         }},
    };
    unsigned partition = 0;
    for (Case const& c : cases) {
        // A partition number per case keeps the HasVolume check below from seeing the result of
        // another case.
        auto [lun, p] = key(4, partition++);
        EXPECT_FALSE(c.add(lun, p)) << c.what;
        EXPECT_FALSE(fs.HasVolume(lun, p)) << c.what;
    }
    // Over a held volume a refused one changes nothing.
    auto [lun, p] = key(4, 0);
    ASSERT_TRUE(fs.AddNtfsPartitionBootSector(lun, p, ntfs(8, 4)));
    EXPECT_FALSE(fs.AddNtfsPartitionBootSector(lun, p, ntfs(3, 4)));
    EXPECT_EQ(fs.GetNumBlocksInCluster(lun, p), 8u);
}

TEST_F(FilesystemManagerTest, RemappingOntoAHeldNumberIsRefusedAndBothStay) {
    key(6, 1);
    key(6, 2);
    ASSERT_TRUE(fs.AddNtfsPartitionBootSector(6, 1, ntfs(8, 4)));
    ASSERT_TRUE(fs.AddFat32PartitionBootSector(6, 2, 0xFFFFE9D6, fat32(64, 32, 0x7FF80)));
    // Both formats are checked afterwards, because a move that overwrote its target or dropped its
    // source would lose a volume.
    std::string const trace = CaptureTraces([&] { EXPECT_FALSE(fs.RemapPartition(6, 1, 2)); });
    EXPECT_THAT(trace, HasSubstr("RemapPartition: lun 6 partition 2 already holds a volume"));
    EXPECT_EQ(fs.GetVolumeFormat(6, 1), Fs::FsFormat_Ntfs);
    EXPECT_EQ(fs.GetVolumeFormat(6, 2), Fs::FsFormat_Fat32);
}

TEST_F(FilesystemManagerTest, GetParserConfiguresTheSharedParserOfTheVolumesFormat) {
    key(7, 0);
    key(7, 1);
    key(7, 2);
    ASSERT_TRUE(fs.AddFat32PartitionBootSector(7, 0, 0xFFFFE9D6, fat32(64, 32, 0x7FF80)));
    ASSERT_TRUE(fs.AddFat32PartitionBootSector(7, 1, 100000, fat32(8, 32, 1000)));
    ASSERT_TRUE(fs.AddNtfsPartitionBootSector(7, 2, ntfs(8, 4)));

    LbaRangesList fat;
    // One FAT, beginning after the reserved sectors: 63 + 32 = 95.
    fat.push_back(LbaRange(95, 0x7FF80));
    AllocBlockParser* const parser = fs.GetParser(7, 0, fs.GetFirstCluster(7, 0, 63), *mapOf(fat), 64);
    // FAT32 entries take 4 bytes, so a 512-byte sector describes 128 clusters.
    EXPECT_EQ(parser->GetNumAllocUnitsInBlock(), 128u);
    EXPECT_EQ(parser->GetLBAFromBlockAndAun(95, 2), 1048415u) << "cluster 2 begins the data area";
    // The first entry of the FAT's second sector is cluster 128. Cluster numbers start at 2, so it
    // lies 126 clusters of 64 sectors into the data area.
    EXPECT_EQ(parser->GetLBAFromBlockAndAun(96, 0), 1048415u + 64 * 126);

    // The other FAT32 volume gets the same parser, configured for itself.
    LbaRangesList small;
    small.push_back(LbaRange(100032, 1000));
    AllocBlockParser* const again = fs.GetParser(7, 1, fs.GetFirstCluster(7, 1, 100000), *mapOf(small), 8);
    // Since the parser is shared, this call has also changed what the first pointer answers. A
    // parser has to be used before GetParser is called for another volume of its format.
    EXPECT_EQ(again, parser);
    // The FAT begins at 100032 and the data area 2000 sectors later, at 102032. Cluster 3 is one
    // cluster of 8 sectors further on: 102040.
    EXPECT_EQ(again->GetLBAFromBlockAndAun(100032, 3), 100000u + 32 + 2000 + 8);

    LbaRangesList bitmap;
    bitmap.push_back(LbaRange(5000, 4));
    AllocBlockParser* const ntfsParser = fs.GetParser(7, 2, 10000, *mapOf(bitmap), 8);
    // NTFS keeps one bit per cluster, so a sector covers 512 * 8 = 4096 clusters. Bit 5 of the
    // second sector is therefore cluster 4101, at 10000 + 8 * 4101 = 42808.
    EXPECT_EQ(ntfsParser->GetNumAllocUnitsInBlock(), 4096u);
    EXPECT_EQ(ntfsParser->GetLBAFromBlockAndAun(5001, 5), 10000u + 8 * (4096 + 5));
}

TEST_F(FilesystemManagerTest, TheFilesystemsCommandListsTheVolumesInKeyOrder) {
    key(9, 3);
    key(8, 7);
    // LUN 9 is registered before LUN 8, so the order of the output cannot come from the order of
    // insertion.
    ASSERT_TRUE(fs.AddNtfsPartitionBootSector(9, 3, ntfs(8, 4)));
    ASSERT_TRUE(fs.AddFat32PartitionBootSector(8, 7, 0xFFFFE9D6, fat32(64, 32, 0x7FF80)));
    std::ostringstream out;
    out << std::hex;
    fs.DisplayFilesystems(out);
    // The 255 must print as ff: the listing has to leave the stream in the hexadecimal mode the
    // caller set.
    out << 255;
    std::string const text = out.str();
    EXPECT_THAT(text, testing::StartsWith("showing all filesystems\nNTFS file systems: "));
    EXPECT_THAT(text, HasSubstr("HFS+ file systems: "));
    EXPECT_THAT(text, HasSubstr("EXT2 file systems: "));
    size_t const fat = text.find("lun 8 partitionNum 7:\n");
    size_t const nt = text.find("lun 9 partitionNum 3:\nmagic");
    EXPECT_NE(fat, std::string::npos);
    EXPECT_NE(nt, std::string::npos);
    EXPECT_LT(fat, nt);
    EXPECT_THAT(text, testing::EndsWith("done\nff"));

    std::ostringstream formats;
    // Values 0 to 6 have names; 7 lies past the last one and prints as nothing, hence the two bars
    // at the end.
    for (uint32_t f = 0; f <= 7; ++f) {
        formats << Fs::FsFormat(f) << "|";
    }
    EXPECT_EQ(formats.str(), "fs format code unused|fs format none|NTFS|HFS+|FAT32|Ext2/3|fs format eor||");
}

TEST_F(FilesystemManagerTest, ACallersBrokenContractIsFatal) {
    key(10, 0);
    key(10, 1);
    ASSERT_TRUE(fs.AddFat32PartitionBootSector(10, 0, 0xFFFFE9D6, fat32(64, 32, 0x7FF80)));
    ASSERT_TRUE(fs.AddNtfsPartitionBootSector(10, 1, ntfs(8, 4)));
    LbaRange out;
    Bbub const map(10, 9);
    struct Case {
        // A regular expression that the dying process's output must match, which is why the
        // parentheses of end() are escaped.
        char const* expression;
        std::function<void()> call;
    } const cases[] = {
        {"it != volParserMap.end\\(\\)", [&] { fs.GetFirstCluster(10, 9, 0); }},
        {"it != volParserMap.end\\(\\)", [&] { fs.GetParser(10, 9, 0, map, 8); }},
        {"FsFormat_Ntfs", [&] { fs.GetBlockOffsetOfMft(10, 0); }},
        {"FsFormat_Ext2", [&] { fs.IsExt2Bitmap(10, 1, LbaRange(0, 8), out); }},
        {"FsFormat_Ext2", [&] { fs.GetExt2SuperBlock(10, 0); }},
        {"map is not empty and fs format is different",
         [&] { fs.AddNtfsPartitionBootSector(10, 0, ntfs(8, 4)); }},
    };
    for (Case const& c : cases) {
        EXPECT_DEATH(
            {
                ::dup2(2, 1);
                c.call();
            },
            c.expression);
    }
}
