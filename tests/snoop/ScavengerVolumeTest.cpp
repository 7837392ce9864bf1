// The scavenger and the cluster check on FAT32, NTFS and ext2 volumes made by the host's tools: a
// deleted file's clusters go back to the cluster manager exactly, unless the CAT shows them
// written within five ticks of the read; the check reports a cluster the file system holds but
// the CAT has freed.
#include <gmock/gmock.h>

#include "HostVolumeFixture.h"
#include "snoop/ClusterCheck.h"

using testing::HasSubstr;
using testing::Not;

namespace {

using scavtest::HostVolume;
using scavtest::VolumeKind;

class VolumeScavenge : public HostVolume {
  protected:
    // The file made: its units allocated in the map and its 10 MiB written through the CAT
    // manager's write path; unless `recent`, the scavenger tick then moves on past the guard. The
    // scavenger then clears the flags of the map blocks rewritten.
    void createFile(bool recent) {
        writeFile(true);
        std::vector<uint8_t> data(1024 * 512, 0xA5);
        for (uint64_t at = 0; at < uint64_t(kFileUnits) * 8; at += 1024) {
            DataBuffer buffer{uint32_t(data.size()), data.data()};
            ASSERT_EQ(LuAccessor(0).Write(buffer, unitLba(mFirstFileUnit) + at), StatusCode::Success);
        }
        if (!recent) {
            ScavengerTicker::GetInstance()->tick8 = uint8_t(now() + 10);
        }
        scavengeAll();
        ASSERT_FALSE(anyFlagSet());
    }
    // Whether every block of the file reads as zeros.
    bool fileReadsZeros() {
        std::vector<uint8_t> data(1024 * 512);
        for (uint64_t at = 0; at < uint64_t(kFileUnits) * 8; at += 1024) {
            DataBuffer buffer{uint32_t(data.size()), data.data()};
            EXPECT_EQ(LuAccessor(0).Read(buffer, unitLba(mFirstFileUnit) + at), StatusCode::Success);
            if (std::any_of(data.begin(), data.end(), [](uint8_t b) { return b != 0; })) {
                return false;
            }
        }
        return true;
    }
    uint8_t now() { return ScavengerTicker::GetInstance()->tick8; }
    // "clustercheck 0 0": its answer, and what it traced in `printed` when asked.
    std::string check(std::string* printed = nullptr) {
        char name[] = "clustercheck";
        char lun[] = "0";
        char partition[] = "0";
        char* argv[] = {name, lun, partition};
        std::ostringstream out;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ClusterCheckCommandHandler(3, argv, out), 0);
        std::string const traced = testing::internal::GetCapturedStdout();
        if (printed != nullptr) {
            *printed = traced;
        }
        return out.str();
    }
};

TEST_P(VolumeScavenge, ADeletedFilesClustersAreReclaimedExactlyAndTheFlagsCleared) {
    createFile(false);
    uint64_t const allocated = cm->AllocatedClusters();
    auto const [start, clusters] = fileCatClusters();
    ASSERT_EQ(clusters, uint64_t(kFileUnits));
    writeFile(false);
    ASSERT_TRUE(anyFlagSet());
    scavengeAll();
    EXPECT_EQ(cm->AllocatedClusters(), allocated - clusters);
    EXPECT_EQ(entryAt(start).GetState(), CATEntry::Freed);
    EXPECT_EQ(entryAt(start + (clusters - 1) * 8).GetState(), CATEntry::Freed);
    EXPECT_FALSE(anyFlagSet());
    EXPECT_TRUE(fileReadsZeros());
}

TEST_P(VolumeScavenge, ClustersStampedWithinFiveTicksOfTheReadAreKeptAndTheirFlagsLeft) {
    createFile(true);
    uint64_t const allocated = cm->AllocatedClusters();
    uint32_t const aborted = scavenger->GetNumClusterReclamationsAbortedDueToTimestampSinceBoot();
    writeFile(false);
    uint32_t result = 0;
    bitmapPass(&result);
    EXPECT_EQ(cm->AllocatedClusters(), allocated);
    EXPECT_EQ(scavenger->GetNumClusterReclamationsAbortedDueToTimestampSinceBoot(), aborted + kFileUnits);
    EXPECT_TRUE(anyFlagSet());
    EXPECT_FALSE(fileReadsZeros());
}

// On FAT32 the CAT holds every cluster the volume uses once mkfs and the file are written: the root
// directory's and the file's.
class FatClusterCheck : public VolumeScavenge {};

TEST_P(FatClusterCheck, FindsNoMismatchUntilAFilesClusterIsReclaimedByHand) {
    createFile(false);
    // mkfs wrote the empty root directory as zeros, which the image's changes do not show.
    std::vector<uint8_t> zeros(8 * 512);
    DataBuffer buffer{uint32_t(zeros.size()), zeros.data()};
    ASSERT_EQ(LuAccessor(0).Write(buffer, unitLba(2)), StatusCode::Success);
    EXPECT_EQ(check().find("clustercheck <lun>"), std::string::npos);
    std::string const clean = check();
    EXPECT_THAT(clean, HasSubstr("bitmap or FAT extent at (kov) lba "));
    EXPECT_THAT(clean, HasSubstr("clustercheck complete\n"));
    EXPECT_THAT(clean, Not(HasSubstr("cluster @ lba ")));
    auto const [start, clusters] = fileCatClusters();
    unsigned long long lba = start + 8;
    unsigned long unallocated = 0;
    ASSERT_EQ(CATManager::GetInstance()->ClusterRangeReclaim(0, lba, 8, unallocated), StatusCode::Success);
    std::string const found = check();
    std::ostringstream line;
    line << "cluster @ lba " << std::hex << std::showbase << start + 8
         << " alloc in fs not alloc in clt : timestamp ";
    EXPECT_THAT(found, HasSubstr(line.str()));
    EXPECT_THAT(found, HasSubstr(" | freed\n"));
    EXPECT_THAT(found, HasSubstr("clustercheck complete\n"));
}

VolumeKind const kFat32{
    "Fat32", "mkfs.fat", "dosfstools", 0x0C, "mkfs.fat -F 32 -s 8 IMG", FilesystemManager::FsFormat_Fat32};

INSTANTIATE_TEST_SUITE_P(
    Kinds, VolumeScavenge,
    testing::Values(kFat32,
                    VolumeKind{"Ntfs", "mkntfs", "ntfs-3g", 0x07, "mkntfs -f -F -q -p 2048 -c 4096 IMG",
                               FilesystemManager::FsFormat_Ntfs},
                    VolumeKind{"Ext2", "mkfs.ext2", "e2fsprogs", 0x83, "mkfs.ext2 -q -F -b 4096 IMG",
                               FilesystemManager::FsFormat_Ext2}),
    [](testing::TestParamInfo<VolumeKind> const& kind) { return std::string(kind.param.name); });
INSTANTIATE_TEST_SUITE_P(Fat32, FatClusterCheck, testing::Values(kFat32));

// Group 1 of a 4 KiB-block ext2 volume holds a superblock copy, the descriptor copy and the reserved
// descriptor blocks, which mkfs leaves unwritten.
class Ext2ClusterCheck : public VolumeScavenge {};

TEST_P(Ext2ClusterCheck, TheUnwrittenPartOfABackupAreaIsNotReported) {
    Ext2BitmapLocator const& locator = fsm.GetExt2BitmapLocator(0, 0);
    ASSERT_TRUE(locator.BlockGroupHasBackup(1));
    uint64_t const group = kStart + uint64_t(locator.GetNumAllocBlocksInGroup()) * 8;
    uint64_t const backup = locator.GetNumAllocBlocksInBackupSpace();
    ASSERT_GT(backup, 2u) << "reserved descriptor blocks behind the copies";
    std::ostringstream extra;
    table().ClearRange(0, adjusted(group), backup * 8 + 8, extra);
    std::string printed;
    std::string const answer = check(&printed);
    EXPECT_THAT(printed, HasSubstr(" block group 1 has some expected sparse initialisation\n"));
    for (uint64_t block = 0; block <= backup; ++block) {
        std::ostringstream line;
        line << "cluster @ lba " << std::hex << std::showbase << adjusted(group + block * 8) << " ";
        EXPECT_THAT(answer, Not(HasSubstr(line.str()))) << block;
    }
    EXPECT_THAT(answer, HasSubstr("clustercheck complete\n"));
}

INSTANTIATE_TEST_SUITE_P(Ext2, Ext2ClusterCheck,
                         testing::Values(VolumeKind{"Ext2", "mkfs.ext2", "e2fsprogs", 0x83,
                                                    "mkfs.ext2 -q -F -b 4096 IMG",
                                                    FilesystemManager::FsFormat_Ext2}));

// A group whose descriptor places its bitmap where no layout puts one (group 1's at block 5) is
// not followed: the check says so and goes on to the end instead of reading a map block it cannot
// place.
class Ext2UnfollowedGroupCheck : public VolumeScavenge {};

TEST_P(Ext2UnfollowedGroupCheck, ItsBitmapIsPassedOverAndTheCheckCompletes) {
    Ext2BitmapLocator const& locator = fsm.GetExt2BitmapLocator(0, 0);
    ASSERT_EQ(locator.GetNumUnfollowedGroups(), 1u);
    ASSERT_EQ(locator.GetLba(locator.GetNumBlocksInAllocBlock()), AllocBlockParser::NoLba);
    std::string const answer = check();
    EXPECT_THAT(answer, HasSubstr(" block group 1 is not followed: its bitmap is not checked\n"));
    EXPECT_THAT(answer, Not(HasSubstr(" block group 0 is not followed")));
    EXPECT_THAT(answer, HasSubstr("clustercheck complete\n"));
}

// mkfs.ext2 without the 64-bit feature: 32-byte descriptors from block 1, group 1's block bitmap
// number first in its descriptor.
INSTANTIATE_TEST_SUITE_P(Ext2, Ext2UnfollowedGroupCheck,
                         testing::Values(VolumeKind{
                             "Ext2", "mkfs.ext2", "e2fsprogs", 0x83,
                             "mkfs.ext2 -q -F -b 4096 -O ^64bit IMG && printf '\\005\\000\\000\\000' | "
                             "dd of=IMG bs=1 seek=4128 conv=notrunc status=none",
                             FilesystemManager::FsFormat_Ext2}));

TEST(ClusterCheckCommand, WrongArgumentsShowTheUsage) {
    for (std::vector<std::string> words :
         {std::vector<std::string>{"clustercheck", "0"}, std::vector<std::string>{"clustercheck", "15", "0"},
          std::vector<std::string>{"clustercheck", "0", "1", "2"}}) {
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        std::ostringstream out;
        EXPECT_EQ(ClusterCheckCommandHandler(int(argv.size()), argv.data(), out), 0);
        EXPECT_EQ(out.str(), "clustercheck <lun> <partition>");
    }
}

}  // namespace
