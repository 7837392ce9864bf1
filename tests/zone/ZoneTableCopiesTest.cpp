// The zone table's three on-disk copies over disks in memory (MemoryZoneStore): creation, load and
// the newest copy, entry updates, whole-table writes, repair, the consistency check and placement.

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "services/IOTracker.h"
#include "support/RunCommand.h"
#include "util/CRC.h"
#include "util/DrivePackInfo.h"
#include "zone/MemoryZoneStore.h"
#include "zone/ZoneInfoStructure.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;
using Header = ZoneTable::ZoneInfoStructureHeader;

// Drives a `ZoneTable` over a store held in memory, where a test can read and overwrite the raw
// bytes of a copy, pin free counts, take disks away and look at the recorded reads and writes.
// Most tests load a new pack, add mirrored zones, damage or move a copy, then reload the table or
// run its protection pass. They end by comparing the copies on disk with the table in memory,
// through the table's own consistency check. Region and zone size live in the global
// `SystemDrivePackInfo`, so they must be set and unset around each test. The last test goes
// through the console to the real zone manager instead.
constexpr unsigned long kDemoRegion = 1376256;

// The members are public because the spoiling lambdas in one test reach them through a
// `ZoneTableCopies&`, which C++ would refuse for protected members of a base class. `SetUp` leaves
// four disks and an unloaded table, so a test can still prepare the store before its first `load`.
class ZoneTableCopies : public testing::Test {
  public:
    void SetUp() override {
        SystemDrivePackInfo.SetRegionSize(kDemoRegion);
        fresh(4);
    }
    // The sizes are global and outlive the fixture. The zone size is unset only when it was set,
    // since a test may end without any load having set it.
    void TearDown() override {
        table.reset();
        if (SystemDrivePackInfo.mZoneSet) {
            SystemDrivePackInfo.UnsetZoneSize();
        }
        SystemDrivePackInfo.UnsetRegionSize();
    }

    // A new store of `disks` disks of 40 regions, and a table over it, not loaded.
    void fresh(unsigned short disks) {
        // The table was built on a reference to the store, so it must go before the store is
        // replaced.
        table.reset();
        store = std::make_unique<MemoryZoneStore>(kDemoRegion, disks, 40);
        table = std::make_unique<ZoneTable>(*store);
    }

    // Loads the table (a new pack creates its copies); what it printed.
    std::string load(StatusCode expected = StatusCode::Success) {
        // A load sets the global zone size, so the value left by an earlier load in the same test
        // is cleared first.
        if (SystemDrivePackInfo.mZoneSet) {
            SystemDrivePackInfo.UnsetZoneSize();
        }
        testing::internal::CaptureStdout();
        IOTracker iot(IOTracker::ReadOnly);
        StatusCode const loaded = table->LoadZoneTable(iot);
        // Flushed before the capture ends, so that text still held in the stream's buffer is part
        // of the returned string.
        std::cout.flush();
        std::string const printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(loaded, expected) << printed;
        return printed;
    }
    // A new table over the same store, loaded.
    std::string reload(StatusCode expected = StatusCode::Success) {
        // Only the table is new; the store keeps its bytes, its allocations and its recorded
        // events. This stands for a restart, in which everything known about the zones has to come
        // from the copies.
        table = std::make_unique<ZoneTable>(*store);
        return load(expected);
    }

    // A mirrored zone in use on two allocated regions of LD 0 and LD 1 (numbered after the zone).
    Entry mirrored(unsigned long zone, unsigned long regionBase = 20) {
        // The region is the base plus the last digit of the zone: zone 5 on base 20 takes region
        // 25, and zone 20 on base 30 takes region 30. Zones ten apart on one base therefore share
        // a region. Both regions are marked allocated because the consistency check reports a zone
        // whose region the store holds free.
        Entry entry;
        entry.Redundancy = Entry::Mirrored;
        entry.StateFlags = Entry::InUse | Entry::InitializationComplete;
        entry.LogicalDisk[0] = 0;
        entry.LogicalDisk[1] = 1;
        entry.Region[0] = uint32_t(regionBase + zone % 10);
        entry.Region[1] = uint32_t(regionBase + zone % 10);
        store->allocate(0, entry.Region[0]);
        store->allocate(1, entry.Region[1]);
        return entry;
    }
    // Inserts and writes `count` mirrored zones.
    void addZones(unsigned long count) {
        // `InsertEntry` fills in the zone number, which the update then uses to write the entry to
        // the copies. On a table without free numbers the zones come out as 0, 1, 2 and so on,
        // which the tests rely on when they name a zone.
        for (unsigned long z = 0; z < count; ++z) {
            Entry entry = mirrored(z);
            IOTracker iot(IOTracker::ReadWrite);
            ASSERT_EQ(table->InsertEntry(entry, iot), StatusCode::Success);
            unsigned long zone = entry.ZoneNumber;
            ASSERT_EQ(table->UpdateZoneTableEntry(zone, entry, iot), StatusCode::Success);
            EXPECT_EQ(iot.commitIfDirty(), StatusCode::Success);
        }
    }
    // The entry is taken by value, so setting its number does not touch the caller's. The commit
    // is checked here and the update's own status is returned, so a test can expect either result.
    StatusCode update(unsigned long zone, Entry entry) {
        IOTracker iot(IOTracker::ReadWrite);
        entry.ZoneNumber = uint32_t(zone);
        StatusCode const updated = table->UpdateZoneTableEntry(zone, entry, iot);
        EXPECT_EQ(iot.commitIfDirty(), StatusCode::Success);
        return updated;
    }

    // Reads the bytes at the place the table now gives for the copy. After a repair has moved the
    // copy, this is the new region and not the old one.
    Header header(unsigned copy) {
        Header h;
        std::memcpy(&h, store->region(table->CopyDisk(copy), table->CopyRegion(copy)).data(), sizeof h);
        return h;
    }
    // Entry `zone` as copy `copy` holds it.
    Entry onDisk(unsigned copy, unsigned long zone) {
        Entry entry;
        auto const& bytes = store->region(table->CopyDisk(copy), table->CopyRegion(copy));
        // The entries start at 4096 and lie 448 bytes apart, so zone 5 is read from 6336.
        std::memcpy(&entry, bytes.data() + 4096 + zone * 448, sizeof entry);
        return entry;
    }
    // Rewrites copy `copy`'s header with `spoil` applied and its CRC made good (unless `keepCrc`).
    void spoilHeader(unsigned copy, void (*spoil)(Header&)) {
        Header h = header(copy);
        spoil(h);
        // The checksum covers the header with its own CRC field at zero, so the field is cleared
        // before the sum and filled in after it. The header then passes its CRC, and a load can
        // reject it only for the field that was spoilt.
        h.CRC = 0;
        uint8_t block[zis::kBlockBytes] = {};
        std::memcpy(block, &h, sizeof h);
        h.CRC = GetCRC(block, sizeof h);
        store->poke(table->CopyDisk(copy), table->CopyRegion(copy), 0, &h, sizeof h);
    }
    StatusCode check(unsigned copy, std::string* printed = nullptr) {
        std::ostringstream out;
        StatusCode const checked = table->ConsistencyCheck(copy, out, true);
        if (printed != nullptr) {
            *printed = out.str();
        }
        return checked;
    }
    void expectAllCopiesPass() {
        for (unsigned copy = 0; copy < 3; ++copy) {
            std::string printed;
            EXPECT_EQ(check(copy, &printed), StatusCode::Success) << "copy " << copy << "\n" << printed;
        }
    }
    // Builds the argument list the console would pass: four words and a closing null. The words
    // are in writable arrays because `argv` takes `char*`, which a string literal does not convert
    // to.
    void arm(char const* point) {
        std::string name = point;
        char enable[] = "enable", until[] = "until", once[] = "1";
        char* argv[] = {enable, name.data(), until, once, nullptr};
        std::ostringstream out;
        ASSERT_EQ(table->errorInjection().enableAPIInjectionPoint("zt", 4, argv, out), StatusCode::Success)
            << out.str();
    }

    // Declared before the table, so that the table, which refers to it, is destroyed first.
    std::unique_ptr<MemoryZoneStore> store;
    std::unique_ptr<ZoneTable> table;
};

TEST_F(ZoneTableCopies, ANewPackGetsThreeCopiesOnThreeDisksThatLoadAgain) {
    std::string const printed = load();
    EXPECT_NE(printed.find("No valid ZIS found - creating"), std::string::npos);
    EXPECT_EQ(SystemDrivePackInfo.mZoneSize, 24 * kDemoRegion);
    std::set<unsigned short> disks;
    for (unsigned copy = 0; copy < 3; ++copy) {
        disks.insert(table->CopyDisk(copy));
        // The slot kept by the store must name the same disk and region as the table, or the next
        // load would look for the copy in the wrong place.
        EXPECT_EQ(store->slot(copy), std::make_pair(table->CopyDisk(copy), table->CopyRegion(copy)));
        EXPECT_TRUE(store->allocated(table->CopyDisk(copy), table->CopyRegion(copy)));
        EXPECT_EQ(uint32_t(header(copy).Version), 7u);
    }
    EXPECT_EQ(disks.size(), 3u);

    addZones(3);
    uint32_t const generation = table->Generation();
    unsigned short const primary = table->CopyDisk(0);
    EXPECT_NE(reload().find("LoadZoneTable: all generation numbers match"), std::string::npos);
    EXPECT_EQ(table->Generation(), generation);
    EXPECT_EQ(table->CopyDisk(0), primary);
    EXPECT_EQ(table->EntriesCreated(), 3u);
    EXPECT_EQ(table->EntriesInUse(), 3u);
    Entry loaded;
    unsigned long zone = 2;
    ASSERT_EQ(table->LookupZone(zone, loaded), StatusCode::Success);
    // Zone 2 was put on region 20 + 2, so 22 shows that the entry itself came back and not only
    // the counts.
    EXPECT_EQ(uint32_t(loaded.Region[1]), 22u);
}

TEST_F(ZoneTableCopies, AnEntryUpdateRewritesTwoSectorsAndTheHeaderOfEachCopy) {
    load();
    addZones(21);
    // Drops the writes made by the load and by adding zones, leaving those of the one update
    // below.
    store->cachedWrites.clear();
    Entry changed = mirrored(20, 30);
    ASSERT_EQ(update(20, changed), StatusCode::Success);
    // Three entry writes come first and three header writes after them, so index `copy` is the
    // entry and `3 + copy` the header of the same copy. No header gets its new generation before
    // the entries are written.
    ASSERT_EQ(store->cachedWrites.size(), 6u);
    for (unsigned copy = 0; copy < 3; ++copy) {
        MemoryZoneStore::Write const& entry = store->cachedWrites[copy];
        MemoryZoneStore::Write const& head = store->cachedWrites[3 + copy];
        EXPECT_EQ(entry.disk, table->CopyDisk(copy));
        EXPECT_EQ(entry.region, table->CopyRegion(copy));
        EXPECT_EQ(entry.offset, 12800u) << "4096 + 20 x 448 = 13056, its sector boundary";
        // Zone 20 covers bytes 13056 to 13504, and whole sectors around it run from 12800 to
        // 13824, which is two sectors of 512.
        EXPECT_EQ(entry.length, 1024u);
        EXPECT_EQ(head.offset, 0u);
        EXPECT_EQ(head.length, 4096u);
        EXPECT_EQ(uint32_t(onDisk(copy, 20).Region[0]), 30u);
        EXPECT_EQ(uint32_t(header(copy).Generation), table->Generation());
    }
}

TEST_F(ZoneTableCopies, AWholeTableIsWrittenInWindowsReadFirst) {
    load();
    // The zones are only inserted here, not updated one by one, so it is the whole-table write
    // below that has to bring zone 73 to the disk.
    for (unsigned long z = 0; z < 74; ++z) {
        Entry entry = mirrored(z);
        IOTracker iot(IOTracker::ReadWrite);
        ASSERT_EQ(table->InsertEntry(entry, iot), StatusCode::Success);
    }
    // Bytes between and after the entries stay as they were.
    uint8_t const marker = 0x5A;
    // 74 entries of 448 bytes end at 37248, in the middle of the sector from 36864 to 37376. The
    // last window has to write that sector, so the marker survives only if the sector was read
    // before the entries were laid over it.
    store->poke(table->CopyDisk(0), table->CopyRegion(0), 4096 + 74 * 448, &marker, 1);
    IOTracker iot(IOTracker::ReadWrite);
    ASSERT_EQ(table->WriteZoneTable(0, iot), StatusCode::Success);
    ASSERT_EQ(store->directReads.size(), 2u);
    ASSERT_EQ(store->directWrites.size(), 2u);
    EXPECT_EQ(store->directReads[0].offset, 4096u);
    EXPECT_EQ(store->directReads[1].offset, 36352u) << "the sector boundary below 4096 + 73 x 448";
    EXPECT_EQ(store->directWrites[1].offset, 36352u);
    EXPECT_EQ(store->directWrites[0].length, ZoneTable::kWindowBytes);
    EXPECT_EQ(store->region(table->CopyDisk(0), table->CopyRegion(0))[4096 + 74 * 448], marker);
    EXPECT_EQ(uint32_t(onDisk(0, 73).ZoneNumber), 73u);

    IOTracker bad(IOTracker::ReadWrite);
    // Copies are numbered 0 to 2, so 3 is the first number refused.
    EXPECT_EQ(table->WriteZoneTable(3, bad), StatusCode::InternalError);
    arm("ZoneTable1.WriteFail");
    EXPECT_EQ(table->WriteZoneTable(1, bad), StatusCode::WriteError) << "a window other than the last";
}

TEST_F(ZoneTableCopies, TheCheckReadsItsTableInWindowsAndSkipsFreeZones) {
    load();
    addZones(20);
    ASSERT_EQ(update(4, Entry()), StatusCode::Success);  // not in use: not compared
    store->cachedReads.clear();
    std::string printed;
    ASSERT_EQ(check(1, &printed), StatusCode::Success) << printed;
    std::vector<unsigned long> offsets;
    for (auto const& read : store->cachedReads) {
        offsets.push_back(read.offset);
    }
    // The header is read first, then the table in steps of 3584 bytes, which is eight entries or
    // seven sectors. Twenty zones need three steps: zones 0 to 7 at 4096, 8 to 15 at 7680 and 16
    // to 19 at 11264.
    EXPECT_EQ(offsets, (std::vector<unsigned long>{0, 4096, 7680, 11264}));
    EXPECT_NE(printed.find("All checks passed OK for copy #1 ZIS/ZoneTable"), std::string::npos);

    // A difference in a zone, and a region the region manager holds free.
    Entry other = mirrored(7, 33);
    other.ZoneNumber = 7;
    store->poke(table->CopyDisk(2), table->CopyRegion(2), 4096 + 7 * 448, &other, sizeof other);
    EXPECT_EQ(check(2, &printed), StatusCode::BadMetadata);
    EXPECT_NE(printed.find("different to memory copy for Zone 7 (Region)"), std::string::npos) << printed;
    IOTracker iot(IOTracker::ReadWrite);
    // Region 27 is where zone 7 was placed on LD 1. The bytes of copy 0 still match memory, so its
    // failure can come only from the allocation state; copy 2 was already spoilt above.
    unsigned long region = 27;
    ASSERT_EQ(store->FreeRegions(1, 1, &region, iot), StatusCode::Success);
    EXPECT_EQ(check(0, &printed), StatusCode::BadMetadata);
    EXPECT_NE(printed.find("ZoneTableEntry using Region LD:1 RN:27 which RM reports as unallocated"),
              std::string::npos)
        << printed;
}

TEST_F(ZoneTableCopies, AVersionSixTableComesBackAsVersionSevenInThreeNewCopies) {
    // Two copies of a version-6 table of 10 entries at LD 0 and LD 1, region 5.
    std::vector<uint8_t> bytes(4096 + 10 * 308, 0);
    // The old layout is written by hand before the first load, with entries 308 bytes apart. If
    // the load read them at the present stride of 448, zone 1 would be taken from the middle of
    // zone 2.
    zis::HeaderV5 old{};
    old.Signature0 = Header::kSignature0;
    old.Signature1 = Header::kSignature1;
    old.Length = sizeof old;
    old.Version = 6;
    old.Generation = 3;
    old.Disk[1] = 1;
    old.Region[0] = 5;
    old.Region[1] = 5;
    old.TableOffset = 4096;
    old.EntryCount = 10;
    old.ZoneSize = uint32_t(24 * kDemoRegion);
    std::memcpy(bytes.data(), &old, sizeof old);
    for (uint32_t z = 0; z < 10; ++z) {
        zis::EntryV6 entry{};
        entry.ZoneNumber = z;
        entry.Redundancy = Entry::None;
        // Zone 3 is created but free, so the conversion has to keep ten entries created and nine
        // in use.
        entry.StateFlags = z == 3 ? 0u : uint32_t(Entry::InUse | Entry::InitializationComplete);
        std::memcpy(bytes.data() + 4096 + z * 308, &entry, sizeof entry);
    }
    IOTracker setup(IOTracker::ReadWrite);
    for (unsigned short disk = 0; disk < 2; ++disk) {
        store->allocate(disk, 5);
        store->poke(disk, 5, 0, bytes.data(), bytes.size());
        // Records the copy's place in the store, so that the load finds this table and does not
        // create a new one.
        ASSERT_EQ(store->SetMetaData(disk, disk, 5, setup), StatusCode::Success);
    }

    std::string const printed = load();
    EXPECT_NE(printed.find("Found ZIS layout version 6"), std::string::npos);
    EXPECT_NE(printed.find("ZoneTable format changed - writing out updated format"), std::string::npos);
    EXPECT_EQ(table->Version(), 7u);
    EXPECT_EQ(table->EntriesCreated(), 10u);
    EXPECT_EQ(table->EntriesInUse(), 9u);
    for (unsigned copy = 0; copy < 3; ++copy) {
        EXPECT_NE(table->CopyRegion(copy), 5u) << "placed anew";
        EXPECT_EQ(uint32_t(header(copy).Version), 7u);
        EXPECT_EQ(uint32_t(onDisk(copy, 9).ZoneNumber), 9u) << "stride 448";
    }
    expectAllCopiesPass();
    reload();
    EXPECT_EQ(table->EntriesInUse(), 9u);
}

TEST_F(ZoneTableCopies, TheLoadReadsTheNewestCopyAndRepairsTheOthers) {
    load();
    addZones(2);
    // The headers are rebuilt with the copies' true places, table offset and zone size, so that
    // the generation is the only thing that sets one copy apart from another.
    zis::Fields fields;
    fields.disk[0] = table->CopyDisk(0);
    fields.disk[1] = table->CopyDisk(1);
    fields.disk[2] = table->CopyDisk(2);
    for (unsigned copy = 0; copy < 3; ++copy) {
        fields.region[copy] = uint32_t(table->CopyRegion(copy));
    }
    fields.tableOffset = 4096;
    fields.entryCount = 2;
    fields.zoneSize = uint32_t(24 * kDemoRegion);
    // Copies 0 and 1 share the newest generation and copy 2 is one behind. With the primary's
    // region failing, only the secondary is both readable and current, and both other copies have
    // to be placed anew.
    uint32_t const generations[3] = {12, 12, 11};
    for (unsigned copy = 0; copy < 3; ++copy) {
        fields.generation = generations[copy];
        uint8_t block[zis::kBlockBytes];
        zis::BuildHeader(fields, block);
        store->poke(table->CopyDisk(copy), table->CopyRegion(copy), 0, block, sizeof block);
    }
    unsigned short const primaryDisk = table->CopyDisk(0);
    unsigned long const primaryRegion = table->CopyRegion(0);
    unsigned long const tertiaryRegion = table->CopyRegion(2);
    store->failingRegions.insert({primaryDisk, primaryRegion});

    std::string const printed = reload();
    EXPECT_NE(printed.find("SecondaryZIS: Disk="), std::string::npos) << printed;
    EXPECT_EQ(printed.find("TertiaryZIS: Disk="), std::string::npos) << "the tertiary is never loaded";
    EXPECT_NE(printed.find("Tertiary ZIS bad, reallocating"), std::string::npos)
        << "generation 11 is repaired";
    EXPECT_NE(table->CopyRegion(0), primaryRegion);
    EXPECT_NE(table->CopyRegion(2), tertiaryRegion);
    expectAllCopiesPass();
}

// An update that misses the primary must leave it older than the others, so no load takes it.
class MissedUpdate : public ZoneTableCopies {
  protected:
    // Leaves zone 5 on region 35 in memory and in copies 1 and 2, while copy 0 still says region
    // 25 under the older generation. A fatal failure here makes gtest skip the test body, so
    // neither test runs from a half-built state.
    void SetUp() override {
        ZoneTableCopies::SetUp();
        load();
        addZones(6);
        oldGeneration = header(0).Generation;
        // Taken before the update, because the repair moves the primary and the tests must still
        // be able to name the region it left.
        oldPrimary = {table->CopyDisk(0), table->CopyRegion(0)};
        arm("ZoneTable0.Bad");
        changed = mirrored(5, 30);
        ASSERT_EQ(update(5, changed), StatusCode::Success) << "the other copies took it";
        EXPECT_TRUE(table->CopyIsStale(0));
        EXPECT_EQ(uint32_t(header(0).Generation), oldGeneration);
        EXPECT_EQ(uint32_t(onDisk(0, 5).Region[0]), 25u) << "the primary keeps the old entry";
        EXPECT_EQ(uint32_t(header(1).Generation), table->Generation());
    }
    // The primary must have moved, and each copy must hold region 35, which is base 30 plus 5. A
    // repair that copied the old primary's bytes would show 25 here.
    void expectNewEntryEverywhere() {
        EXPECT_NE(std::make_pair(table->CopyDisk(0), table->CopyRegion(0)), oldPrimary);
        for (unsigned copy = 0; copy < 3; ++copy) {
            EXPECT_EQ(uint32_t(onDisk(copy, 5).Region[0]), 35u) << "copy " << copy;
        }
        expectAllCopiesPass();
    }

    uint32_t oldGeneration = 0;
    std::pair<unsigned short, unsigned long> oldPrimary;
    Entry changed;
};

TEST_F(MissedUpdate, TheNextLoadReadsTheSecondaryAndReplacesThePrimary) {
    ASSERT_EQ(update(4, mirrored(4, 24)), StatusCode::Success) << "a stale copy gets no later update";
    // A later update must not raise the stale primary's generation: it would then look current
    // while still lacking the change to zone 5.
    EXPECT_EQ(uint32_t(header(0).Generation), oldGeneration);
    std::string const printed = reload();
    EXPECT_NE(printed.find("LoadZoneTable: Primary generation number too old - not loading"),
              std::string::npos);
    EXPECT_NE(printed.find("SecondaryZIS: Disk="), std::string::npos);
    expectNewEntryEverywhere();
}

TEST_F(MissedUpdate, WithoutAReloadTheProtectionPassReplacesThePrimary) {
    // A null transaction leaves the pass to take the table's lock itself. The stale mark held in
    // memory is enough for it to replace the copy, without a load comparing generations.
    EXPECT_EQ(table->ZoneTableProtected(nullptr), StatusCode::Success);
    EXPECT_FALSE(table->CopyIsStale(0));
    EXPECT_FALSE(store->allocated(oldPrimary.first, oldPrimary.second)) << "its old region is freed";
    EXPECT_EQ(store->spills, 1u) << "after the journal's spill";
    expectNewEntryEverywhere();
}

TEST_F(ZoneTableCopies, ACopyThatWouldNotLoadIsPassedOverAndRepaired) {
    // Each case damages one copy in place. The first writes a header byte without renewing the
    // CRC; the next two renew it, so the value itself has to be refused; the last leaves the
    // header alone and damages the entry of zone 1.
    struct Case {
        char const* what;
        void (*spoil)(ZoneTableCopies&, unsigned copy);
    } const cases[] = {
        {"a flipped header byte",
         [](ZoneTableCopies& t, unsigned copy) {
             uint8_t const flipped = uint8_t(t.header(copy).Region[1] ^ 0x40);
             t.store->poke(t.table->CopyDisk(copy), t.table->CopyRegion(copy), 36, &flipped, 1);
         }},
        {"a zone size of 25 R",
         [](ZoneTableCopies& t, unsigned copy) {
             t.spoilHeader(copy, [](Header& h) { h.ZoneSize = uint32_t(25 * kDemoRegion); });
         }},
        {"100,000 entries",
         [](ZoneTableCopies& t, unsigned copy) {
             // At 448 bytes each, 100,000 entries would need 44,800,000 bytes, far more than a
             // region of 1,376,256.
             t.spoilHeader(copy, [](Header& h) { h.EntryCount = 100000; });
         }},
        {"a slot on LD 16",
         [](ZoneTableCopies& t, unsigned copy) {
             Entry entry = t.onDisk(copy, 1);
             entry.LogicalDisk[1] = 16;
             t.store->poke(t.table->CopyDisk(copy), t.table->CopyRegion(copy), 4096 + 448, &entry,
                           sizeof entry);
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a new store, since the one before ends with all three copies
        // spoilt.
        fresh(4);
        load();
        addZones(3);
        auto const primary = std::make_pair(table->CopyDisk(0), table->CopyRegion(0));
        c.spoil(*this, 0);
        reload();
        EXPECT_NE(std::make_pair(table->CopyDisk(0), table->CopyRegion(0)), primary) << "repaired";
        EXPECT_EQ(table->EntriesCreated(), 3u);
        expectAllCopiesPass();

        // With each copy spoilt the load has nothing to fall back on: it must report bad metadata
        // and leave the table empty, and not create a new pack over the old one.
        for (unsigned copy = 0; copy < 3; ++copy) {
            c.spoil(*this, copy);
        }
        reload(StatusCode::BadMetadata);
        EXPECT_EQ(table->EntriesCreated(), 0u);
    }
}

TEST_F(ZoneTableCopies, ACopyPlacedWhereOneWasPassesTheCheckAfterUpdates) {
    fresh(3);
    load();
    addZones(4);
    auto const first = std::make_pair(table->CopyDisk(0), table->CopyRegion(0));
    IOTracker iot(IOTracker::ReadWrite);
    // A false flag names a copy to be replaced, so only the primary is placed anew here. It is set
    // to false again before the second repair, which sends the primary back to its first region.
    bool ok[3] = {false, true, true};
    ASSERT_EQ(table->RepairZoneTable(ok[0], ok[1], ok[2], iot), StatusCode::Success);
    unsigned long region = first.second;
    ASSERT_EQ(store->FreeRegions(first.first, 1, &region, iot), StatusCode::Success);
    ASSERT_EQ(update(1, mirrored(1, 31)),
              StatusCode::Success);  // the old region's cache still has zone 1 old
    ok[0] = false;
    ASSERT_EQ(table->RepairZoneTable(ok[0], ok[1], ok[2], iot), StatusCode::Success);
    ASSERT_EQ(std::make_pair(table->CopyDisk(0), table->CopyRegion(0)), first) << "the region is reused";
    // Zone 0 ends at 4544, so its sector, 4096 to 4608, also holds the first 64 bytes of zone 1.
    // If old cached bytes of the reused region were still in use, this update would write them
    // back over the newer zone 1.
    ASSERT_EQ(update(0, mirrored(0, 30)), StatusCode::Success);  // its block holds part of zone 1
    expectAllCopiesPass();
}

TEST_F(ZoneTableCopies, DisksAreChosenByTheirFreeRegions) {
    IOTracker iot(IOTracker::ReadOnly);
    store->pinFree(0, 40);
    store->pinFree(1, 40);
    store->pinFree(2, 10);
    store->setMissing(3, true);
    // LD 9 does not exist, so a 9 that is still there after a call shows that no disk was chosen.
    unsigned short disk = 9;
    ASSERT_EQ(table->SelectDisk(disk, 25, iot), StatusCode::Success);
    EXPECT_EQ(disk, 0) << "equal counts: the lower disk";

    store->setMissing(3, false);
    long const counts[4] = {100, 90, 30, 20};
    for (unsigned short d = 0; d < 4; ++d) {
        store->pinFree(d, counts[d]);
    }
    // LD 0 and LD 1 are the disks to avoid. With 25 regions needed, LD 2 and its 30 are enough;
    // with 35 neither LD 2 nor LD 3 will do, so the call fails unless fallback lets it take LD 0
    // with 100. A need of 120 is beyond every disk.
    struct Case {
        bool fallback;
        unsigned short minFree;
        StatusCode status;
        unsigned short disk;
    } const cases[] = {
        {false, 25, StatusCode::Success, 2},    {false, 35, StatusCode::OutOfSpace, 9},
        {true, 35, StatusCode::Success, 0},     {true, 95, StatusCode::Success, 0},
        {true, 120, StatusCode::OutOfSpace, 9},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.minFree);
        unsigned short first = 0;
        unsigned short second = 1;
        disk = 9;
        EXPECT_EQ(table->SelectDiskWithPreference(disk, first, second, c.fallback, c.minFree, iot), c.status);
        EXPECT_EQ(disk, c.disk);
    }
}

TEST_F(ZoneTableCopies, CopiesOnOneOfTwoDisksAreSpreadWithOneLinePerMove) {
    fresh(1);
    load();
    for (unsigned copy = 0; copy < 3; ++copy) {
        ASSERT_EQ(table->CopyDisk(copy), 0);
    }
    unsigned long const secondaryRegion = table->CopyRegion(1);
    // The second disk must be there before zones are added, because `mirrored` allocates on LD 1.
    store->addDisk(1, 40);
    addZones(2);
    ASSERT_TRUE(store->cached(0, secondaryRegion));
    EXPECT_EQ(table->ZoneTableProtected(nullptr), StatusCode::Success);
    EXPECT_EQ(store->events, (std::vector<std::string>{"LM: Moved secondary copy of the ZIS to : 1",
                                                       "LM: Moved tertiary copy of the ZIS to : 1"}));
    EXPECT_EQ(table->CopyDisk(0), 0);
    EXPECT_EQ(table->CopyDisk(1), 1);
    EXPECT_EQ(table->CopyDisk(2), 1) << "not separated from the secondary with two disks";
    EXPECT_FALSE(store->allocated(0, secondaryRegion));
    EXPECT_FALSE(store->cached(0, secondaryRegion)) << "nothing cached outlives the region";
    expectAllCopiesPass();
}

TEST_F(ZoneTableCopies, ACopyBelowTheReserveMovesOnlyToADiskAboveIt) {
    // The reserve shows at 24 free regions. A copy moves when its own disk has 23 and the target
    // 25, but stays when its own disk has exactly 24 or the target only 24. A relayout in progress
    // holds back even the move that the counts allow.
    struct Case {
        long ownFree;
        long targetFree;
        bool relayout;
        bool moved;
    } const cases[] = {
        {23, 25, false, true},
        {24, 25, false, false},
        {23, 24, false, false},
        {23, 25, true, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ownFree << " " << c.targetFree << " " << c.relayout);
        fresh(4);
        load();
        ASSERT_EQ(table->CopyDisk(0), 0);
        ASSERT_EQ(table->CopyDisk(1), 1);
        ASSERT_EQ(table->CopyDisk(2), 2);
        store->pinFree(0, c.ownFree);
        store->pinFree(3, c.targetFree);
        store->relayout = c.relayout;
        EXPECT_EQ(table->ZoneTableProtected(nullptr), StatusCode::Success);
        EXPECT_EQ(table->CopyDisk(0), c.moved ? 3 : 0);
        // Unlike the moves that spread copies over disks, a move made for the reserve reports no
        // line.
        EXPECT_TRUE(store->events.empty());
    }

    // A target that proves a move possible but then cannot give a region: the one failure line.
    fresh(4);
    load();
    unsigned long const region = table->CopyRegion(0);
    store->pinFree(0, 23);
    store->pinFree(3, 25);
    // The pinned count still offers 25 free regions on LD 3 while these are taken, so the disk is
    // chosen as a target and the allocation on it then fails.
    for (unsigned long r = 1; r < 40; ++r) {
        store->allocate(3, r);
    }
    EXPECT_EQ(table->ZoneTableProtected(nullptr), StatusCode::Success)
        << "the tertiary's check is the last step";
    EXPECT_EQ(store->events,
              (std::vector<std::string>{
                  "LM: Unable to relocate the primary ZIS from LD: 0 RN: " + std::to_string(region) +
                  " to another disk, even though one is available. Reason: "
                  "StatusCode::RM_NotEnoughFree"}));
    EXPECT_TRUE(store->allocated(0, region)) << "a failed move frees nothing";
}

TEST_F(ZoneTableCopies, ACopyOnAMissingDiskFailsItsCheckAndIsRecreated) {
    load();
    addZones(2);
    store->setMissing(1, true);
    store->cachedReads.clear();
    std::string printed;
    EXPECT_EQ(check(1, &printed), StatusCode::BadMetadata);
    EXPECT_NE(printed.find("Copy of the ZIS is on missing disk 1"), std::string::npos);
    // The missing disk is noticed before anything is read from it.
    EXPECT_TRUE(store->cachedReads.empty());
    // With the caller's transaction the pass takes no lock of its own: the caller holds it.
    IOTracker iot(IOTracker::ReadWrite);
    table->eZoneTableLock.LockExclusiveExtending(iot);
    EXPECT_EQ(table->ZoneTableProtected(&iot), StatusCode::Success);
    table->eZoneTableLock.LockReleaseExtending();
    EXPECT_EQ(iot.commitIfDirty(), StatusCode::Success);
    // The copies lay on LD 0, 1 and 2, so LD 3 is the one present disk without a copy.
    EXPECT_EQ(table->CopyDisk(1), 3);
    expectAllCopiesPass();
}

TEST_F(ZoneTableCopies, FindZISReportsEveryHeaderOnTheDisks) {
    fresh(2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(table->FindZIS(), StatusCode::Success);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("Found possible ZIS"), std::string::npos) << "blank disks: only the search lines";
    EXPECT_NE(printed.find("FindZIS: Searching for ZIS on LD#1"), std::string::npos);
    EXPECT_NE(printed.find("FindZIS: checking lba 0"), std::string::npos);

    load();
    testing::internal::CaptureStdout();
    EXPECT_EQ(table->FindZIS(), StatusCode::Success);
    printed = testing::internal::GetCapturedStdout();
    std::string const tertiary = "FindZIS: Found possible ZIS on LD#" + std::to_string(table->CopyDisk(2)) +
                                 " at LBA " + std::to_string(table->CopyRegion(2) * (kDemoRegion / 512));
    // A region of 1,376,256 bytes is 2688 sectors of 512, so a copy in region 2 would be reported
    // at LBA 5376.
    EXPECT_NE(printed.find(tertiary), std::string::npos) << printed;
    EXPECT_NE(printed.find("ZIS validation PASSED"), std::string::npos);
    EXPECT_NE(printed.find(" Tertiary ZIS region       : " + std::to_string(table->CopyRegion(2))),
              std::string::npos);
    EXPECT_NE(printed.find(" RegionNumber (Pad = 0)    : " + std::to_string(table->CopyRegion(0))),
              std::string::npos);
}

TEST_F(ZoneTableCopies, InsertionReusesFreeNumbersAndRefusesOnesPastTheRegion) {
    load();
    // The entries are added in memory only, which brings the table to its limit without a write to
    // the copies for each zone.
    for (uint32_t z = 0; z < 3061; ++z) {
        Entry entry;
        entry.ZoneNumber = z;
        entry.Redundancy = Entry::None;
        entry.StateFlags = Entry::InUse | Entry::InitializationComplete;
        ASSERT_EQ(table->AddEntry(entry), StatusCode::Success);
    }
    IOTracker iot(IOTracker::ReadWrite);
    Entry next;
    next.StateFlags = Entry::InUse | Entry::Initializing;
    EXPECT_EQ(table->InsertEntry(next, iot), StatusCode::OutOfSpace)
        << "zone 3,061 would end past the region";
    EXPECT_EQ(table->EntriesCreated(), 3061u);

    Entry freed;
    // The in-use flag is left out, which frees the number but keeps the entry: the count in use
    // falls to 3060 while the table stays as long as it was. The next insertion can then take
    // number 7 where it was refused before.
    freed.StateFlags = Entry::InitializationComplete;
    unsigned long seven = 7;
    ASSERT_EQ(table->UpdateZoneTableEntryInMemory(seven, freed), StatusCode::Success);
    EXPECT_EQ(table->EntriesInUse(), 3060u);
    ASSERT_EQ(table->InsertEntry(next, iot), StatusCode::Success);
    EXPECT_EQ(uint32_t(next.ZoneNumber), 7u);
    EXPECT_EQ(table->EntriesInUse(), 3061u);
    Entry raw;
    EXPECT_EQ(table->CheckZoneValid(seven), StatusCode::Success);
    EXPECT_EQ(table->RawLookupZone(7, raw), StatusCode::Success);
}

}  // namespace

namespace {

TEST(ZoneTableInjection, TheConsoleReachesTheSevenPointsAsZt) {
    // Obtained before the command runs, since the points listed under `zt` belong to the manager's
    // own table and not to a table built by a fixture.
    ZoneManager::GetInstance();
    auto const [answer, out] = kovtest::runCommand("apiError zt list");
    EXPECT_EQ(answer, 0);
    for (char const* point :
         {"ZoneTable0.WriteFail", "ZoneTable1.WriteFail", "ZoneTable0.Bad", "ZoneTable1.Bad",
          "ZoneTable0.WriteRangeFail", "ZoneTable1.WriteRangeFail", "ZoneTable2.WriteFail"}) {
        EXPECT_NE(out.find(point), std::string::npos) << point << "\n" << out;
    }
}

}  // namespace
