/*
 * Checks the per-LUN table of watched LBA ranges, first as a lone Flt and then through the
 * FltContainer singleton and the console command. Records are added with a range, a partition and
 * a role, and lookups return the parts of them that a write touches, split into metadata and
 * allocation records. Three highest LBAs are kept beside the records and have to follow each
 * addition and removal. Ext2 volume records also depend on FilesystemManager, which turns them
 * into bitmap blocks at lookup. The LUN's highest LBA, the registered volumes and the container
 * outlive a single test, so tests that change them undo it before they end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "HostTables.h"
#include "HostVolumes.h"
#include "cat/CATManager.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/FilesystemManager.h"
#include "support/Helpers.h"
#include "util/ConsoleCommand.h"
#include "util/SharedLockInstance.h"

using hosttables::RunCommand;
using hostvolumes::CaptureTraces;
using hostvolumes::MakeExt2SuperBlock;
using testing::ElementsAre;
using testing::HasSubstr;
using R = FltRecord;

namespace {

std::vector<R> recordsOf(Flt const& table) {
    return std::vector<R>(table.Begin(), table.End());
}

// The order matters to the ElementsAre checks: the whole table, then metadata records, then
// allocation records. A value of 0 stands for no record of that kind.
std::vector<uint64_t> highest(Flt const& table) {
    return {table.GetHighestLbaInTable(), table.GetHighestLbaOfMetaRecord(),
            table.GetHighestLbaOfAllocRecord()};
}

std::vector<LbaRange> rangesOf(LbaRangesList const& list) {
    return std::vector<LbaRange>(list.begin(), list.end());
}

}  // namespace

class FltTest : public kovtest::BoxTest {
  protected:
    Flt table{0};
};

TEST_F(FltTest, TheLocatorTableAsOneTable) {
    // A new table: the MBR and the area of a GPT or Apple map.
    EXPECT_THAT(recordsOf(table),
                ElementsAre(R(0, 1, R::WholeLun, R::Block0Role), R(1, 63, R::WholeLun, R::ApmOrGptRole)));
    // The last LBA of a range is its start plus its length less one: 1 + 63 - 1 = 63.
    EXPECT_THAT(highest(table), ElementsAre(63, 63, 0));
    EXPECT_TRUE(table.FindAllMatchingMetaRecords(LbaRange(64, 8)).empty());
    // Results are cut to the write: LBAs 63 to 70 share only block 63 with the map's area, so a
    // range of one block comes back.
    EXPECT_THAT(table.FindAllMatchingMetaRecords(LbaRange(63, 8)),
                ElementsAre(R(63, 1, R::WholeLun, R::ApmOrGptRole)));
    EXPECT_THAT(table.FindAllMatchingMetaRecords(LbaRange(0, 8)),
                ElementsAre(R(0, 1, R::WholeLun, R::Block0Role), R(1, 7, R::WholeLun, R::ApmOrGptRole)));
    EXPECT_TRUE(table.FindAllMatchingAllocRecords(LbaRange(0, 8)).empty());
    EXPECT_EQ(table.FindFirstByRoleAndPartitionNum(R::Block0Role, R::WholeLun), table.Begin());

    // A partition's boot sector and volume header raise both highest LBAs; removal lowers them.
    table.Add(R(2048, 1, 0, R::PartitionBootSectorRole));
    table.Add(R(2050, 1, 0, R::VolumeHeaderRole));
    EXPECT_THAT(highest(table), ElementsAre(2050, 2050, 0));
    table.Remove(table.FindFirstByRoleAndPartitionNum(R::VolumeHeaderRole, 0));
    EXPECT_THAT(highest(table), ElementsAre(2048, 2048, 0));
    // The range equals the boot sector's, and the record already there wins even though partition
    // and role differ. The three records are the table's own two and that boot sector.
    table.Add(R(2048, 1, 7, R::BitmapRecordRole));
    EXPECT_EQ(recordsOf(table).size(), 3u) << "an equal range of another role changes nothing";

    // A FAT: writes are cut to it; one before it finds nothing.
    table.Add(R(10000, 2000, 1, R::PrimaryFatRole));
    // The FAT ends at 10000 + 2000 - 1 = 11999. It raises the table's and the allocation maximum
    // but leaves the metadata one at 2048.
    EXPECT_THAT(highest(table), ElementsAre(11999, 2048, 11999));
    EXPECT_THAT(table.FindAllMatchingAllocRecords(LbaRange(11990, 20)),
                ElementsAre(R(11990, 10, 1, R::PrimaryFatRole)));
    EXPECT_TRUE(table.FindAllMatchingAllocRecords(LbaRange(9000, 500)).empty());
    EXPECT_TRUE(table.FindAllMatchingMetaRecords(LbaRange(11990, 20)).empty());
    table.Remove(table.FindFirstByRoleAndPartitionNum(R::PrimaryFatRole, 1));
    EXPECT_THAT(highest(table), ElementsAre(2048, 2048, 0));

    // A GPT shrinks the table's head area.
    table.LockAndModifyApmOrGptRecord(63, 33);
    // A table without partitions is needed to see the effect on the highest LBA, since the other
    // one still has a record at 2048. Here it falls to 1 + 33 - 1 = 33.
    Flt fresh(1);
    fresh.LockAndModifyApmOrGptRecord(63, 33);
    EXPECT_THAT(highest(fresh), ElementsAre(33, 33, 0));
    // The length is 33 by now, so an old value of 63 no longer matches and the call has to abort.
    // The death test matches its pattern against stderr, so the child first points stdout there;
    // the parent's table is untouched.
    EXPECT_DEATH(
        {
            ::dup2(2, 1);
            fresh.LockAndModifyApmOrGptRecord(63, 40);
        },
        "oldVal");
}

TEST_F(FltTest, PartitionOperationsKeepTheExtendedBootRecordsUnlessAsked) {
    table.Add(R(1000, 1, 2, R::LogPartitionHeaderRole));
    table.Add(R(1063, 1, 2, R::PartitionBootSectorRole));
    table.Add(R(1065, 1, 2, R::VolumeHeaderRole));
    table.Add(R(5000, 1, 3, R::LogPartitionHeaderRole));
    table.Add(R(5063, 1, 3, R::PartitionBootSectorRole));

    // Renumbering keeps places.
    std::vector<R> before = recordsOf(table);
    // With false, partition 2's boot sector and volume header move to number 4 while its
    // LogPartitionHeaderRole record keeps number 2.
    table.RemapByPartition(2, 4, false);
    std::vector<R> after = recordsOf(table);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].lbaRange, before[i].lbaRange);
        uint32_t const expected =
            before[i].partition == 2 && before[i].role != R::LogPartitionHeaderRole ? 4 : before[i].partition;
        EXPECT_EQ(after[i].partition, expected) << i;
    }
    // The flag makes no difference to this step, as no LogPartitionHeaderRole record has number 4.
    // The renumbered records return to 2 and the table equals the copy taken before.
    table.RemapByPartition(4, 2, true);
    EXPECT_EQ(recordsOf(table), before);

    table.RemoveByPartition(2, false);
    EXPECT_THAT(rangesOf(table.FindLBAsByRoleAndPartitionNum(R::LogPartitionHeaderRole, 2)),
                ElementsAre(LbaRange(1000, 1)));
    EXPECT_EQ(table.FindFirstByRoleAndPartitionNum(R::PartitionBootSectorRole, 2), table.End());
    // With true the record at 5000 goes as well, so nothing of partition 3 is left and its lower
    // bound is End(). The highest LBA drops to 1000, partition 2's remaining record.
    table.RemoveByPartition(3, true);
    EXPECT_EQ(table.FindPartitionLowerBound(3), table.End());
    EXPECT_THAT(highest(table), ElementsAre(1000, 1000, 0));
    table.RemoveByRoleAndPartition(R::LogPartitionHeaderRole, 2);
    EXPECT_EQ(recordsOf(table).size(), 2u);
}

// The host's structures may overlap and its partitions may be numbered out of disk order.
TEST_F(FltTest, OverlappingRecordsAndPartitionsOutOfDiskOrder) {
    // Partition 5 lies first on the disk, partition 1 after it; partition 5's FAT reaches into
    // partition 1 and past its boot sector.
    table.Add(R(1000, 1, 5, R::PartitionBootSectorRole));
    table.Add(R(1002, 1, 5, R::VolumeHeaderRole));
    table.Add(R(9000, 1, 1, R::PartitionBootSectorRole));
    table.Add(R(9002, 1, 1, R::VolumeHeaderRole));
    // This range runs to 1032 + 9000 - 1 = 10031, over partition 1's records at 9000, 9002, 9500
    // and 9600 and partition 5's own bitmap block at 9700.
    table.Add(R(1032, 9000, 5, R::PrimaryFatRole));
    table.Add(R(9500, 8, 1, R::BitmapBlock));
    table.Add(R(9600, 8, 1, R::BitmapBlock));
    table.Add(R(9700, 8, 5, R::BitmapBlock));
    std::vector<uint64_t> starts;
    for (R const& record : recordsOf(table)) {
        starts.push_back(record.lbaRange.start);
    }
    EXPECT_THAT(starts, ElementsAre(0, 1, 1000, 1002, 1032, 9000, 9002, 9500, 9600, 9700))
        << "in first-LBA order";
    // The long FAT sets the table's maximum though it is not the last record in order, so the
    // maximum cannot be read off the final record.
    EXPECT_THAT(highest(table), ElementsAre(10031, 9002, 10031));

    // A write over partition 1's boot sector meets its metadata and partition 5's FAT.
    EXPECT_THAT(table.FindAllMatchingMetaRecords(LbaRange(8990, 20)),
                ElementsAre(R(9000, 1, 1, R::PartitionBootSectorRole), R(9002, 1, 1, R::VolumeHeaderRole)));
    // The write covers 9590 to 9609. The FAT spans all of it and is cut to those 20 blocks, while
    // the bitmap block at 9600 lies wholly inside and keeps its 8.
    EXPECT_THAT(table.FindAllMatchingAllocRecords(LbaRange(9590, 20)),
                ElementsAre(R(9590, 20, 5, R::PrimaryFatRole), R(9600, 8, 1, R::BitmapBlock)));

    // Each partition's lookups find exactly its records.
    EXPECT_THAT(rangesOf(table.FindLBAsByRoleAndPartitionNum(R::BitmapBlock, 1)),
                ElementsAre(LbaRange(9500, 8), LbaRange(9600, 8)));
    // The bounds are a partition's first record and the one after its last, in LBA order. Between
    // partition 5's bounds, 1000 and past 9700, lie all of partition 1's records, so code that
    // walks such a span must still compare the partition number.
    EXPECT_EQ(table.FindPartitionLowerBound(5)->lbaRange.start, 1000u);
    EXPECT_EQ(std::prev(table.FindPartitionUpperBound(5))->lbaRange.start, 9700u);
    EXPECT_EQ(table.FindPartitionLowerBound(1)->lbaRange.start, 9000u);
    EXPECT_EQ(table.FindPartitionUpperBound(1)->lbaRange.start, 9700u);

    // Removing the FAT, which held the highest LBAs, takes them from the records left.
    table.RemoveByRoleAndPartition(R::PrimaryFatRole, 5);
    // The new maximum is the end of the block at 9700: 9700 + 8 - 1 = 9707. Once partition 5 is
    // gone it is 9600 + 8 - 1 = 9607.
    EXPECT_THAT(highest(table), ElementsAre(9707, 9002, 9707));
    table.RemoveByPartition(5, true);
    EXPECT_THAT(highest(table), ElementsAre(9607, 9002, 9607));
    // The table's own two records and partition 1's four.
    EXPECT_EQ(recordsOf(table).size(), 6u);
}

TEST_F(FltTest, RecordsStopAtTheLunsEndAndHostRecordsAtItsStartMoveNothing) {
    hosttables::SetHighestLba(99999);
    std::string const trace = CaptureTraces([&] {
        // Neither record covers a block: the first has length 0, and the second starts one past
        // the last LBA, 99999.
        table.Add(R(20000, 0, 1, R::BitmapBlock));
        table.Add(R(100000, 8, 1, R::BitmapBlock));
    });
    EXPECT_THAT(trace, HasSubstr("watches no block of the LUN; not stored"));
    // Start plus this length would overflow 64 bits, so the end has to be limited without relying
    // on that sum. What remains is 99990 to 99999, ten blocks.
    table.Add(R(99990, ~0ull, 1, R::PrimaryFatRole));
    EXPECT_THAT(recordsOf(table).back(), R(99990, 10, 1, R::PrimaryFatRole)) << "cut at the LUN's end";
    EXPECT_THAT(highest(table), ElementsAre(99999, 63, 99999));
    table.Add(R(99990, 10, 2, R::BitmapBlock));
    EXPECT_EQ(recordsOf(table).size(), 3u) << "the same range once cut";

    // A volume the host put at LBA 0 stands before the LUN's own records, which are still found.
    table.Add(R(0, 5000, 0, R::PrimaryFatRole));
    // Two records may share a start if their lengths differ, and this one sorts before the
    // Block0Role record. Code must therefore find the LUN's own records by role and never by their
    // position in the table.
    EXPECT_EQ(table.Begin()->role, R::PrimaryFatRole);
    table.LockAndModifyApmOrGptRecord(63, 33);
    EXPECT_EQ(table.FindFirstByRoleAndPartitionNum(R::ApmOrGptRole, R::WholeLun)->lbaRange, LbaRange(1, 33));
    // The limit is not part of the fixture's table, so it has to be lifted here or it would stay
    // in force for later tests.
    hosttables::ClearHighestLba();
}

TEST_F(FltTest, AnExt2VolumesRecordBecomesTheBitmapBlockAWriteTouches) {
    FilesystemManager& fs = FilesystemManager::GetInstance();
    // 4 KiB blocks, 8192 blocks per group, at LBA 2048; a copy in group 0 alone.
    std::vector<uint32_t> bitmaps{2};
    for (uint32_t group = 1; group < 13; ++group) {
        bitmaps.push_back(group * 8192);
    }
    std::vector<uint8_t> const descriptors = hostvolumes::MakeDescriptorTable(bitmaps);
    CaptureTraces([&] {
        // The descriptors are handed over as the sector at 2048 + 8, which is block 1 of the
        // volume, so that the locator need not get them from the LUN. The volume's 800000 sectors
        // are its 100000 blocks of 8 sectors.
        ASSERT_TRUE(fs.AddExt2SuperBlock(0, 1, 2048, 800000, MakeExt2SuperBlock({100000, 0, 2, 8192, 0}),
                                         {2048 + 8, 1, descriptors.data()}));
    });
    table.Add(R(2048 + 8, 800000 - 8, 1, R::Ext2VolRole));
    table.Add(R(900000, 8000, 2, R::Ext2VolRole));  // a volume no longer registered

    uint64_t const group1Bitmap = 2048 + 8192 * 8;
    std::string const trace = CaptureTraces([&] {
        // The write covers 67580 to 67595 and the bitmap block 67584 to 67591. The lookup gives
        // the bitmap's 8 sectors in place of the volume-wide record.
        EXPECT_THAT(table.FindAllMatchingAllocRecords(LbaRange(group1Bitmap - 4, 16)),
                    ElementsAre(R(group1Bitmap, 8, 1, R::BitmapBlock)));
    });
    EXPECT_THAT(trace, HasSubstr("ReplaceExt2VolRecords converting record to BitmapBlock role\n"));
    EXPECT_TRUE(table.FindAllMatchingAllocRecords(LbaRange(group1Bitmap + 8, 16)).empty())
        << "no bitmap there";
    EXPECT_TRUE(table.FindAllMatchingAllocRecords(LbaRange(900000, 8)).empty()) << "dropped, not asserted";
    EXPECT_TRUE(FltRecord(1, 1, 1, R::Ext2VolRole).IsAllocRecord());
    // The same write finds nothing once the volume is unregistered, which shows that the
    // conversion was made in the returned list and the stored record is still the volume's. It
    // also leaves the shared manager without this volume.
    fs.Remove(0, 1);
    EXPECT_TRUE(table.FindAllMatchingAllocRecords(LbaRange(group1Bitmap - 4, 16)).empty());
}

TEST_F(FltTest, PrintingATable) {
    table.Add(R(2048, 1, 3, R::PartitionBootSectorRole));
    // An ext2 volume record counts as an allocation record, so it sets that maximum to 4096 + 100
    // - 1 = 4195 while the metadata one stays at 2048.
    table.Add(R(4096, 100, 3, R::Ext2VolRole));
    std::ostringstream out;
    out << std::hex << table << 255;
    EXPECT_EQ(out.str(),
              "LBA          0 blocks            1 partition -1 Block0Role\n"
              "LBA          1 blocks           63 partition -1 ApmOrGptRole\n"
              "LBA       2048 blocks            1 partition  3 PartitionBootSectorRole\n"
              "LBA       4096 blocks          100 partition  3 Ext2/3 Vol Role\n"
              "Highest LBA in table 4195 highest meta record 2048 highest alloc record 4195\nff");
    std::ostringstream roles;
    // The loop goes one past the last named role, so 11 has to print as unrecognised. The expected
    // string also fixes the numeric order of the roles.
    for (uint32_t role = 0; role <= 11; ++role) {
        roles << R::Role(role) << "|";
    }
    EXPECT_EQ(roles.str(),
              "Unassigned|Block0Role|ApmOrGptRole|LogPartitionHeaderRole|PartitionBootSectorRole|"
              "VolumeHeaderRole|PrimaryFatRole|BitmapRecordRole|Ext2/3 Vol Role|BitmapBlock|Ext2/3 GDT Role|"
              "unrecognised|");
}

TEST_F(FltTest, TheContainerHoldsOneTablePerLun) {
    FltContainer& container = FltContainer::GetInstance();
    container.LockAndAddFlt(3);
    {
        // The shared hold on the container covers the whole use of the reference from GetFlt. The
        // table has its own lock, taken exclusively for Add, and the two are released in the
        // reverse order.
        SharedLockInstance<FltContainer> hold(container);
        ASSERT_TRUE(container.HasFlt(3));
        EXPECT_FALSE(container.HasFlt(4));
        Flt& flt = container.GetFlt(3);
        flt.LockExclusive();
        flt.Add(R(2048, 1, 0, R::PartitionBootSectorRole));
        flt.LockRelease();
        hold.LockRelease();
    }
    EXPECT_TRUE(container.IsLbaInFlt(3, 0, 2048, R::PartitionBootSectorRole));
    EXPECT_FALSE(container.IsLbaInFlt(3, 0, 2049, R::PartitionBootSectorRole));
    EXPECT_FALSE(container.IsLbaInFlt(3, 1, 2048, R::PartitionBootSectorRole));
    EXPECT_FALSE(container.IsLbaInFlt(4, 0, 2048, R::PartitionBootSectorRole)) << "no table";

    // Adding a table for a LUN that has one discards its records, so the boot sector added above
    // is no longer found.
    container.LockAndAddFlt(3);
    EXPECT_FALSE(container.IsLbaInFlt(3, 0, 2048, R::PartitionBootSectorRole))
        << "a new table replaces the old";

    // Only a LUN whose CAT has been used shows its table.
    container.LockAndAddFlt(5);
    std::string const before = RunCommand("flt");
    EXPECT_THAT(before, HasSubstr("showing FLTs for all active LUNs\n"));
    EXPECT_THAT(before, testing::Not(HasSubstr("Lun 5")));
    // From here on LUN 5 counts as active. The expected text passes straight from Lun 3 to Lun 5,
    // since LUN 4 has no table and prints nothing.
    ASSERT_EQ(CATManager::GetInstance()->GetCATLookupTable()->EnsureLUNsInit(5), StatusCode::Success);
    EXPECT_THAT(RunCommand("flt"),
                HasSubstr("Lun 3\nLBA          0 blocks            1 partition -1 Block0Role\n"
                          "LBA          1 blocks           63 partition -1 ApmOrGptRole\n"
                          "Highest LBA in table 63 highest meta record 63 highest alloc record 0\n"
                          "Lun 5\nLBA          0"));
    EXPECT_THAT(RunCommand("flt"), testing::EndsWith("highest alloc record 0\ndone\n"));
    container.LockAndRemoveFlt(5);
    EXPECT_THAT(RunCommand("blt"), HasSubstr("this command is deprecated, please use 'kov flt' instead\n"));
    // The container is a singleton, so both tables are taken out again. The removal comes before
    // the shared hold because LockAndRemoveFlt takes the container's lock itself.
    container.LockAndRemoveFlt(3);
    SharedLockInstance<FltContainer> hold(container);
    EXPECT_FALSE(container.HasFlt(3));
}
