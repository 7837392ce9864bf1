#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "AbubFixture.h"
#include "hostfs/Ext2SuperBlock.h"
#include "hostfs/FilesystemManager.h"

using namespace abubtest;
using testing::Each;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

class Kinds : public AbubTest {
  protected:
    // A map update as the host write monitor makes one, in a transaction of its own.
    Cabub::UpdateType update(Cabub& map, LbaRangesList const& ranges) {
        return underContainer([&](IOTracker& iot) {
            ExtendingLockObject::ExtendingExclusiveLockInstance hold(&map.Lock(), iot);
            return map.UpdateBlock2BitMapping(ranges, iot);
        });
    }
    unsigned long storedAreaBlocks(unsigned long lun, unsigned int partition) {
        unsigned long offset = 0;
        unsigned long blocks = 0;
        EXPECT_EQ(store->GetLocationOfAbub(lun, partition, offset, blocks),
                  OnDiskIndex::ChangeStatusRecordChanged);
        return blocks;
    }
    // Every store block written since the last call lies in [first, first + count), or is the index.
    void expectWritesWithin(uint32_t first, uint32_t count, char const* what) {
        for (uint64_t block : writtenBlocks()) {
            EXPECT_TRUE(block < OnDiskIndex::kImageBlocks || (block >= first && block < first + count))
                << what << ": block " << block;
        }
    }
    static std::vector<bool> bits(std::vector<uint32_t> const& words, unsigned int n) {
        std::vector<bool> out(n);
        for (unsigned int b = 0; b < n; ++b) {
            out[b] = bitOf(words, b);
        }
        return out;
    }
};

// Runs of 4000, 20 and 5 blocks, and a neighbour placed right after their area so that growth moves.
TEST_F(Kinds, ABbubFollowsItsRunsSizesAndMoves) {
    LbaRangesList runs = rangesOf({{10000, 4000}, {20000, 20}, {30000, 5}});
    ASSERT_EQ(addBbub(0, 1, runs), 1);
    ASSERT_EQ(addBbub(0, 2, rangesOf({{50000, 100}})), 1);
    Cabub& map = static_cast<Cabub&>(abub(0, 1));
    Abub& neighbour = abub(0, 2);
    EXPECT_EQ(numBits(map), 4025u);
    EXPECT_EQ(capacityOf(map), 1u);
    EXPECT_EQ(map.GetLbaFromOffsetInRange(4012), 20012u);
    EXPECT_EQ(map.GetOffsetInRangeFromLba(20012), 4012u);
    EXPECT_EQ(map.GetOffsetInRangeFromLba(20020), 0xFFFFFFFFu) << "between the runs";
    hostWrote(map, {10007, 1});
    hostWrote(neighbour, {50003, 1});
    std::vector<uint32_t> const neighbourBefore = storedWords(neighbour);
    uint32_t const first = locationOf(map);

    // The second run grows: the area needs two blocks and moves past the neighbour.
    runs = rangesOf({{10000, 4000}, {20000, 100}, {30000, 5}});
    mZone->Take();
    EXPECT_EQ(update(map, runs), Cabub::UpdateType_Grown);
    EXPECT_EQ(numBits(map), 4105u);
    EXPECT_EQ(capacityOf(map), 2u);
    EXPECT_EQ(storedAreaBlocks(0, 1), 2u);
    EXPECT_NE(locationOf(map), first);
    expectWritesWithin(locationOf(map), 2, "grown");
    std::vector<bool> onlyFlag7(4105);
    onlyFlag7[7] = true;
    EXPECT_EQ(bits(storedWords(map), 4105), onlyFlag7) << "flag 7 moved along";
    EXPECT_EQ(map.GetOffsetInRangeFromLba(30000), 4100u);

    // Back to 20 blocks: shrunk, the area keeps two blocks.
    runs = rangesOf({{10000, 4000}, {20000, 20}, {30000, 5}});
    EXPECT_EQ(update(map, runs), Cabub::UpdateType_Shrunk);
    EXPECT_EQ(numBits(map), 4025u);
    EXPECT_EQ(capacityOf(map), 2u);
    EXPECT_EQ(storedAreaBlocks(0, 1), 2u);

    // A run that moves without changing size: every flag set and written, inside the area.
    runs = rangesOf({{10000, 4000}, {20000, 20}, {30500, 5}});
    mZone->Take();
    EXPECT_EQ(update(map, runs), Cabub::UpdateType_NoSizeChange);
    EXPECT_THAT(counts(map), ElementsAre(4025u));
    expectWritesWithin(locationOf(map), 2, "moved");
    EXPECT_THAT(bits(storedWords(map), 4025), Each(true));
    EXPECT_TRUE(scavenger->WaitForWakeUp(NO_WAIT));

    EXPECT_EQ(update(map, rangesOf({{10000, 4000}, {20000, 20}})), Cabub::UpdateType_Shrunk)
        << "last run dropped";
    EXPECT_EQ(update(map, rangesOf({{10000, 4000}, {20000, 20}, {30500, 5}, {40000, 1}})),
              Cabub::UpdateType_Grown)
        << "two runs added";
    EXPECT_EQ(numBits(map), 4026u);
    EXPECT_EQ(storedWords(neighbour), neighbourBefore) << "the neighbour's blocks were never written";
}

// A grown map gets its larger area before anything is written; a moved one then has the whole
// bitmap written there, and blocks an area grows over in place never show what they held before.
TEST_F(Kinds, AGrownMapIsWrittenOnlyInItsOwnLargerArea) {
    struct Case {
        char const* what;
        bool neighbour;
        LbaRange grown;
        bool allSet;
    } const cases[] = {
        {"moved and grown in place", false, {12000, 9000}, true},
        {"grown in place over stale blocks", false, {10000, 9000}, false},
        {"moved and grown past a neighbour", true, {12000, 9000}, true},
    };
    unsigned long lun = 0;
    for (Case const& c : cases) {
        ++lun;
        ASSERT_EQ(addBbub(lun, 1, rangesOf({{10000, 4000}})), 1) << c.what;
        Cabub& map = static_cast<Cabub&>(abub(lun, 1));
        uint32_t const before = locationOf(map);
        std::vector<uint32_t> neighbourBefore;
        if (c.neighbour) {
            ASSERT_EQ(addBbub(lun, 2, rangesOf({{50000, 100}})), 1);
            hostWrote(abub(lun, 2), {50001, 1});
            neighbourBefore = storedWords(abub(lun, 2));
        } else {
            writeBlocks(ownBlock() + before + 1, std::vector<uint8_t>(2 * 512, 0xFF));
        }
        mZone->Take();
        EXPECT_EQ(update(map, rangesOf({c.grown})), Cabub::UpdateType_Grown) << c.what;
        EXPECT_EQ(areaBlocksOf(map), 3u) << c.what;
        EXPECT_EQ(locationOf(map) != before, c.neighbour) << c.what;
        expectWritesWithin(locationOf(map), 3, c.what);
        std::vector<uint32_t> const stored = storedWords(map);
        EXPECT_EQ(bits(stored, 9000), std::vector<bool>(9000, c.allSet)) << c.what;
        EXPECT_EQ(stored[9000 / 32] >> (9000 % 32), 0u) << c.what << ": nothing past the last flag";
        if (c.neighbour) {
            EXPECT_EQ(storedWords(abub(lun, 2)), neighbourBefore) << c.what;
        }
    }
}

// An area that cannot grow keeps the flags past it in memory; nothing reaches the next area.
TEST_F(Kinds, FlagsPastAnAreaThatCouldNotGrowStayInMemory) {
    ASSERT_EQ(addBbub(0, 1, rangesOf({{10000, 4000}})), 1);
    unsigned long const rest = OnDiskStore::kEntryBytes / 512 - OnDiskIndex::kFirstAbub - 1;
    ASSERT_EQ(addBbub(0, 2, rangesOf({{1ull << 30, rest * Abub::kBitsInStoreBlock}})), 1);
    Cabub& map = static_cast<Cabub&>(abub(0, 1));
    std::vector<uint8_t> const entryBefore = readBlocks(ownBlock() + 2, OnDiskStore::kEntryBytes / 512 - 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(update(map, rangesOf({{10000, 5000}})), Cabub::UpdateType_Grown);
    EXPECT_THAT(unstamped(testing::internal::GetCapturedStdout()),
                HasSubstr("error extending bbub on lun 0 partition 1 status "));
    EXPECT_EQ(areaBlocksOf(map), 1u);
    EXPECT_EQ(storedAreaBlocks(0, 1), 1u) << "the record stays";
    hostWrote(map, {10000 + 4500, 1});
    EXPECT_TRUE(flagSet(map, 4500));
    EXPECT_EQ(readBlocks(ownBlock() + 2, OnDiskStore::kEntryBytes / 512 - 2), entryBefore);
    hostWrote(map, {10000 + 5, 1});
    EXPECT_TRUE(bitOf(storedWords(map), 5)) << "flags inside the area are still written";
}

// A FAT of 1000 blocks at LBA 5000.
constexpr unsigned long long kFat = 5000;

class FatMap : public Kinds {
  protected:
    Fcub& addFat(unsigned long clusterSize, unsigned int partition = 1) {
        EXPECT_EQ(addFcub(0, partition, rangesOf({{kFat, 1000}}), clusterSize), 1);
        return static_cast<Fcub&>(abub(0, partition));
    }
    // One step of the scavenger: the next unit handed out and reported done. False when none is.
    bool step(Fcub& fat, bool skipped, LbaRange* unit = nullptr) {
        IOTracker iot(IOTracker::ReadWrite);
        container->LockExtending(iot);
        fat.LockExtending(iot);
        unsigned int found = 0;
        unsigned long long lba = 0;
        unsigned long blocks = 0;
        bool const handed = fat.GetNextSetFlag(0, 0, found, lba, blocks);
        if (handed) {
            if (unit != nullptr) {
                *unit = LbaRange(lba, blocks);
            }
            fat.BlocksAreDone(LbaRange(lba, blocks), skipped, iot);
        }
        fat.LockReleaseExtending();
        container->LockReleaseExtending();
        (void)iot.commit();
        return handed;
    }
};

TEST_F(FatMap, OneFlagPerClusterAndTheLastCoversTheRest) {
    EXPECT_EQ(numBits(addFat(8)), 125u);
    Fcub& fat = addFat(64, 2);
    EXPECT_EQ(numBits(fat), 16u);
    EXPECT_EQ(fat.GetNumBlocksInCluster(kFat + 960), 40u);
    EXPECT_EQ(fat.GetNumBlocksInCluster(kFat + 1000), 0u) << "past the FAT";
    EXPECT_EQ(fat.UnitOfWork(), 4u);

    // A write that starts inside one cluster and ends in the next flags both.
    hostWrote(fat, {kFat + 60, 8});
    EXPECT_TRUE(flagSet(fat, 0));
    EXPECT_TRUE(flagSet(fat, 1));
}

TEST_F(FatMap, AFlagIsClearedOnlyAfterItsLastUnitAndNeverAfterASkip) {
    Fcub& fat = addFat(64);
    hostWrote(fat, {kFat + 64, 1});
    mZone->Take();
    for (unsigned int u = 0; u < 16; ++u) {
        LbaRange unit;
        ASSERT_TRUE(step(fat, false, &unit));
        EXPECT_EQ(unit, LbaRange(kFat + 64 + 4 * u, 4)) << u;
        EXPECT_EQ(flagSet(fat, 1), u < 15) << u;
    }
    EXPECT_THAT(writtenBlocks(), ElementsAre(locationOf(fat))) << "one write, at the end";
    EXPECT_FALSE(step(fat, false));

    // A skip anywhere keeps the flag, and the next pass starts from the first unit again.
    hostWrote(fat, {kFat + 64, 1});
    for (unsigned int u = 0; u < 16; ++u) {
        ASSERT_TRUE(step(fat, u == 5));
    }
    EXPECT_TRUE(flagSet(fat, 1));
    LbaRange unit;
    ASSERT_TRUE(step(fat, false, &unit));
    EXPECT_EQ(unit, LbaRange(kFat + 64, 4));

    // A host write into the active cluster closes it: its flag is handed out from the first unit.
    ASSERT_TRUE(step(fat, false, &unit));
    hostWrote(fat, {kFat + 64 + 30, 1});
    ASSERT_TRUE(step(fat, false, &unit));
    EXPECT_EQ(unit, LbaRange(kFat + 64, 4));
}

TEST_F(FatMap, ClustersOutsideTheUnitFormulaAreHandedOutWhole) {
    for (unsigned long clusterSize : {1ul, 2ul, 4ul, 512ul}) {
        Fcub& fat = addFat(clusterSize);
        unsigned int const last = numBits(fat) - 1;
        EXPECT_EQ(fat.UnitOfWork(), clusterSize) << clusterSize;
        hostWrote(fat, {kFat + fat.Bit2Block(last), 1});
        LbaRange unit;
        ASSERT_TRUE(step(fat, false, &unit)) << clusterSize;
        EXPECT_EQ(unit, LbaRange(kFat + fat.Bit2Block(last), fat.GetNumBlocksInCluster(unit.start)))
            << clusterSize;
        EXPECT_FALSE(flagSet(fat, last)) << clusterSize << ": cleared in one step";
        underContainer([&](IOTracker& iot) {
            container->RemoveAbub(0, 1, iot);
            return 0;
        });
    }
}

TEST_F(Kinds, AnEbubFollowsItsVolumesBitmapSectors) {
    // 4 KiB blocks, 32768 blocks a group, 8 groups: 64 bitmap sectors.
    Ext2SuperBlock superBlock;
    auto* bytes = static_cast<uint8_t*>(superBlock.Address());
    std::memset(bytes, 0, 512);
    auto put = [bytes](size_t at, uint32_t value, size_t width) {
        for (size_t i = 0; i < width; ++i) {
            bytes[at + i] = uint8_t(value >> (8 * i));
        }
    };
    put(4, 8 * 32768, 4);
    put(24, 2, 4);
    put(32, 32768, 4);
    put(56, Ext2SuperBlock::Magic, 2);
    // Its descriptor table, in the same write: the bitmaps at the groups' first blocks but group 0's.
    std::vector<uint8_t> table(512);
    for (uint32_t group = 0; group < 8; ++group) {
        uint32_t const bitmap = group == 0 ? 2 : group * 32768;
        std::memcpy(table.data() + 32 * group, &bitmap, 4);
    }
    FilesystemManager& fs = FilesystemManager::GetInstance();
    ASSERT_TRUE(fs.AddExt2SuperBlock(0, 3, 2048, 8 * 32768 * 8, superBlock, {2048 + 8, 1, table.data()}));

    EXPECT_EQ(underContainer([&](IOTracker& iot) { return container->AddEbub(0, 3, 64, false, iot); }), 1);
    Ebub& ext = static_cast<Ebub&>(abub(0, 3));
    EXPECT_EQ(numBits(ext), 64u);
    unsigned long long const group1 = 2048 + 32768ull * 8;
    EXPECT_EQ(ext.GetLbaFromOffsetInRange(8), group1);
    hostWrote(ext, {group1 + 1, 1});
    EXPECT_TRUE(flagSet(ext, 9));
    hostWrote(ext, {group1 + 8, 1});
    EXPECT_THAT(counts(ext), ElementsAre(1u)) << "past the group's bitmap block: no flag";

    underContainer([&](IOTracker& iot) {
        ext.LockAndUpdate(96, iot);
        return 0;
    });
    EXPECT_EQ(numBits(ext), 96u);
    EXPECT_EQ(capacityOf(ext), 1u);
    for (unsigned int bit = 64; bit < 96; ++bit) {
        EXPECT_FALSE(flagSet(ext, bit)) << bit;
    }
    underContainer([&](IOTracker& iot) {
        ext.LockAndUpdate(8, iot);
        return 0;
    });
    EXPECT_THAT(counts(ext), ElementsAre(0u)) << "flag 9 was cut and its count with it";
    fs.Remove(0, 3);
}

}  // namespace
