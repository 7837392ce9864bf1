// The volumes the monitor recognises as the host writes them: FAT32, ext3 and NTFS made by their
// mkfs tools in a partition, written through the host path as the tools' block diffs (the
// partition's first blocks last, as the tools leave them), then the allocation-map writes that
// reach the disks and the volume's removal.
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "hostfs/AllocBlockParser.h"
#include "hostfs/Ext2BitmapLocator.h"
#include "hostfs/FilesystemManager.h"
#include "snoop/AllocBlockUpdatesBitmap.h"
#include "support/MonitorFixture.h"
#include "support/ToolImage.h"
#include "support/Tools.h"

using namespace monitortest;
using testing::HasSubstr;
using testing::Not;

namespace {

constexpr uint64_t kStart = 2048;
constexpr uint64_t kBlocks = 131072;  // 64 MiB

}  // namespace

class VolumesTest : public MonitorTest {
  protected:
    // A partition of `sysId` at kStart, then the tool run over an image of it and its writes landed
    // on the LUN, the first 16 blocks last.
    void makeVolume(uint8_t sysId, std::string const& command) {
        writeMbr({{sysId, uint32_t(kStart), uint32_t(kBlocks)}});
        image.emplace(mBox, kBlocks);
        image->Run(command);
        replay();
    }
    void replay() {
        std::vector<BlockRun> runs = image->Changes();
        std::stable_partition(runs.begin(), runs.end(), [](BlockRun const& r) { return r.lba >= 16; });
        for (BlockRun const& run : runs) {
            land(kStart + run.lba, run.bytes);
        }
    }
    // A write of `bytes` at host LBA lba once it is on the disks, as the write dispatcher hands it
    // over (its LBA the internal one); the traces it printed.
    std::string onDisks(uint64_t lba, std::vector<uint8_t> bytes) {
        DataStore data(bytes.data(), bytes.size());
        ClientRequest request;
        request.mLun = 0;
        request.mLba = am->GetAdjustedLba(0, lba);
        request.mLength = uint32_t(bytes.size() / 512);
        request.mDataStore = &data;
        csTraceVrblFlow.SetTracing(true);
        csTraceVrbmFlow.SetTracing(true);
        testing::internal::CaptureStdout();
        monitor->AllocBlockCheck(request);
        std::string const text = unstamped(testing::internal::GetCapturedStdout());
        csTraceVrblFlow.SetTracing(false);
        csTraceVrbmFlow.SetTracing(false);
        return text;
    }
    // The map block of the bitmap's first set flag, or 0 when none is set, looked up as the
    // scavenger does, under the container's and the bitmap's locks for a transaction.
    uint64_t firstFlagged(unsigned partition) {
        unsigned found = 0;
        unsigned long long lba = 0;
        unsigned long blocks = 0;
        IOTracker iot(IOTracker::ReadOnly);
        abubs->LockExtending(iot);
        Abub* const abub = abubs->GetAbub(0, partition);
        abub->LockExtending(iot);
        bool const flagged = abub->GetNextSetFlag(0, 0, found, lba, blocks);
        abub->LockReleaseExtending();
        abubs->LockReleaseExtending();
        (void)iot.commit();  // journals nothing here: the commit only releases the locks
        return flagged ? lba : 0;
    }
    std::vector<std::vector<uint64_t>> ofRole(FltRecord::Role role) {
        std::vector<std::vector<uint64_t>> found;
        flts.LockShared();
        Flt& flt = flts.GetFlt(0);
        for (auto it = flt.Begin(); it != flt.End(); ++it) {
            if (it->role == role) {
                found.push_back({it->lbaRange.start, it->lbaRange.numBlocks, it->partition});
            }
        }
        flts.LockRelease();
        return found;
    }

    std::optional<ToolImage> image;
    FilesystemManager& fsm = FilesystemManager::GetInstance();
    AbubContainer* const abubs = AbubContainer::GetInstance();
};

TEST_F(VolumesTest, AFat32VolumeIsRecognisedItsPrimaryFatWatchedAndItsWritesFlagged) {
    KOV_REQUIRE_TOOL("mkfs.fat", "dosfstools");
    makeVolume(0x0C, "mkfs.fat -F 32 -s 8 IMG");
    EXPECT_EQ(fsm.GetVolumeFormat(0, 0), FilesystemManager::FsFormat_Fat32);
    EXPECT_THAT(events(), HasSubstr("CS: FAT32 volume created: lun 0 lba 2048"));
    std::vector<uint8_t> const boot = image->Blocks(0, 1);
    uint64_t const fat0 = kStart + (boot[14] | boot[15] << 8);
    uint64_t const fatSize = boot[36] | boot[37] << 8 | boot[38] << 16;
    EXPECT_EQ(ofRole(FltRecord::PrimaryFatRole), (std::vector<std::vector<uint64_t>>{{fat0, fatSize, 0}}));
    ASSERT_TRUE(abubs->HasAbub(0, 0));
    EXPECT_EQ(abubs->GetAbub(0, 0)->GetSubTypeStr(), "Fcub");

    write(kStart, boot);
    EXPECT_EQ(count(events(), "CS: FAT32 volume created"), 1u);
    EXPECT_THAT(traces, Not(HasSubstr("SetFatLocation")));

    EXPECT_EQ(firstFlagged(0), 0u);
    EXPECT_THAT(onDisks(fat0 + fatSize, std::vector<uint8_t>(512, 0xFF)),
                Not(HasSubstr("write is primary FAT")))
        << "FAT 1 is not watched";
    EXPECT_EQ(firstFlagged(0), 0u);
    std::string const text = onDisks(fat0 + 3, std::vector<uint8_t>(2 * 512, 0xFF));
    EXPECT_THAT(text, HasSubstr("ParseFatUpdate lun 0 partition 0 LBAs " + std::to_string(fat0 + 3)));
    EXPECT_NE(firstFlagged(0), 0u);
    EXPECT_LE(firstFlagged(0), fat0 + 3);
}

TEST_F(VolumesTest, AnExt3VolumeIsRecognisedFromItsSuperblock) {
    KOV_REQUIRE_TOOL("mkfs.ext3", "e2fsprogs");
    makeVolume(0x83, "mkfs.ext3 -q -F IMG");
    EXPECT_EQ(fsm.GetVolumeFormat(0, 0), FilesystemManager::FsFormat_Ext2);
    EXPECT_THAT(events(), HasSubstr("CS: Ext2/3 volume created: lun 0 lba 2048"));
    // 1 KiB blocks, first data block 1: the descriptor table from block 2, sector 4.
    EXPECT_EQ(ofRole(FltRecord::Ext2VolRole),
              (std::vector<std::vector<uint64_t>>{{kStart + 4, kBlocks - 4, 0}}));
    ASSERT_TRUE(abubs->HasAbub(0, 0));
    EXPECT_EQ(abubs->GetAbub(0, 0)->GetSubTypeStr(), "Ebub");
    write(kStart + 2, image->Blocks(2, 1));
    EXPECT_EQ(count(events(), "CS: Ext2/3 volume created"), 1u) << "the same superblock again";
}

namespace {

// Groups of an ext2 volume as dumpe2fs lists them: where each block bitmap lies, and the block of
// each backup superblock.
struct Ext2Listing {
    std::vector<uint64_t> bitmaps;
    std::vector<uint64_t> backups;
    std::vector<uint32_t> backupGroups;
};

Ext2Listing listExt2(std::string const& image) {
    Ext2Listing listing;
    std::istringstream lines(kovtest::RunTool("dumpe2fs '" + image + "' 2>/dev/null"));
    std::string const bitmap = "  Block bitmap at ", backup = "  Backup superblock at ";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(bitmap, 0) == 0) {
            listing.bitmaps.push_back(std::stoull(line.substr(bitmap.size())));
        } else if (line.rfind(backup, 0) == 0) {
            listing.backups.push_back(std::stoull(line.substr(backup.size())));
            listing.backupGroups.push_back(uint32_t(listing.bitmaps.size()));
        } else if (line.rfind("  Primary superblock at ", 0) == 0) {
            listing.backupGroups.push_back(uint32_t(listing.bitmaps.size()));
        }
    }
    return listing;
}

// 4 KiB blocks in eight groups of 8 MiB, the classic layout the model follows.
constexpr char kExt4[] = "mkfs.ext4 -q -F -b 4096 -g 2048 -O ^flex_bg,^64bit,^metadata_csum IMG";

// Each group's bitmap is where dumpe2fs lists it, for the locator and the volume's bitmap; a write
// there is flagged, one to a backup superblock is not.
void expectBitmapsWhereListed(Ext2Listing const& listing, FilesystemManager& fsm, Abub& abub,
                              std::function<std::string(uint64_t)> const& onDisks) {
    Ext2BitmapLocator const& locator = fsm.GetExt2BitmapLocator(0, 0);
    EXPECT_EQ(locator.GetBackupGroups(), listing.backupGroups);
    EXPECT_EQ(locator.GetNumUnfollowedGroups(), 0u);
    for (size_t g = 0; g < listing.bitmaps.size(); ++g) {
        EXPECT_EQ(abub.GetLbaFromOffsetInRange(g * 8), kStart + listing.bitmaps[g] * 8) << "group " << g;
    }
    ASSERT_GE(listing.backups.size(), 2u);
    for (uint64_t backup : listing.backups) {
        EXPECT_THAT(onDisks(kStart + backup * 8), Not(HasSubstr("write is cluster bitmap")))
            << "the backup superblock at block " << backup;
    }
    EXPECT_THAT(onDisks(kStart + listing.bitmaps[1] * 8), HasSubstr("write is cluster bitmap"));
}

}  // namespace

TEST_F(VolumesTest, AnExt4VolumesDescriptorsWrittenWithItsSuperblockPlaceItsBitmaps) {
    KOV_REQUIRE_TOOL("mkfs.ext4", "e2fsprogs");
    KOV_REQUIRE_TOOL("dumpe2fs", "e2fsprogs");
    // The superblock and the descriptor table reach the monitor in one write, before the write
    // is on the LUN (an image copy does this): the table is read from the write.
    makeVolume(0x83, kExt4);
    ASSERT_EQ(fsm.GetVolumeFormat(0, 0), FilesystemManager::FsFormat_Ext2);
    Ext2Listing const listing = listExt2(image->Path());
    ASSERT_EQ(listing.bitmaps.size(), 8u);
    EXPECT_EQ(listing.backupGroups, (std::vector<uint32_t>{0, 1, 3, 5, 7}));
    std::ostringstream dump;
    fsm.DisplayFilesystems(dump);
    EXPECT_THAT(dump.str(),
                HasSubstr("there are 5 copies of the superblock and GDT\nblock groups: 0 1 3 5 7 \n"));
    expectBitmapsWhereListed(listing, fsm, *abubs->GetAbub(0, 0),
                             [&](uint64_t lba) { return onDisks(lba, std::vector<uint8_t>(8 * 512)); });
}

TEST_F(VolumesTest, AnExt4VolumesBitmapsAreFollowedOnlyOnceItsDescriptorsAreWritten) {
    KOV_REQUIRE_TOOL("mkfs.ext4", "e2fsprogs");
    KOV_REQUIRE_TOOL("dumpe2fs", "e2fsprogs");
    writeMbr({{0x83, uint32_t(kStart), uint32_t(kBlocks)}});
    image.emplace(mBox, kBlocks);
    image->Run(kExt4);
    Ext2Listing const listing = listExt2(image->Path());
    ASSERT_EQ(listing.bitmaps.size(), 8u);

    // The superblock alone: the LUN holds no table yet, so no group is followed and nothing of the
    // volume is flagged, its backup superblocks least of all.
    land(kStart + 2, image->Blocks(2, 2));
    ASSERT_EQ(fsm.GetVolumeFormat(0, 0), FilesystemManager::FsFormat_Ext2);
    ASSERT_TRUE(abubs->HasAbub(0, 0));
    Abub& abub = *abubs->GetAbub(0, 0);
    EXPECT_EQ(fsm.GetExt2BitmapLocator(0, 0).GetNumUnfollowedGroups(), 8u);
    for (unsigned long index = 0; index < 8 * 8; ++index) {
        ASSERT_EQ(abub.GetLbaFromOffsetInRange(index), AllocBlockParser::NoLba) << index;
    }
    for (uint64_t block : {listing.backups[0], listing.bitmaps[1], listing.bitmaps[2]}) {
        EXPECT_THAT(onDisks(kStart + block * 8, std::vector<uint8_t>(8 * 512)),
                    Not(HasSubstr("write is cluster bitmap")))
            << block;
    }
    EXPECT_EQ(firstFlagged(0), 0u);

    // The rest of the volume, its descriptor table among the first blocks: now each bitmap is found.
    replay();
    expectBitmapsWhereListed(listing, fsm, abub,
                             [&](uint64_t lba) { return onDisks(lba, std::vector<uint8_t>(8 * 512)); });
}

TEST_F(VolumesTest, AnNtfsVolumeWatchesItsBitmapAndZerosOverTheBootSectorRemoveIt) {
    KOV_REQUIRE_TOOL("mkntfs", "ntfs-3g");
    makeVolume(0x07, "mkntfs -f -F -q -p 2048 IMG");
    EXPECT_EQ(fsm.GetVolumeFormat(0, 0), FilesystemManager::FsFormat_Ntfs);
    EXPECT_THAT(events(), HasSubstr("CS: NTFS volume created: lun 0 lba 0x800"));
    std::vector<uint8_t> const boot = image->Blocks(0, 1);
    uint64_t const mft = kStart + uint64_t(boot[48] | boot[49] << 8) * boot[13];
    EXPECT_EQ(ofRole(FltRecord::BitmapRecordRole), (std::vector<std::vector<uint64_t>>{{mft + 12, 1, 0}}));
    std::vector<std::vector<uint64_t>> const bitmap = ofRole(FltRecord::BitmapBlock);
    ASSERT_FALSE(bitmap.empty());
    EXPECT_GT(bitmap[0][0], kStart);
    EXPECT_LT(bitmap[0][0] + bitmap[0][1], kStart + kBlocks);
    ASSERT_TRUE(abubs->HasAbub(0, 0));

    // Its $Bitmap record rewritten unchanged, whole: nothing new; half of it: not read.
    write(mft + 12, image->Blocks(mft + 12 - kStart, 2));
    EXPECT_THAT(traces, HasSubstr("no change in the bitmap"));
    write(mft + 12, image->Blocks(mft + 12 - kStart, 1));
    EXPECT_THAT(traces, HasSubstr("bitmap record is blank or otherwise incomplete, ignoring"));
    // A write to block 2 of the volume is not a volume header.
    write(kStart + 2, std::vector<uint8_t>(512, 0x33));
    EXPECT_THAT(traces, HasSubstr("vol header update not formatted and no format already known - ignoring"));
    EXPECT_EQ(fsm.GetVolumeFormat(0, 0), FilesystemManager::FsFormat_Ntfs);

    write(kStart, std::vector<uint8_t>(512));
    EXPECT_THAT(traces, HasSubstr("boot sector update not formatted but NTFS previously present"));
    EXPECT_EQ(fsm.GetVolumeFormat(0, 0), FilesystemManager::FsFormat_None);
    EXPECT_FALSE(abubs->HasAbub(0, 0));
    EXPECT_EQ(watched(), (std::vector<std::vector<uint64_t>>{{kStart, 0, FltRecord::PartitionBootSectorRole},
                                                             {kStart + 2, 0, FltRecord::VolumeHeaderRole}}));
    std::ostringstream table;
    table << *AllocatedSpaceTable::GetInstance();
    EXPECT_THAT(table.str(), HasSubstr(std::to_string(am->GetAdjustedLba(0, kStart))))
        << "the partition's whole aligned range counts as in use";
    EXPECT_THAT(events(), HasSubstr("CS: NTFS volume deleted: lun 0 start 2048"));
}

TEST_F(VolumesTest, ANewFormatReplacesTheOldVolume) {
    KOV_REQUIRE_TOOL("mkfs.fat", "dosfstools");
    KOV_REQUIRE_TOOL("mkntfs", "ntfs-3g");
    makeVolume(0x07, "mkfs.fat -F 32 -s 8 IMG");
    ASSERT_EQ(fsm.GetVolumeFormat(0, 0), FilesystemManager::FsFormat_Fat32);
    image->Run("mkntfs -f -F -q -p 2048 IMG");
    replay();
    EXPECT_THAT(events(), HasSubstr("CS: FAT32 volume deleted: lun 0 start 2048"));
    EXPECT_EQ(fsm.GetVolumeFormat(0, 0), FilesystemManager::FsFormat_Ntfs);
    EXPECT_TRUE(ofRole(FltRecord::PrimaryFatRole).empty());
    EXPECT_FALSE(ofRole(FltRecord::BitmapBlock).empty());
}

TEST_F(VolumesTest, AnHfsPlusHeaderWithThreeBitmapExtentsGetsThreeWatchedRangesAndOneBitmap) {
    uint64_t const blocks = 600000;
    writeMbr({{0xAF, uint32_t(kStart), uint32_t(blocks)}});
    std::vector<uint8_t> header(512);
    auto putBe = [&](size_t at, uint32_t value) {
        for (size_t i = 0; i < 4; ++i) {
            header[at + i] = uint8_t(value >> (8 * (3 - i)));
        }
    };
    header[0] = 'H';
    header[1] = '+';
    putBe(40, 4096);                  // allocation block size
    putBe(44, uint32_t(blocks / 8));  // 75,000 blocks: a bitmap of three 4 KiB blocks
    putBe(112 + 12, 3);               // the allocation file's blocks
    uint32_t const extents[][2] = {{10, 1}, {20, 1}, {30, 1}};
    for (size_t e = 0; e < 3; ++e) {
        putBe(112 + 16 + 8 * e, extents[e][0]);
        putBe(112 + 20 + 8 * e, extents[e][1]);
    }
    write(kStart + 2, header);
    EXPECT_EQ(fsm.GetVolumeFormat(0, 0), FilesystemManager::FsFormat_HfsPlus);
    EXPECT_EQ(ofRole(FltRecord::BitmapBlock),
              (std::vector<std::vector<uint64_t>>{
                  {kStart + 80, 8, 0}, {kStart + 160, 8, 0}, {kStart + 240, 8, 0}}));
    ASSERT_TRUE(abubs->HasAbub(0, 0));
    EXPECT_EQ(abubs->GetAbub(0, 0)->GetSubTypeStr(), "Bbub");
    EXPECT_THAT(events(), HasSubstr("CS: HFS+ volume created: lun 0 lba 2048"));

    write(kStart + 2, std::vector<uint8_t>(512));
    EXPECT_THAT(traces, HasSubstr("vol header update not formatted but HFS+ previously present"));
    EXPECT_TRUE(ofRole(FltRecord::BitmapBlock).empty());
    EXPECT_FALSE(abubs->HasAbub(0, 0));
}
