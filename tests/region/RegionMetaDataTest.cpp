// The two metadata copies on real images through the pack loads: a damaged or older copy is
// repaired from the other in a read-write load (on the image once the journal spills), two bad
// copies fail the load, a read-only load writes no byte, and the saved slots of the zone layer are
// reconciled across the disks. The copies' comparison, field by field.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "diskpack/DiskPackColdStart.h"
#include "region/RegionManager.h"
#include "region/RegionMetaDataIO.h"
#include "region/RegionMetaDataTracker.h"
#include "services/IOTracker.h"
#include "support/NvramFault.h"
#include "support/RegionFixture.h"
#include "support/TraceText.h"
#include "system/SystemManager.h"
#include "zone/ZoneManager.h"

namespace {

constexpr uint64_t k160MiB = (160ull << 20) / 512;

class PackTest : public RegionBoxTest {
  protected:
    PackTest() : RegionBoxTest(3, k160MiB) {}

    // Creates every disk's metadata, noting the LBAs of its copies.
    void createPack() {
        for (unsigned short ld = 0; ld < mDisks; ++ld) {
            create(ld, &mLba[ld][0], &mLba[ld][1]);
        }
    }

    // Sets saved slots 0 and 1 of a loaded disk and writes its headers.
    void setSlots(unsigned short ld, uint16_t disk0, uint32_t region0, uint16_t disk1, uint32_t region1) {
        RegionManager::LogicalDiskMap* const map = rm->FindLogicalDisk(ld);
        ASSERT_NE(map, nullptr);
        map->rMMDHeader->sector.saved[0].logicalDisk = disk0;
        map->rMMDHeader->sector.saved[0].region = region0;
        map->rMMDHeader->sector.saved[1].logicalDisk = disk1;
        map->rMMDHeader->sector.saved[1].region = region1;
        IOTracker tracker(IOTracker::ReadWrite);
        ASSERT_EQ(rm->metaDataIO().WriteRMMD(map, 0, 0, tracker, false), StatusCode::Success);
        ASSERT_EQ(tracker.commit(), StatusCode::Success);
    }

    static std::vector<uint8_t> garbage() { return std::vector<uint8_t>(512, 0xA5); }

    unsigned long mLba[3][2] = {};
};

TEST_F(PackTest, AReadWriteLoadRepairsADamagedCopyFromTheOther) {
    createPack();
    damage(0, mLba[0][0], garbage());
    ASSERT_EQ(rm->LoadDiskPack(), StatusCode::Success);
    EXPECT_TRUE(rm->readWriteMode());
    EXPECT_NE(events().find("RM::ReadRMMD:  repaired primary (metadata for logical disk 0"),
              std::string::npos)
        << events();
    spill();
    rmmd::HeaderSector copy0 = header(0, mLba[0][0]);
    rmmd::HeaderSector const copy1 = header(0, mLba[0][1]);
    EXPECT_EQ(uint32_t(copy0.signature), rmmd::kHeaderSignature);
    EXPECT_EQ(uint32_t(copy0.generation), 2u) << "the repair wrote the pair again";
    EXPECT_EQ(uint32_t(copy1.generation), 2u);
    EXPECT_EQ(uint32_t(copy0.copyNumber), 0u);
    uint32_t const crc = copy0.crc;
    copy0.crc = 0;
    EXPECT_EQ(GetCRC(&copy0, sizeof copy0), crc);
    EXPECT_EQ(rm->externalConsistencyCheck(std::cout), StatusCode::Success);
}

// Each of these makes a copy bad even with its CRC good: the load keeps the other and repairs it.
TEST_F(PackTest, AHeaderThatBreaksARuleIsABadCopy) {
    using Sector = rmmd::HeaderSector;
    struct Case {
        char const* rule;
        void (*spoil)(Sector&);
    };
    Case const cases[] = {
        {"version 7", [](Sector& h) { h.version = 7; }},
        {"version 2", [](Sector& h) { h.version = 2; }},
        {"padding 1 in version 3", [](Sector& h) { h.version = 3; }},
        {"padding 2", [](Sector& h) { h.regionPadding = 2; }},
        {"signature", [](Sector& h) { h.signature = 0x524D4D45; }},
        {"bitmap size", [](Sector& h) { h.bitmapSize = 1024; }},
        {"a disk without a region in slot 0", [](Sector& h) { h.saved[0].logicalDisk = 1; }},
        {"a region too small for its metadata", [](Sector& h) { h.regionSize = 1; }},
    };
    auto repairs = [this] {
        std::string const log = events();
        size_t seen = 0;
        for (size_t at = log.find("repaired primary"); at != std::string::npos;
             at = log.find("repaired primary", at + 1)) {
            ++seen;
        }
        return seen;
    };
    createPack();
    size_t expected = repairs();
    for (Case const& c : cases) {
        spill();
        Sector sector = header(0, mLba[0][0]);
        c.spoil(sector);
        putHeader(0, mLba[0][0], sector);
        ASSERT_EQ(rm->LoadDiskPack(), StatusCode::Success) << c.rule;
        EXPECT_EQ(repairs(), ++expected) << c.rule;
        EXPECT_EQ(rm->UnloadDiskPack(), StatusCode::Success);
    }
}

TEST_F(PackTest, TwoBadCopiesFailTheLoadAndLeaveNoDiskLoaded) {
    createPack();
    damage(1, mLba[1][0], garbage());
    damage(1, mLba[1][1], garbage());
    EXPECT_EQ(rm->LoadDiskPack(), StatusCode(StatusCode::RM_MetaDataBad));
    EXPECT_EQ(rm->ldCount(), 0u);
    EXPECT_EQ(rm->FindLogicalDisk(0), nullptr);
}

// Generation 0 follows 0xFFFFFFFF: copy 1 is the newer, and copy 0 is made to match it.
TEST_F(PackTest, TheGenerationThatWrappedIsTheNewer) {
    createPack();
    rmmd::HeaderSector older = header(0, mLba[0][0]);
    older.generation = 0xFFFFFFFFu;
    putHeader(0, mLba[0][0], older);
    rmmd::HeaderSector newer = header(0, mLba[0][1]);
    newer.generation = 0;
    newer.saved[2].logicalDisk = 1;  // what only the newer copy holds
    newer.saved[2].region = 2;
    putHeader(0, mLba[0][1], newer);
    ASSERT_EQ(rm->LoadDiskPack(), StatusCode::Success);
    EXPECT_NE(events().find("RM::ReadRMMD:  repaired primary (metadata for logical disk 0"),
              std::string::npos);
    spill();
    for (unsigned copy = 0; copy < 2; ++copy) {
        rmmd::HeaderSector const sector = header(0, mLba[0][copy]);
        EXPECT_EQ(uint32_t(sector.generation), 1u) << copy;
        EXPECT_EQ(uint32_t(sector.saved[2].region), 2u) << copy;
    }
}

// A read-only load proves a pack loadable without writing: not even the damaged copy. The system's
// trial load adds the zone table, which a pack of regions alone lacks (a first start cut short
// before the table had a copy): it takes the pack as empty, for the read-write load to finish,
// still without a write.
TEST_F(PackTest, AReadOnlyLoadWritesNothingAndSetsThePacksGeometry) {
    createPack();
    damage(0, mLba[0][1], garbage());
    SystemDrivePackInfo.UnsetRegionSize();
    uint64_t const before[3] = {imageHash(0), imageHash(1), imageHash(2)};

    ASSERT_EQ(rm->LoadDiskPackReadOnly(), StatusCode::Success);
    EXPECT_FALSE(rm->readWriteMode());
    EXPECT_EQ(rm->ldCount(), 3u);
    ASSERT_TRUE(SystemDrivePackInfo.mRegionSet);
    EXPECT_EQ(SystemDrivePackInfo.GetRegionSize(), 44728320u);
    EXPECT_EQ(rm->newDiskRegionSize(), 44728320u);
    EXPECT_TRUE(rm->hasRecoverySpace());
    unsigned long region = 0;
    IOTracker tracker(IOTracker::ReadWrite);
    EXPECT_EQ(rm->AllocateRegions(0, 1, &region, false, tracker), StatusCode(StatusCode::ReadOnlyMode));
    EXPECT_EQ(rm->FreeRegions(0, 1, &region, tracker), StatusCode(StatusCode::ReadOnlyMode));
    EXPECT_EQ(rm->UnloadDiskPack(), StatusCode::Success);
    EXPECT_TRUE(SystemDrivePackInfo.mRegionSet) << "a read-only unload keeps the region size";

    SystemManager* const system = SystemManager::GetInstance();
    RegionMetaDataTracker regionCache;  // the zone table is read through it
    system->setRegionMetaDataTracker(&regionCache);
    testing::internal::CaptureStdout();
    StatusCode const trial = system->LoadDiskPackReadOnly();
    std::string const printed = testing::internal::GetCapturedStdout();
    system->setRegionMetaDataTracker(nullptr);
    EXPECT_EQ(trial, StatusCode::Success);
    EXPECT_THAT(printed, testing::HasSubstr("RegionManager LoadDiskPackReadOnly passed\n"));
    EXPECT_THAT(printed, testing::HasSubstr("cannot create in read-only mode\n"));
    EXPECT_THAT(printed, testing::HasSubstr("ZoneManager LoadDiskPackReadOnly passed\n"));
    EXPECT_EQ(ZoneManager::GetInstance()->Table().EntriesCreated(), 0u);
    EXPECT_EQ(system->UnloadDiskPackReadOnly(), StatusCode::Success);
    EXPECT_EQ(rm->ldCount(), 0u) << "the regions unloaded again";
    spill();
    for (int slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(imageHash(slot), before[slot]) << slot;
    }
}

// Disks 1 and 2 name the zone layer's records, disk 0 names none: it takes them over in a
// read-write load; a read-only load leaves it as it is.
TEST_F(PackTest, TheSavedSlotsOfTheZoneLayerAreReconciled) {
    createPack();
    ASSERT_EQ(rm->LoadDiskPack(), StatusCode::Success);
    setSlots(1, 1, 7, 2, 9);
    setSlots(2, 1, 7, 2, 9);
    EXPECT_EQ(rm->UnloadDiskPack(), StatusCode::Success);

    spill();
    uint64_t const before = imageHash(0);
    ASSERT_EQ(rm->LoadDiskPackReadOnly(), StatusCode::Success);
    EXPECT_EQ(rm->UnloadDiskPack(), StatusCode::Success);
    spill();
    EXPECT_EQ(imageHash(0), before);

    ASSERT_EQ(rm->LoadDiskPack(), StatusCode::Success);
    rmmd::HeaderSector const& loaded = rm->FindLogicalDisk(0)->rMMDHeader->sector;
    EXPECT_EQ(uint32_t(loaded.saved[0].logicalDisk), 1u);
    EXPECT_EQ(uint32_t(loaded.saved[0].region), 7u);
    EXPECT_EQ(uint32_t(loaded.saved[1].region), 9u);
    EXPECT_EQ(rm->externalConsistencyCheck(std::cout), StatusCode::Success);
    spill();
    rmmd::HeaderSector const onDisk = header(0, mLba[0][1]);
    EXPECT_EQ(uint32_t(onDisk.saved[0].region), 7u);
    EXPECT_EQ(uint32_t(onDisk.saved[1].logicalDisk), 2u);

    // Disks that name different records (one missed a rewrite) load as they stand, in both
    // loads: the zone table chooses among what they name.
    setSlots(2, 1, 8, 2, 9);
    EXPECT_EQ(rm->UnloadDiskPack(), StatusCode::Success);
    for (bool const readWrite : {false, true}) {
        ASSERT_EQ(readWrite ? rm->LoadDiskPack() : rm->LoadDiskPackReadOnly(), StatusCode::Success);
        EXPECT_EQ(rm->ldCount(), 3u);
        IOTracker reader(IOTracker::ReadOnly);
        std::vector<std::pair<uint16_t, uint32_t>> choices;
        ASSERT_EQ(rm->GetMetaDataChoices(0, choices, reader), StatusCode::Success);
        EXPECT_EQ(choices, (std::vector<std::pair<uint16_t, uint32_t>>{{1, 7}, {1, 8}}));
        ASSERT_EQ(rm->GetMetaDataChoices(1, choices, reader), StatusCode::Success);
        EXPECT_EQ(choices, (std::vector<std::pair<uint16_t, uint32_t>>{{2, 9}}));
        EXPECT_EQ(uint32_t(rm->FindLogicalDisk(2)->rMMDHeader->sector.saved[0].region), 8u)
            << "not rewritten";
        EXPECT_EQ(rm->UnloadDiskPack(), StatusCode::Success);
    }
}

// A write error inside a copy moves it 1,024 sectors on, past the DIS area where they would meet;
// the DIS records the new place and the next load reads it there.
TEST_F(PackTest, RelocationMovesACopyOnInItsRegionAndTheDisKeepsThePlace) {
    createPack();
    ASSERT_EQ(rm->LoadDiskPack(), StatusCode::Success);
    RegionManager::LogicalDiskMap* const map = rm->FindLogicalDisk(0);
    ASSERT_EQ(map->mdLBA0, 1152u);
    ASSERT_EQ(rm->metaDataIO().RelocateMetaData(0, 0, map), StatusCode::Success);
    EXPECT_EQ(map->mdLBA0, 2176u);
    unsigned long lba0 = 0;
    unsigned long lba1 = 0;
    ASSERT_EQ(dpm->getRMLBA(0, lba0, lba1), StatusCode::Success);
    EXPECT_EQ(lba0, 2176u);
    EXPECT_EQ(lba1, mLba[0][1]);
    EXPECT_EQ(rm->UnloadDiskPack(), StatusCode::Success);
    spill();
    EXPECT_EQ(uint32_t(header(0, 2176).copy0LBA), 2176u);
    EXPECT_EQ(uint32_t(header(0, mLba[0][1]).copy0LBA), 2176u);
    ASSERT_EQ(rm->LoadDiskPack(), StatusCode::Success);
    EXPECT_EQ(rm->FindLogicalDisk(0)->mdLBA0, 2176u);
}

// A relocation's copy looks its slot up under the DIS lock while it holds the copy's sectors, so a
// writer of a DIS must never wait for sectors under that lock: the repair's write of every member
// and the relocation's new LBAs, written over and over from two tasks, never find the other's DIS
// sectors still held. With the lock-order check on, such a wait stops the process.
TEST_F(PackTest, DisWritersFromTwoTasksNeverWaitForEachOthersSectorsUnderTheDisLock) {
    char const* const before = std::getenv("KOV_LOCK_ORDER_CHECK");
    std::string const kept = before != nullptr ? before : "0";
    ::setenv("KOV_LOCK_ORDER_CHECK", "1", 1);  // read by the child at its start
    EXPECT_EXIT(
        {
            createPack();
            ASSERT_EQ(rm->LoadDiskPack(), StatusCode::Success);
            RegionManager::LogicalDiskMap* const map = rm->FindLogicalDisk(0);
            ASSERT_EQ(rm->metaDataIO().RelocateMetaData(0, 0, map), StatusCode::Success);
            constexpr int kRounds = 200;
            std::atomic<int> repairs{0};
            std::atomic<int> moves{0};
            kovtest::spawnTask("tDisRepair", [&] {
                for (int round = 0; round < kRounds; ++round) {
                    EXPECT_EQ(dpm->coldStarter().writeEveryMember(), StatusCode::Success);
                    ++repairs;
                }
            });
            // The disks in the other order than the repair's, so that each meets the sectors the
            // other holds longest.
            kovtest::spawnTask("tDisMove", [&] {
                for (int round = 0; round < kRounds; ++round) {
                    IOTracker tracker(IOTracker::ReadWrite);
                    for (unsigned short ld = 3; ld-- > 0;) {
                        RegionManager::LogicalDiskMap const* const disk = rm->FindLogicalDisk(ld);
                        EXPECT_EQ(dpm->updateRMLBA(tracker, ld, disk->mdLBA0, disk->mdLBA1),
                                  StatusCode::Success);
                    }
                    EXPECT_EQ(tracker.commit(), StatusCode::Success);
                    ++moves;
                }
            });
            ASSERT_TRUE(kovtest::eventually([&] { return repairs == kRounds && moves == kRounds; }, 120));
            ASSERT_EQ(rm->metaDataIO().RelocateMetaData(0, 0, map), StatusCode::Success);
            std::fflush(nullptr);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
    ::setenv("KOV_LOCK_ORDER_CHECK", kept.c_str(), 1);
}

// A metadata write whose commit fails is answered as a failed write: a new disk's metadata with
// InternalError, a relocated copy with the commit's status.
TEST_F(PackTest, AMetadataWriteWhoseCommitFailsIsAnsweredAsAFailedWrite) {
    createPack();
    unsigned long lba0 = 0;
    unsigned long lba1 = 0;
    bool fastResync = false;
    {
        kovtest::RefusedNvram refused;
        EXPECT_EQ(rm->CreateDisk(2, lba0, lba1, fastResync), StatusCode::InternalError);
    }
    ASSERT_EQ(rm->LoadDiskPack(), StatusCode::Success);
    RegionManager::LogicalDiskMap* const map = rm->FindLogicalDisk(0);
    ASSERT_NE(map, nullptr);
    unsigned long const copy0 = map->mdLBA0;
    {
        kovtest::RefusedNvram refused;
        EXPECT_EQ(rm->metaDataIO().RelocateMetaData(0, 0, map), StatusCode::WriteError);
    }
    EXPECT_EQ(map->mdLBA0, copy0);
    ASSERT_EQ(dpm->getRMLBA(0, lba0, lba1), StatusCode::Success);
    EXPECT_EQ(lba0, copy0) << "the disk's record keeps the copy where the pack has it";
}

// CreateDisk over metadata a fast resync may keep: its padding is kept when it can be read; a disk
// without any loses the fast resync.
TEST_F(PackTest, AFastResyncKeepsTheOldPaddingOrIsPrevented) {
    create(0);
    unsigned long lba0 = 0;
    unsigned long lba1 = 0;
    bool fastResync = true;
    ASSERT_EQ(rm->CreateDisk(0, lba0, lba1, fastResync), StatusCode::Success);
    EXPECT_TRUE(fastResync);
    EXPECT_NE(events().find("RM::CreateDisk: Preserving padding of 1 on LD #0"), std::string::npos);
    fastResync = true;
    ASSERT_EQ(rm->CreateDisk(1, lba0, lba1, fastResync), StatusCode::Success);
    EXPECT_FALSE(fastResync);
    EXPECT_NE(
        events().find("RM::CreateDisk: Preventing fast resync on LD #1 because can't determing existing "
                      "padding value"),
        std::string::npos);

    EXPECT_EQ(J2Manager::GetInstance()->UnloadDiskPack(), StatusCode::Success);
    EXPECT_EQ(rm->CreateDisk(2, lba0, lba1, fastResync), StatusCode(StatusCode::RM_J2NOtWritable));
    ASSERT_EQ(J2Manager::GetInstance()->LoadDiskPack(), StatusCode::Success);
}

// The first disk of a new pack fixes the pack's region size also when it is not the default (the
// zone layer that loads next reads it); later disks take the pack's.
TEST_F(PackTest, TheFirstDiskOfANewPackSetsItsRegionSize) {
    FlashKey const factor(FlashConfigData::RegionScaleFactor, 4);
    ASSERT_EQ(rm->Initialize(), StatusCode::Success);
    SystemDrivePackInfo.UnsetRegionSize();
    create(0);
    ASSERT_TRUE(SystemDrivePackInfo.mRegionSet);
    EXPECT_EQ(SystemDrivePackInfo.GetRegionSize(), 11182080u);
    ASSERT_EQ(rm->LoadDisk(0), StatusCode::Success);
    create(1);
    EXPECT_EQ(SystemDrivePackInfo.GetRegionSize(), 11182080u) << "the pack's, while it has disks";
}

// A disk laid out with other regions than the pack's does not join it.
TEST_F(PackTest, ADiskWithAnotherRegionSizeIsNotLoaded) {
    create(0);
    {
        FlashKey const factor(FlashConfigData::RegionScaleFactor, 4);
        ASSERT_EQ(rm->Initialize(), StatusCode::Success);
        create(1);
    }
    ASSERT_EQ(rm->LoadDisk(0), StatusCode::Success);
    EXPECT_EQ(rm->LoadDisk(1), StatusCode(StatusCode::RM_MetaDataBad));
    EXPECT_EQ(rm->ldCount(), 1u);
    EXPECT_EQ(rm->FindLogicalDisk(1), nullptr);
    EXPECT_EQ(rm->LoadDisk(0), StatusCode(StatusCode::RM_DiskExists));
    EXPECT_EQ(rm->RemoveDisk(0), StatusCode::Success);
    EXPECT_EQ(rm->ldCount(), 0u);
}

TEST_F(PackTest, APackLoadWithNoDiskPresentFailsAndSoDoesTheTrialLoad) {
    ASSERT_EQ(dpm->UnloadDiskPack(), StatusCode::Success);  // the pack forgotten: no member is present
    EXPECT_EQ(rm->LoadDiskPack(), StatusCode(StatusCode::RM_NoDisks));
    EXPECT_EQ(rm->ldCount(), 0u);
    SystemManager* const system = SystemManager::GetInstance();
    EXPECT_EQ(system->LoadDiskPackReadOnly(), StatusCode(StatusCode::DiskPackNotLoaded));
    EXPECT_EQ(system->UnloadDiskPackReadOnly(), StatusCode(StatusCode::DiskPackNotLoaded)) << "no trial load";
}

// Copies that differ in one field give that field's line only.
TEST(ConsistencyCheckMD, ReportsEachDifferenceOnce) {
    RegionManager* const rm = RegionManager::GetInstance();
    RegionManager::LogicalDiskMap copies[2];
    for (unsigned copy = 0; copy < 2; ++copy) {
        copies[copy].rMMDHeader = std::make_unique<RegionManager::RMMDHeader>();
        copies[copy].rMMDHeader->bitmap = std::make_unique<rABitmap>(512);
        copies[copy].rMMDHeader->sector.copyNumber = copy;
        copies[copy].rMMDHeader->sector.crc = 0x1234;
    }
    auto check = [&](StatusCode expected, std::string const& lines) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(rm->metaDataIO().ConsistencyCheckMD(3, copies[0], copies[1]), expected);
        EXPECT_EQ(unstamped(testing::internal::GetCapturedStdout()), lines);
    };
    std::string const prefix = ">>>> RM::ConsistencyCheckMD for logical disk: 3";
    check(StatusCode::Success, "");
    copies[1].rMMDHeader->sector.generation = 5;
    check(StatusCode::RM_MetaDataBad, prefix + ". Generation numbers do not match. \n");
    copies[1].rMMDHeader->sector.generation = 0;
    copies[1].rMMDHeader->sector.crc = 0;
    check(StatusCode::RM_MetaDataBad, prefix + ". Header CRCs should both be nonZero or both Zero. \n");
    copies[1].rMMDHeader->sector.crc = 0x99;
    copies[1].rMMDHeader->bitmap->set(40);
    check(StatusCode::RM_MetaDataBad, prefix + ". Bitmaps do not match at byte 17\n");
}

}  // namespace
