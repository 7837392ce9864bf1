// FAT32 and NTFS boot sectors: the geometry tests, the FAT and data-area arithmetic, printing,
// and a volume made by mkfs.fat read as the host-write monitor reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "HostVolumes.h"
#include "hostfs/FatBlockParser.h"

using hosttables::ViewAt;
using hosttables::ViewOf;
using hostvolumes::MakeFat32Sector;
using hostvolumes::MakeNtfsSector;
using hostvolumes::NumberAfter;
using hostvolumes::NumberBefore;
using hostvolumes::Tool;
using testing::HasSubstr;

// Every row is checked against a partition of 131072 sectors of 512 bytes, which is 64 MiB.
// Cluster sizes have to be powers of two, so 1 and 128 pass while 0, 3 and 255 fail.
TEST(BootSectors, GeometryTestsRefuseWhatTheModelCannotComputeWith) {
    struct Case {
        char const* what;
        unsigned spc, reserved, fats;
        // Counted in sectors per FAT. The row built from (131072 - 32) / 2 gives 65520, and 32 + 2
        // * 65520 = 131072, so the data area would start at the partition's end with no room for a
        // cluster. In the last row 255 FATs of 2^32 - 1 sectors come to 1095216660225, more than
        // 32 bits hold.
        uint32_t fatSize;
        bool valid;
    } const fatCases[] = {
        {"64 MiB volume", 1, 32, 2, 1009, true},
        {"128 sectors per cluster", 128, 32, 2, 1009, true},
        {"0 sectors per cluster", 0, 32, 2, 1009, false},
        {"3 sectors per cluster", 3, 32, 2, 1009, false},
        {"255 sectors per cluster", 255, 32, 2, 1009, false},
        {"no reserved sectors", 8, 0, 2, 1009, false},
        {"no FATs", 8, 32, 0, 1009, false},
        {"FAT size 0", 8, 32, 2, 0, false},
        {"data area at the partition end", 8, 32, 2, (131072 - 32) / 2, false},
        {"FAT size 2^32 - 1", 8, 32, 255, 0xFFFFFFFF, false},
    };
    for (Case const& c : fatCases) {
        auto const sector =
            ViewOf<Fat32PartitionBootSector>(MakeFat32Sector(c.spc, c.reserved, c.fats, c.fatSize));
        EXPECT_EQ(sector.IsGeometryValid(131072), c.valid) << c.what;
    }
    // The NTFS check takes no partition size; the rows vary the cluster size alone. 0x80 is 128
    // and passes, while 0x81 is 129 and is refused like 6.
    struct NtfsCase {
        unsigned spc;
        bool valid;
    } const ntfsCases[] = {{1, true},  {8, true},     {0x80, true}, {0, false},
                           {6, false}, {0x81, false}, {0xF4, false}};
    for (NtfsCase const& c : ntfsCases) {
        auto const sector = ViewOf<NtfsPartitionBootSector>(MakeNtfsSector(c.spc, 4));
        EXPECT_EQ(sector.IsGeometryValid(), c.valid) << "sectors per cluster " << c.spc;
    }
}

TEST(BootSectors, FatPlacesAndEqualityAreOverTheWholeSector) {
    hostvolumes::Sector bytes = MakeFat32Sector(8, 32, 2, 0x7FF80);
    auto const sector = ViewOf<Fat32PartitionBootSector>(bytes);
    // GetFirstLbaOfFat adds the partition's start itself: FAT 0 is at 63 + 32 = 95, and FAT 1 lies
    // one FAT size, 524160 sectors, further on.
    EXPECT_EQ(sector.GetFirstLbaOfFat(63, 0), 63u + 32);
    EXPECT_EQ(sector.GetFirstLbaOfFat(63, 1), 63u + 32 + 0x7FF80);
    EXPECT_EQ(sector.GetNumFats(), 2u);
    EXPECT_EQ(sector.GetNumBlocksPerCluster(), 8u);
    EXPECT_EQ(sector.GetNumBlocksPerFat(), 0x7FF80u);

    // Byte 511 is the sector's last, so a comparison that stopped short of the end would miss the
    // change. The check also needs `sector` to have kept the bytes as they were before the flip.
    bytes[511] ^= 1;
    EXPECT_FALSE(ViewOf<Fat32PartitionBootSector>(bytes) == sector);
    hostvolumes::Sector ntfs = MakeNtfsSector(8, 4);
    auto const ntfsSector = ViewOf<NtfsPartitionBootSector>(ntfs);
    EXPECT_TRUE(ViewOf<NtfsPartitionBootSector>(ntfs) == ntfsSector);
    ntfs[511] ^= 1;
    EXPECT_FALSE(ViewOf<NtfsPartitionBootSector>(ntfs) == ntfsSector);
}

TEST(BootSectors, DumpsPrintLabelsAndValuesInColumnsAndRestoreTheStream) {
    std::ostringstream out;
    // The stream is left in hex on purpose: the sizes must still print in decimal, the serial
    // number in hex, and the closing 255 as "ff", which shows that the caller's base was put back.
    out << std::hex;
    out << ViewOf<Fat32PartitionBootSector>(MakeFat32Sector(8, 32, 2, 1009));
    out << ViewOf<NtfsPartitionBootSector>(MakeNtfsSector(8, 4));
    out << 255;
    EXPECT_EQ(out.str(),
              "FAT32\n"
              "magic                                     mkfs.fat\n"
              "cluster size                                  4096 bytes\n"
              "magic                                     NTFS    \n"
              "cluster size (bytes)                          4096\n"
              "num blocks in volume                       2097151\n"
              "volume serial number              1234abcd5678ef00\n"
              "ff");
}

TEST(BootSectors, AToolMadeFat32VolumeHasItsDataAreaWhereTheCheckerPutsIt) {
    REQUIRE_TOOL("mkfs.fat", "dosfstools");
    REQUIRE_TOOL("fsck.fat", "dosfstools");
    constexpr uint64_t kFirst = 2048;
    hosttables::ImageFile image(kFirst + 131072);
    // mkfs.fat counts the volume in 1 KiB blocks, so 65536 of them fill the 131072 sectors after
    // kFirst, while --offset is given in sectors.
    Tool("mkfs.fat -F 32 --offset " + std::to_string(kFirst) + " " + image.Path() + " 65536");
    std::string const volume = image.Path() + ".volume";
    // The volume is copied to a file of its own so that fsck.fat finds the boot sector at the
    // file's start. Its report therefore counts from the volume's first sector, and kFirst is
    // added to its places below.
    Tool("dd if=" + image.Path() + " of=" + volume + " bs=512 skip=" + std::to_string(kFirst) +
         " conv=sparse status=none");
    std::string const report = Tool("fsck.fat -n -v " + volume);

    auto const sector = ViewAt<Fat32PartitionBootSector>(image, kFirst);
    EXPECT_TRUE(sector.IsFatTypeValid());
    EXPECT_TRUE(sector.IsGeometryValid(131072));
    // GetBlockOffsetOfFirstCluster is relative to the volume, unlike GetFirstLbaOfFat, so the
    // caller adds the partition's start.
    EXPECT_EQ(kFirst + sector.GetBlockOffsetOfFirstCluster(),
              kFirst + NumberAfter(report, "(sector", "Data area starts at byte"));
    EXPECT_EQ(sector.GetFirstLbaOfFat(kFirst, 0),
              kFirst + NumberAfter(report, "(sector", "First FAT starts at byte"));
    EXPECT_EQ(sector.GetNumBlocksPerFat(), NumberAfter(report, "bytes per FAT (="));
    EXPECT_EQ(sector.GetNumBlocksPerCluster() * 512u, NumberBefore(report, "bytes per cluster"));

    // The FAT's first sector: the media and reserved entries, the root directory's cluster 2 used,
    // the rest free; cluster 2 at the data area.
    uint64_t const fatLba = sector.GetFirstLbaOfFat(kFirst, 0);
    std::vector<uint8_t> const fat = image.ReadBytes(fatLba, 1);
    Fat32BlockParser parser;
    LbaRangesList fats;
    fats.push_back(LbaRange(fatLba, sector.GetNumBlocksPerFat()));
    parser.SetParamsForLbaCalculation(kFirst + sector.GetBlockOffsetOfFirstCluster(), fats,
                                      sector.GetNumBlocksPerCluster());
    parser.SetAllocBlockAddr(fatLba, reinterpret_cast<LogicalBlock const*>(fat.data()), 1);
    unsigned start = 0, length = 0, value = 0;
    // The search from entry 0 passes the two reserved entries and stops at cluster 2, a run of one
    // with value 1 for used.
    parser.GetNextAuRun(start, length, value);
    EXPECT_EQ(start, 2u);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(value, 1u);
    // A sector holds 512 / 4 = 128 entries, so the free run from entry 3 is cut at the sector's
    // end: 128 - 3 = 125.
    start = 3;
    parser.GetNextAuRun(start, length, value);
    EXPECT_EQ(length, 125u);
    EXPECT_EQ(value, 0u);
    // The first FAT sector's first LBA is that of cluster 2, the start of the data area, although
    // the sector begins with two entries that stand for no cluster.
    EXPECT_EQ(parser.GetFirstLBAFromBlock(fatLba), kFirst + sector.GetBlockOffsetOfFirstCluster());
}
