// The zone table's copies on a pack of four sparse 256 MiB images in demo mode, through the region
// manager, its metadata cache and the journal: creation and reload, what an entry update writes, a
// copy that missed an update, a move whose freed region gets a new owner, and restarts after a disk
// missed writes of its region metadata.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "region/RecoveryBlock.h"
#include "region/RegionMetaDataTracker.h"
#include "region/RegionRecoveryBlocks.h"
#include "services/IOTracker.h"
#include "support/RegionFixture.h"
#include "system/SystemManager.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/DrivePackInfo.h"
#include "zone/ZoneInfoStructure.h"
#include "zone/ZoneTable.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;
using Header = ZoneTable::ZoneInfoStructureHeader;

constexpr uint64_t kImageSectors = 256ull * 1024 * 1024 / 512;
constexpr uint64_t kRegionSectors = 2688;  // demo mode
constexpr uint64_t kStride = kRegionSectors + 1;

class ZoneTableOnDisk : public RegionBoxTest {
  protected:
    ZoneTableOnDisk() : RegionBoxTest(4, kImageSectors) {}

    void SetUp() override {
        RegionBoxTest::SetUp();
        demo = std::make_unique<FlashKey>(FlashConfigData::DemoMode, 1);  // the box is fresh now
        ASSERT_EQ(rm->Initialize(), StatusCode::Success);
        for (unsigned short ld = 0; ld < 4; ++ld) {
            create(ld);
        }
        ASSERT_EQ(loadInStages(), StatusCode::Success);
        SystemManager::GetInstance()->setRegionMetaDataTracker(&rmdt);
        table = std::make_unique<ZoneTable>();
        load();
    }
    void TearDown() override {
        table.reset();
        if (SystemDrivePackInfo.mZoneSet) {
            SystemDrivePackInfo.UnsetZoneSize();
        }
        spill();
        SystemManager::GetInstance()->setRegionMetaDataTracker(nullptr);
        demo.reset();
        RegionBoxTest::TearDown();
    }

    void load() {
        if (SystemDrivePackInfo.mZoneSet) {
            SystemDrivePackInfo.UnsetZoneSize();
        }
        testing::internal::CaptureStdout();
        IOTracker iot(IOTracker::ReadOnly);
        StatusCode const loaded = table->LoadZoneTable(iot);
        std::string const printed = testing::internal::GetCapturedStdout();
        ASSERT_EQ(loaded, StatusCode::Success) << printed;
    }
    void reload() {
        spill();
        rmdt.ClearSet(0);
        table = std::make_unique<ZoneTable>();
        load();
    }
    StatusCode put(Entry entry, bool insert) {
        IOTracker iot(IOTracker::ReadWrite);
        StatusCode status = insert ? table->InsertEntry(entry, iot) : StatusCode::Success;
        unsigned long zone = entry.ZoneNumber;
        if (status == StatusCode::Success) {
            status = table->UpdateZoneTableEntry(zone, entry, iot);
        }
        EXPECT_EQ(iot.commit(), StatusCode::Success);
        return status;
    }
    static Entry zone(uint32_t number, uint32_t marker) {
        Entry entry;
        entry.ZoneNumber = number;
        entry.Redundancy = Entry::None;
        entry.StateFlags = Entry::InUse | Entry::InitializationComplete;
        entry.LastWrittenTimestamp = 0;
        entry.LogicalDisk[70] = uint16_t(marker);  // past the kind's slots: compared by the bytes only
        return entry;
    }
    void addZones(uint32_t count) {
        for (uint32_t z = 0; z < count; ++z) {
            ASSERT_EQ(put(zone(z, z), true), StatusCode::Success);
        }
    }
    // The copy's region as its image holds it, after a spill.
    std::vector<uint8_t> copyRegion(unsigned copy) {
        spill();
        return disk(table->CopyDisk(copy), kStride * table->CopyRegion(copy), kRegionSectors);
    }
    Entry entryOf(std::vector<uint8_t> const& region, unsigned long number) {
        Entry entry;
        std::memcpy(&entry, region.data() + 4096 + number * 448, sizeof entry);
        return entry;
    }
    // Zone 0, its first slot a region allocated for it on LD 3.
    void zoneZeroOnDiskThree(unsigned long& region, Entry& entry) {
        IOTracker iot(IOTracker::ReadWrite);
        ASSERT_EQ(rm->AllocateRegions(3, 1, &region, false, iot), StatusCode::Success);
        ASSERT_EQ(iot.commit(), StatusCode::Success);
        entry = zone(0, 0);
        entry.LogicalDisk[0] = 3;
        entry.Region[0] = uint32_t(region);
        ASSERT_EQ(put(entry, true), StatusCode::Success);
    }
    // Makes the next entry update leave the primary copy stale.
    void failPrimaryOnce() {
        char enable[] = "enable", until[] = "until", once[] = "1";
        std::string name = "ZoneTable0.Bad";
        char* argv[] = {enable, name.data(), until, once, nullptr};
        std::ostringstream out;
        ASSERT_EQ(table->errorInjection().enableAPIInjectionPoint("zt", 4, argv, out), StatusCode::Success);
    }
    // A disk's region metadata as its image holds it (both copies' headers, with `bitmap` their
    // bitmaps too); put back, the disk has missed every write of it in between, as a disk whose
    // writes fail or that is away misses them before the array restarts.
    struct RegionMetadata {
        unsigned short ld;
        unsigned long lba[2];
        std::vector<uint8_t> copy[2];
    };
    RegionMetadata regionMetadataOf(unsigned short ld, bool bitmap) {
        spill();
        RegionManager::LogicalDiskMap const* const map = rm->FindLogicalDisk(ld);
        uint32_t const sectors = 1 + (bitmap ? uint32_t(map->rMMDHeader->sector.bitmapSize) / 512 : 0);
        RegionMetadata held{ld, {map->mdLBA0, map->mdLBA1}, {}};
        for (int c = 0; c < 2; ++c) {
            held.copy[c] = disk(ld, held.lba[c], sectors);
        }
        return held;
    }
    void putBack(RegionMetadata const& held) {
        for (int c = 0; c < 2; ++c) {
            damage(held.ld, held.lba[c], held.copy[c]);
        }
    }
    // The array restarts: the region manager and the zone table load the pack from the disks.
    void restart() {
        spill();
        table.reset();
        EXPECT_EQ(rm->UnloadDiskPack(), StatusCode::Success);
        for (unsigned short ld = 0; ld < 4; ++ld) {
            rmdt.ClearSet(ld);
        }
        ASSERT_EQ(loadInStages(), StatusCode::Success);
        table = std::make_unique<ZoneTable>();
        load();
    }
    void expectAllCopiesPass() {
        for (unsigned copy = 0; copy < 3; ++copy) {
            std::ostringstream out;
            EXPECT_EQ(table->ConsistencyCheck(copy, out, true), StatusCode::Success) << copy << "\n"
                                                                                     << out.str();
        }
    }

    std::unique_ptr<FlashKey> demo;
    RegionMetaDataTracker rmdt;
    std::unique_ptr<ZoneTable> table;
};

TEST_F(ZoneTableOnDisk, ANewPackHasThreeCopiesOnThreeDisksThatLoadAgain) {
    std::set<unsigned short> disks;
    IOTracker iot(IOTracker::ReadOnly);
    for (unsigned copy = 0; copy < 3; ++copy) {
        disks.insert(table->CopyDisk(copy));
        uint16_t ld = 99;
        uint32_t region = 0;
        ASSERT_EQ(rm->GetMetaData(uint16_t(copy), ld, region, iot), StatusCode::Success);
        EXPECT_EQ(ld, table->CopyDisk(copy));
        EXPECT_EQ(region, table->CopyRegion(copy));
        Header header;
        std::memcpy(&header, copyRegion(copy).data(), sizeof header);
        EXPECT_TRUE(ZoneTable::ValidateZIS(&header));
        EXPECT_EQ(uint32_t(header.ZoneSize), 24 * kRegionSectors * 512);
    }
    EXPECT_EQ(disks.size(), 3u);
    addZones(3);
    unsigned short const where[3] = {table->CopyDisk(0), table->CopyDisk(1), table->CopyDisk(2)};
    uint32_t const generation = table->Generation();
    reload();
    EXPECT_EQ(table->Generation(), generation);
    EXPECT_EQ(table->EntriesInUse(), 3u);
    for (unsigned copy = 0; copy < 3; ++copy) {
        EXPECT_EQ(table->CopyDisk(copy), where[copy]);
    }
    Entry loaded;
    unsigned long two = 2;
    ASSERT_EQ(table->LookupZone(two, loaded), StatusCode::Success);
    EXPECT_EQ(uint16_t(loaded.LogicalDisk[70]), 2u);
}

// Disk 0 holds its regions, LD 5 is no member, disk 2 lacks the region of slot 30: every slot is
// tried, the last failure answers, and the region of the unusable slot 5 is not the record's to free.
TEST_F(ZoneTableOnDisk, FreeingAZonesRegionsTriesEverySlotAndAnswersTheLastFailure) {
    Entry entry;
    entry.Redundancy = Entry::HStripe3;
    ASSERT_EQ(entry.GetRegionCount(), 36u);
    auto const ldOf = [](unsigned slot) { return static_cast<uint16_t>(slot / 12 == 1 ? 5 : slot / 12); };
    // The pack's own zones took regions of their choosing: the record's lie where all are free.
    auto const allFree = [&](unsigned first) {
        IOTracker look(IOTracker::ReadOnly);
        bool free = true;
        for (unsigned slot = 0; slot < 36 && free; ++slot) {
            bool allocated = true;
            free = ldOf(slot) == 5 ||
                   (rm->IsAllocated(ldOf(slot), first + slot, allocated, look) == StatusCode::Success &&
                    !allocated);
        }
        (void)look.commitIfDirty();  // read only
        return free;
    };
    unsigned base = 50;
    while (!allFree(base)) {
        ++base;
        ASSERT_LT(base, 150u) << "no 36 free regions in a row";
    }
    for (unsigned slot = 0; slot < 36; ++slot) {
        entry.LogicalDisk[slot] = ldOf(slot);
        entry.Region[slot] = base + slot;
    }
    entry.Region[5] = 0;
    IOTracker set(IOTracker::ReadWrite);
    for (unsigned slot = 0; slot < 36; ++slot) {
        if (ldOf(slot) != 5 && slot != 30) {
            bool allocated = true;
            ASSERT_EQ(rm->IsAllocated(ldOf(slot), base + slot, allocated, set), StatusCode::Success);
            ASSERT_FALSE(allocated) << slot;
            ASSERT_EQ(rm->SetAsAllocated(ldOf(slot), base + slot, set), StatusCode::Success) << slot;
        }
    }
    ASSERT_EQ(set.commit(), StatusCode::Success);

    IOTracker iot(IOTracker::ReadWrite);
    Entry const before = entry;
    EXPECT_EQ(entry.FreeAllRegions(iot), StatusCode(StatusCode::RM_RegionNotAllocated));
    EXPECT_EQ(std::memcmp(&entry, &before, sizeof entry), 0);
    EXPECT_EQ(iot.commit(), StatusCode::Success);
    IOTracker probe(IOTracker::ReadOnly);
    for (unsigned slot = 0; slot < 36; ++slot) {
        if (ldOf(slot) != 5) {
            bool allocated = true;
            EXPECT_EQ(rm->IsAllocated(ldOf(slot), base + slot, allocated, probe), StatusCode::Success);
            EXPECT_EQ(allocated, slot == 5) << slot;
        }
    }
    EXPECT_EQ(probe.commitIfDirty(), StatusCode::Success);
}

TEST_F(ZoneTableOnDisk, UpdatingZoneTwentyChangesTwoSectorsAndTheHeaderOfEachCopy) {
    addZones(21);
    std::vector<uint8_t> before[3];
    for (unsigned copy = 0; copy < 3; ++copy) {
        before[copy] = copyRegion(copy);
    }
    ASSERT_EQ(put(zone(20, 999), false), StatusCode::Success);
    for (unsigned copy = 0; copy < 3; ++copy) {
        std::vector<uint8_t> const after = copyRegion(copy);
        std::set<uint64_t> changed;
        for (uint64_t sector = 0; sector < kRegionSectors; ++sector) {
            if (std::memcmp(before[copy].data() + sector * 512, after.data() + sector * 512, 512) != 0) {
                changed.insert(sector);
            }
        }
        EXPECT_TRUE(changed.count(25) != 0 || changed.count(26) != 0) << "copy " << copy;
        for (uint64_t sector : changed) {
            EXPECT_TRUE(sector < 8 || sector == 25 || sector == 26)
                << "copy " << copy << " sector " << sector;
        }
        EXPECT_EQ(uint16_t(entryOf(after, 20).LogicalDisk[70]), 999u);
    }
}

TEST_F(ZoneTableOnDisk, ACopyThatMissedAnUpdateIsReplacedAndItsFreedRegionKeepsItsNextOwnersBytes) {
    addZones(6);
    unsigned short const oldDisk = table->CopyDisk(0);
    uint32_t const oldRegion = uint32_t(table->CopyRegion(0));
    uint32_t const oldGeneration = table->Generation();
    ASSERT_NO_FATAL_FAILURE(failPrimaryOnce());
    ASSERT_EQ(put(zone(5, 555), false), StatusCode::Success);
    EXPECT_TRUE(table->CopyIsStale(0));
    ASSERT_EQ(put(zone(4, 444), false), StatusCode::Success);
    // The old copy's earlier blocks are still in the journal when it is moved.
    EXPECT_EQ(table->ZoneTableProtected(nullptr), StatusCode::Success);
    ASSERT_NE(std::make_pair(table->CopyDisk(0), uint32_t(table->CopyRegion(0))),
              std::make_pair(oldDisk, oldRegion));

    // The freed region's next owner writes it directly; the next spill leaves its bytes.
    IOTracker owner(IOTracker::ReadWrite);
    ASSERT_EQ(rm->SetAsAllocated(oldDisk, oldRegion, owner), StatusCode::Success);
    ASSERT_EQ(owner.commit(), StatusCode::Success);
    std::vector<uint8_t> mine(kRegionSectors * 512, 0xA5);
    auto* const store = new DataStore(mine.data(), mine.size());
    DataWindow window(*store, 0, mine.size());
    store->DecRef();
    IOTracker writer(IOTracker::ReadWrite);
    ASSERT_EQ(rm->WriteData(oldDisk, oldRegion, 0, window, writer), StatusCode::Success);
    spill();
    EXPECT_TRUE(disk(oldDisk, kStride * oldRegion, kRegionSectors) == mine) << "the old copy spilled over it";

    for (unsigned copy = 0; copy < 3; ++copy) {
        std::vector<uint8_t> const bytes = copyRegion(copy);
        EXPECT_EQ(uint16_t(entryOf(bytes, 5).LogicalDisk[70]), 555u) << copy;
        EXPECT_EQ(uint16_t(entryOf(bytes, 4).LogicalDisk[70]), 444u) << copy;
    }
    expectAllCopiesPass();
    reload();
    EXPECT_EQ(table->Generation(), oldGeneration + 3);
    expectAllCopiesPass();
}

TEST_F(ZoneTableOnDisk, ThePrimarysFullCheckReportsWhatARecoveryBlockSaysDifferently) {
    unsigned long region = 0;
    Entry entry;
    ASSERT_NO_FATAL_FAILURE(zoneZeroOnDiskThree(region, entry));
    std::ostringstream out;
    EXPECT_EQ(table->ConsistencyCheck(0, out, false), StatusCode::Success);
    EXPECT_EQ(out.str().find("RecoveryBlock for"), std::string::npos) << out.str();

    RecoveryBlock::_ZISRecovery part{};
    part.zoneNumber = 99;
    LE32 const flags = entry.StateFlags;
    std::memcpy(part.zoneFlags, &flags, sizeof part.zoneFlags);
    part.redundancyType = Entry::None;
    IOTracker writer(IOTracker::ReadWrite);
    ASSERT_EQ(rm->recoveryBlocks().WriteRecoveryBlock(3, uint32_t(region), RecoveryBlock::ZONE, &part,
                                                      nullptr, writer),
              StatusCode::Success);
    ASSERT_EQ(writer.commit(), StatusCode::Success);
    for (bool quick : {true, false}) {
        for (unsigned copy = 0; copy < 2; ++copy) {
            out.str("");
            EXPECT_EQ(table->ConsistencyCheck(copy, out, quick), StatusCode::Success);
            bool const reported = out.str().find("RecoveryBlock for LD:3 RN:" + std::to_string(region) +
                                                 " reports Zone 99 rather than 0\n") != std::string::npos;
            EXPECT_EQ(reported, !quick && copy == 0) << out.str();
            EXPECT_NE(out.str().find("All checks passed OK for copy #"), std::string::npos);
        }
    }
}

// The first disk, whose slots the zone table reads, missed the rewrite of its slots when the primary
// copy moved: after a restart it names the copy's old region while the others name the new one. The
// load takes the places the newest header names and saves them on every disk.
TEST_F(ZoneTableOnDisk, ARestartAfterADiskMissedACopysMoveTakesTheNewestPlacesAndSavesThemOnEveryDisk) {
    addZones(3);
    RegionMetadata const before = regionMetadataOf(0, false);
    std::pair<unsigned short, unsigned long> const old{table->CopyDisk(0), table->CopyRegion(0)};
    ASSERT_NO_FATAL_FAILURE(failPrimaryOnce());
    ASSERT_EQ(put(zone(1, 111), false), StatusCode::Success);
    ASSERT_EQ(table->ZoneTableProtected(nullptr), StatusCode::Success);
    std::pair<unsigned short, unsigned long> const moved{table->CopyDisk(0), table->CopyRegion(0)};
    ASSERT_NE(moved, old);
    uint32_t const generation = table->Generation();
    putBack(before);

    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(std::make_pair(table->CopyDisk(0), table->CopyRegion(0)), moved);
    EXPECT_EQ(table->Generation(), generation);
    Entry one;
    unsigned long number = 1;
    ASSERT_EQ(table->LookupZone(number, one), StatusCode::Success);
    EXPECT_EQ(uint16_t(one.LogicalDisk[70]), 111u);
    IOTracker reader(IOTracker::ReadOnly);
    for (unsigned short copy = 0; copy < 3; ++copy) {
        std::vector<std::pair<uint16_t, uint32_t>> choices;
        ASSERT_EQ(rm->GetMetaDataChoices(copy, choices, reader), StatusCode::Success);
        EXPECT_EQ(choices, (std::vector<std::pair<uint16_t, uint32_t>>{
                               {table->CopyDisk(copy), uint32_t(table->CopyRegion(copy))}}))
            << copy;
    }
    std::ostringstream out;
    EXPECT_EQ(rm->externalConsistencyCheck(out), StatusCode::Success) << out.str();
    expectAllCopiesPass();
}

// A disk lost the bitmap write that gave a zone one of its regions, while the zone's entry reached
// the copies on the other disks: after a restart the region reads free. The load takes it back, so
// that no other zone is given it, and every copy checks clean.
TEST_F(ZoneTableOnDisk, ARestartAfterADiskLostAZonesRegionFromItsBitmapTakesTheRegionBack) {
    RegionMetadata const before = regionMetadataOf(3, true);
    unsigned long region = 0;
    Entry entry;
    ASSERT_NO_FATAL_FAILURE(zoneZeroOnDiskThree(region, entry));
    putBack(before);

    ASSERT_NO_FATAL_FAILURE(restart());
    IOTracker reader(IOTracker::ReadOnly);
    bool allocated = false;
    ASSERT_EQ(rm->IsAllocated(3, region, allocated, reader), StatusCode::Success);
    EXPECT_TRUE(allocated);
    expectAllCopiesPass();
}

}  // namespace
