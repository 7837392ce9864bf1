// Recovery blocks on a loaded disk of 100 real regions: written, read back after a spill, invalidated
// and found again by the raw scan, which visits exactly the padding sectors. And the saved slots and
// region counts of the zone layer.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "region/RecoveryBlock.h"
#include "region/RegionManager.h"
#include "region/RegionRecoveryBlocks.h"
#include "services/IOTracker.h"
#include "support/RegionFixture.h"

namespace {

// Runs the recovery block calls inside tracker transactions and checks the outcome from two sides:
// the raw sector on the image, and the text the scan prints. A region's block lives in the padding
// sector that follows its data, at kRegionSectors + kRegionStride * region. Writes are journalled,
// so a test has to commit and then spill() before it looks at the image, while a read through a
// tracker sees them earlier. The last test leaves the blocks and covers the slots saved in the
// metadata header and the region counts that depend on them.
class RecoveryBlockTest : public LoadedRegionsTest {
  protected:
    // Without padding sectors the blocks have no place on the disk. A fatal failure here keeps the
    // test body from running.
    void SetUp() override {
        LoadedRegionsTest::SetUp();
        ASSERT_TRUE(rm->hasRecoverySpace());
    }

    // The block as the image holds it.
    RecoveryBlock onDisk(uint32_t region) {
        RecoveryBlock block;
        // Reads past the region manager straight from the image, so a block that is committed but
        // not yet spilled does not show up here.
        std::vector<uint8_t> const bytes = disk(0, kRegionSectors + kRegionStride * region, 1);
        std::memcpy(&block, bytes.data(), sizeof block);
        return block;
    }

    std::string scan(uint32_t regionBytes) {
        std::ostringstream out;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(rm->recoveryBlocks().FindRecoveryBlocks(regionBytes, out), StatusCode::Success);
        return out.str();
    }
};

TEST_F(RecoveryBlockTest, AZoneBlockCarriesTheCurrentGenerationAndTheScanFindsItUntilInvalidated) {
    RecoveryBlock::_ZISRecovery zone{};
    zone.owner.kind = RecoveryBlock::_ZISRecovery::_ZoneOwnership::CATM;
    zone.owner.index = 4;
    zone.owner.lun = 2;
    zone.zoneNumber = 77;
    zone.arrayIndex = 3;
    zone.redundancyType = 2;
    zone.recoveryGeneration = 999;  // replaced by the current one
    {
        IOTracker tracker(IOTracker::ReadWrite);
        // Has to precede the write: the block takes the generation current at that moment, which
        // is what later replaces the 999.
        rm->IncrementRecoveryGeneration(tracker);
        ASSERT_EQ(rm->recoveryBlocks().WriteRecoveryBlock(0, 7, RecoveryBlock::ZONE, &zone, nullptr, tracker),
                  StatusCode::Success);
        // With no zone passed, the block on the disk must read back kNoRedundancy, as checked for
        // region 9 below.
        ASSERT_EQ(
            rm->recoveryBlocks().WriteRecoveryBlock(0, 9, RecoveryBlock::ZIS, nullptr, nullptr, tracker),
            StatusCode::Success);
        ASSERT_EQ(tracker.commit(), StatusCode::Success);
    }
    uint64_t const generation = rm->recoveryGeneration();
    EXPECT_EQ(onDisk(7).signature, 0u) << "journalled: nothing on the disk before the spill";
    spill();
    // This copy is kept past the invalidation, where its checksum supplies the expected "actual"
    // value.
    RecoveryBlock const block = onDisk(7);
    EXPECT_EQ(uint32_t(block.signature), RecoveryBlock::kSignature);
    EXPECT_EQ(uint32_t(block.crc), block.computeCrc());
    EXPECT_EQ(uint64_t(block.zis.recoveryGeneration), generation);
    EXPECT_EQ(uint32_t(block.zis.zoneNumber), 77u);
    EXPECT_EQ(uint32_t(block.regionSize), kRegionSectors * 512);
    EXPECT_EQ(uint32_t(onDisk(9).zis.redundancyType), RecoveryBlock::kNoRedundancy);
    EXPECT_EQ(uint64_t(header(0, rm->FindLogicalDisk(0)->mdLBA0).recoveryGeneration), generation);

    std::string const found = scan(uint32_t(kRegionSectors * 512));
    // Both lines are matched as one string, which ties the PASSED to region 7. A separate search
    // could be satisfied by the valid block of region 9.
    std::string const at7 = "FindRecoveryBlocks: Found possible RecoveryBlock on LD#0 at LBA " +
                            std::to_string(kRegionSectors + kRegionStride * 7) + "\n" +
                            "FindRecoveryBlocks: Checksum validation PASSED\n";
    EXPECT_NE(found.find(at7), std::string::npos) << found;
    EXPECT_NE(found.find(" RegionNumber(calculated)  : 7\n Region Type               : ZONE\n"),
              std::string::npos)
        << found;
    EXPECT_NE(found.find("  RedundancyType           : Mirrored\n"), std::string::npos) << found;
    EXPECT_NE(found.find("  RecoveryGen#             : " + std::to_string(generation) + "\n"),
              std::string::npos);
    EXPECT_NE(found.find("   CATM Blob : Index#      : 4\n   CATM Blob : LUN#        : 2\n"),
              std::string::npos);

    {
        IOTracker tracker(IOTracker::ReadWrite);
        ASSERT_EQ(rm->recoveryBlocks().InvalidateRecoveryBlock(0, 7, tracker), StatusCode::Success);
        RecoveryBlock read;
        // Read under the same tracker before its commit, so the transaction sees its own change:
        // the stored checksum is zero and the zone fields are untouched.
        ASSERT_EQ(rm->recoveryBlocks().ReadRecoveryBlock(0, 7, read, tracker), StatusCode::Success);
        EXPECT_EQ(uint32_t(read.crc), 0u);
        EXPECT_EQ(uint32_t(read.zis.zoneNumber), 77u) << "the fields stay";
        ASSERT_EQ(tracker.commit(), StatusCode::Success);
    }
    spill();
    std::ostringstream expected;
    // "expected" is the stored checksum, now 0, and "actual" is the one computed from the
    // contents. It still equals the old value because the computation does not depend on the
    // stored checksum. The report prints it in hexadecimal.
    expected << "FindRecoveryBlocks: Checksum validation FAILED (expected = 0, actual = " << std::hex
             << block.computeCrc() << ")\n";
    std::string const after = scan(uint32_t(kRegionSectors * 512));
    EXPECT_NE(after.find(expected.str()), std::string::npos) << after;
    EXPECT_NE(after.find("  ZoneNumber               : 77\n"), std::string::npos) << "still decoded";
}

TEST_F(RecoveryBlockTest, TheScanVisitsExactlyThePaddingSectors) {
    // A signature in every padding sector, and one in the sector before and after each of two.
    std::vector<uint8_t> signed512(512, 0);
    uint32_t const signature = RecoveryBlock::kSignature;
    // The signature is the first four bytes of the sector. The rest stays zero, which shows that a
    // signature alone is enough for "Found possible", whatever the checksum says.
    std::memcpy(signed512.data(), &signature, 4);
    for (uint32_t region = 0; region < 100; ++region) {
        damage(0, kRegionSectors + kRegionStride * region, signed512);
    }
    // Decoys next to the padding sectors of regions 0 and 1. A scan with a wrong stride or one
    // that reads neighbouring sectors would report them and push the count past 100.
    for (uint64_t lba : {kRegionSectors - 1, kRegionSectors + 1, kRegionSectors + kRegionStride + 1}) {
        damage(0, lba, signed512);
    }
    std::string const found = scan(uint32_t(kRegionSectors * 512));
    size_t hits = 0;
    // Each search resumes one character after the last hit, so no match is counted twice.
    for (size_t at = found.find("Found possible"); at != std::string::npos;
         at = found.find("Found possible", at + 1)) {
        ++hits;
    }
    EXPECT_EQ(hits, 100u);
    // The closing newline makes the number match whole; without it, LBA 12 would also be found in
    // 123.
    EXPECT_EQ(found.find("at LBA " + std::to_string(kRegionSectors - 1) + "\n"), std::string::npos);
    EXPECT_EQ(found.find("at LBA " + std::to_string(kRegionSectors + 1) + "\n"), std::string::npos);
    // The last region's block is reported too, so the scan does not stop one region short.
    EXPECT_NE(found.find("at LBA " + std::to_string(kRegionSectors + kRegionStride * 99) + "\n"),
              std::string::npos);
}

TEST_F(RecoveryBlockTest, RefusalsOfTheBlockOperations) {
    RecoveryBlock block;
    RecoveryBlock::_ZISRecovery::_ZoneOwnership owner{};
    IOTracker tracker(IOTracker::ReadWrite);
    // Disk 1 does not exist here, which is reported before any question about the region.
    EXPECT_EQ(rm->recoveryBlocks().ReadRecoveryBlock(1, 7, block, tracker), StatusCode::DiskNotPresent);
    (void)tracker.commit();  // journals nothing here: the commit only releases the locks
    EXPECT_EQ(rm->UnloadDiskPack(), StatusCode::Success);
    ASSERT_EQ(rm->LoadDiskPackReadOnly(), StatusCode::Success);
    // The tracker itself allows writing, so the refusals below come from the way the pack was
    // loaded and not from the tracker's mode.
    IOTracker reader(IOTracker::ReadWrite);
    EXPECT_EQ(rm->recoveryBlocks().WriteRecoveryBlock(0, 7, RecoveryBlock::ZIS, nullptr, nullptr, reader),
              StatusCode::ReadOnlyMode);
    EXPECT_EQ(rm->recoveryBlocks().InvalidateRecoveryBlock(0, 7, reader), StatusCode::ReadOnlyMode);
    EXPECT_EQ(rm->recoveryBlocks().SetZoneOwnership(0, 7, owner, reader), StatusCode::ReadOnlyMode);
    EXPECT_EQ(rm->recoveryBlocks().ReadRecoveryBlock(0, 7, block, reader), StatusCode::Success);
    // Changes the header in memory alone. The same read succeeded just above, so the missing
    // padding is the sole cause of the error.
    rm->FindLogicalDisk(0)->rMMDHeader->sector.regionPadding = 0;
    EXPECT_EQ(rm->recoveryBlocks().ReadRecoveryBlock(0, 7, block, reader), StatusCode::InternalError)
        << "no padding, no block";
    (void)reader.commit();  // journals nothing here: the commit only releases the locks
}

TEST_F(RecoveryBlockTest, SavedSlotsAndRegionCounts) {
    IOTracker tracker(IOTracker::ReadWrite);
    // Starting values that differ from the 0 and 6 expected later, so an output left unset would
    // be noticed.
    uint16_t ld = 9;
    uint32_t region = 9;
    // A slot that was never set and an index out of range give different errors: slot 0 is valid
    // but empty, index 4 does not exist.
    EXPECT_EQ(rm->GetMetaData(0, ld, region, tracker), StatusCode::RM_ZISInvalidRegion);
    EXPECT_EQ(rm->GetMetaData(4, ld, region, tracker), StatusCode::RM_BadOffset);
    EXPECT_EQ(rm->SetMetaData(4, 0, 5, tracker), StatusCode::RM_BadOffset);
    ASSERT_EQ(rm->SetMetaData(0, 0, 5, tracker), StatusCode::Success);
    ASSERT_EQ(rm->SetMetaData(1, 0, 6, tracker), StatusCode::Success);
    // Same region number as slot 1 but on disk 1: it must not reduce the count of disk 0, so slots
    // have to be compared by disk as well as by region.
    ASSERT_EQ(rm->SetMetaData(2, 1, 6, tracker), StatusCode::Success);  // another disk's copy
    ASSERT_EQ(tracker.commit(), StatusCode::Success);
    spill();
    // Looks at the second metadata copy, which must carry the slots as well.
    EXPECT_EQ(uint32_t(header(0, rm->FindLogicalDisk(0)->mdLBA1).saved[1].region), 6u);
    uint32_t const generation = rm->FindLogicalDisk(0)->rMMDHeader->sector.generation;
    IOTracker again(IOTracker::ReadWrite);
    // Slot 1 already holds disk 0, region 6. Setting equal values succeeds without raising the
    // generation.
    EXPECT_EQ(rm->SetMetaData(1, 0, 6, again), StatusCode::Success);
    (void)again.commit();  // journals nothing here: the commit only releases the locks
    EXPECT_EQ(uint32_t(rm->FindLogicalDisk(0)->rMMDHeader->sector.generation), generation)
        << "nothing rewritten";

    IOTracker reader(IOTracker::ReadOnly);
    EXPECT_EQ(rm->GetMetaData(1, ld, region, reader), StatusCode::Success);
    EXPECT_EQ(ld, 0);
    EXPECT_EQ(region, 6u);
    uint32_t total = 0, available = 0, unavailable = 0;
    EXPECT_EQ(rm->GetTotalRegionCount(0, total), StatusCode::Success);
    EXPECT_EQ(rm->GetUnavailRegionCount(0, unavailable, reader), StatusCode::Success);
    EXPECT_EQ(rm->GetAvailableRegionCount(0, available, reader), StatusCode::Success);
    EXPECT_EQ(total, 100u);
    EXPECT_EQ(unavailable, 3u) << "the disk pack's three areas";
    // 100 regions less 3 for the areas and 2 for the slots leaves 95.
    EXPECT_EQ(available, total - 3 - 2) << "slots 0 and 1 name this disk";
    EXPECT_EQ(reader.commit(), StatusCode::Success);
    IOTracker bad(IOTracker::ReadWrite);
    EXPECT_EQ(rm->IncrementBadRegionCount(0, bad), StatusCode::Success);
    EXPECT_EQ(rm->GetAvailableRegionCount(0, available, bad), StatusCode::Success);
    // One bad region more: 3 areas, 2 slots and 1 bad region leave 94 of 100.
    EXPECT_EQ(available, total - 6);
    EXPECT_EQ(rm->GetFreeRegionCount(1, available, bad), StatusCode::DiskNotPresent);
    EXPECT_EQ(bad.commit(), StatusCode::Success);
}

}  // namespace
