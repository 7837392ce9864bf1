// FlushZone: one cache flush per disk under the zone. SetZoneOwnership: the owner in every
// region's recovery block, unusable slots and absent disks passed over.
#include <gtest/gtest.h>

#include "region/RegionRecoveryBlocks.h"
#include "support/ZoneDataPathFixture.h"

namespace zonedata {
namespace {

using Owner = RecoveryBlock::_ZISRecovery::_ZoneOwnership;

// The tally covers whatever the slot's log still holds, so commands sent before the step under
// test count too unless they are dropped first.
unsigned flushes(int slot) {
    unsigned n = 0;
    for (SataLogEntry const& logged : sataCommandLog(slot)) {
        n += logged.command == kSataCmdFlushCache ? 1 : 0;
    }
    return n;
}

using ZoneFlushOwnership = ZoneDataPathTest;

TEST_F(ZoneFlushOwnership, FlushZoneFlushesEachDiskOfTheZoneOnce) {
    // expected is indexed by slot. A mirrored zone spreads 48 regions over two disks yet expects
    // {1, 1, 0, 0}: one flush per disk rather than per region, and none for a disk outside the
    // zone.
    struct Case {
        Entry::RedundancyType kind;
        unsigned expected[4];
    } const cases[] = {
        {Entry::Mirrored, {1, 1, 0, 0}},
        {Entry::HStripe4, {1, 1, 1, 1}},
        {Entry::SelfMirrored, {1, 0, 0, 0}},
    };
    for (Case const& c : cases) {
        unsigned long const zone = build(c.kind);
        // Comes after build, so that only what FlushZone sends is counted.
        clearTransfers();
        IOTracker iot(IOTracker::ReadOnly);
        EXPECT_EQ(zm->FlushZone(zone, iot), StatusCode::Success);
        for (int slot = 0; slot < 4; ++slot) {
            EXPECT_EQ(flushes(slot), c.expected[slot]) << "kind " << c.kind << " slot " << slot;
        }
    }
    IOTracker iot(IOTracker::ReadOnly);
    // A zone number that was not built has to be refused instead of passing as a flush of no
    // disks.
    EXPECT_NE(zm->FlushZone(5000, iot), StatusCode::Success);
}

TEST_F(ZoneFlushOwnership, SetZoneOwnershipWritesEveryUsableRegion) {
    unsigned long zone = build(Entry::Mirrored);
    makeUnusable(zone, 3);
    Entry moved = record(zone);
    // Taken before the slot is pointed at disk 9, because the last check reads this region's block
    // on its real disk, LD 1.
    uint32_t const lostRegion = moved.Region[30];
    moved.LogicalDisk[30] = 9;  // a disk the pack does not have
    ASSERT_EQ(zm->UpdateZoneInMemoryHeld(zone, moved), StatusCode::Success);

    Owner owner{};
    owner.kind = Owner::CATM;
    owner.index = 7;
    owner.lun = 3;
    IOTracker iot(IOTracker::ReadWrite);
    ASSERT_EQ(zm->SetZoneOwnership(zone, owner, iot), StatusCode::Success);
    // Committed first, because the checks below read through trackers of their own.
    ASSERT_EQ(iot.commit(), StatusCode::Success);

    Entry const entry = record(zone);
    for (unsigned s = 0; s < entry.GetRegionCount(); ++s) {
        // Slot 3 was made unusable and slot 30 names the absent disk, so neither can be read back
        // through the record.
        if (s == 3 || s == 30) {
            continue;
        }
        Owner read{};
        IOTracker check(IOTracker::ReadOnly);
        ASSERT_EQ(rm->recoveryBlocks().GetZoneOwnership(uint16_t(entry.LogicalDisk[s]), entry.Region[s], read,
                                                        check),
                  StatusCode::Success);
        EXPECT_EQ(uint32_t(read.kind), uint32_t(Owner::CATM)) << "slot " << s;
        EXPECT_EQ(uint32_t(read.index), 7u);
        EXPECT_EQ(uint32_t(read.lun), 3u);
    }
    Owner untouched{};
    IOTracker check(IOTracker::ReadOnly);
    ASSERT_EQ(rm->recoveryBlocks().GetZoneOwnership(1, lostRegion, untouched, check), StatusCode::Success);
    EXPECT_EQ(uint32_t(untouched.kind), uint32_t(Owner::None));
}

}  // namespace
}  // namespace zonedata
