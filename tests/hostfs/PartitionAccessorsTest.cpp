/*
 * Drives the three accessors that number a disk's partitions, one for each scheme: MBR, GPT and
 * Apple map. Records go in, change and go out by slot, and the tests then ask for the count,
 * presence, type, first block and length of the numbered partitions. In the MBR accessor the
 * logical tables shift the numbers of later primaries; in the other two an insertion or removal
 * moves the neighbouring slots. A table number or entry that does not fit is refused with a trace
 * on standard output, while misuse by the caller ends the process, hence the death tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "HostTables.h"
#include "hostfs/ApmAccessor.h"
#include "hostfs/GptAccessor.h"
#include "hostfs/MptAccessor.h"
#include "support/Helpers.h"

using hosttables::MakeApmEntry;
using hosttables::MakeMpt;
using hosttables::MakeMptRecord;
using hosttables::Sector;
using hosttables::ViewOf;
using testing::HasSubstr;

namespace {

// An extended boot record's table: the logical partition (from the record's own LBA) and the link
// to the next record (from the extended partition's start), when `next` is not 0.
Mpt ebr(uint8_t sysId, uint32_t first, uint32_t count, uint32_t next = 0) {
    // A link of 0 would lead back to the first record of the chain, so 0 can stand for no link.
    if (next == 0) {
        return MakeMpt({MakeMptRecord(sysId, first, count)});
    }
    return MakeMpt({MakeMptRecord(sysId, first, count), MakeMptRecord(0x05, next, 1000)});
}

// P0 (NTFS), the extended entry at `extended`, P2 (Linux), as the monitor adds them.
std::unique_ptr<MptAccessor> threePrimaries(uint32_t extended = 1000) {
    // The accessor starts from an empty table: partitions are numbered from the records added one
    // by one, not from the table it is built with.
    auto mbr = std::make_unique<MptAccessor>(Mpt());
    mbr->AddPriMptRecord(0, MakeMptRecord(0x07, 63, 900));
    mbr->AddPriMptRecord(1, MakeMptRecord(0x05, extended, 20000));
    mbr->AddPriMptRecord(2, MakeMptRecord(0x83, 30000, 500));
    return mbr;
}

// Works because the refusal traces go to standard output. Googletest allows one capture at a time,
// so calls must not nest, and call must return normally for the capture to end.
std::string captured(auto call) {
    testing::internal::CaptureStdout();
    call();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(MptAccessor, LogicalPartitionsTakeTheExtendedEntrysPlaceInChainOrder) {
    auto mbr = threePrimaries();
    // The numbers become 0 for P0, 1 and 2 for the logical partitions and 3 for P2.
    mbr->AddLogMpt(ebr(0x83, 63, 100, 5000), 0);
    mbr->AddLogMpt(ebr(0x0B, 63, 200), 1);
    EXPECT_EQ(mbr->GetNumPartitions(), 4u) << "the extended entry itself takes no number";
    EXPECT_EQ(mbr->GetNumOfFirstLogPartition(), 1u);
    EXPECT_TRUE(mbr->IsExtendedPartitionPresent());
    EXPECT_EQ(mbr->GetPartitionType(0), PartitionType_Ntfs);
    EXPECT_EQ(mbr->GetPartitionType(1), PartitionType_CommonData);
    EXPECT_EQ(mbr->GetPartitionType(2), PartitionType_Fat32);
    EXPECT_EQ(mbr->GetPartitionType(3), PartitionType_CommonData);
    EXPECT_EQ(mbr->GetNumBlocksInPartition(3), 500u);
    EXPECT_EQ(mbr->GetFirstBlockOfPartition(0), 63u);
    EXPECT_EQ(mbr->GetFirstBlockOfPartition(1), 1063u);
    // The link in the table before it places the second record at 1000 + 5000, and the partition
    // lies 63 blocks on.
    EXPECT_EQ(mbr->GetFirstBlockOfPartition(2), 6063u);
    EXPECT_EQ(mbr->GetFirstBlockOfPartition(3), 30000u);
    EXPECT_EQ(mbr->GetFirstBlockOfExtendedPartition(), 1000u);
    EXPECT_EQ(mbr->GetPartitionNumFromPri(0), 0u);
    EXPECT_EQ(mbr->GetPartitionNumFromPri(1), 1u);
    EXPECT_EQ(mbr->GetPartitionNumFromPri(2), 3u);
    EXPECT_FALSE(mbr->IsPartitionPresent(4));
    EXPECT_EQ(mbr->GetPartitionType(4), PartitionType_Empty);

    // A third table in the middle of the chain.
    mbr->AddLogMpt(ebr(0x07, 63, 300, 3000), 1);
    // The former table 1 is now table 2, and P2 moves from number 3 to 4.
    EXPECT_EQ(mbr->GetNumPartitions(), 5u);
    EXPECT_EQ(mbr->GetPartitionNumFromPri(2), 4u);
    EXPECT_EQ(mbr->GetPartitionType(2), PartitionType_Ntfs);

    // Without the extended entry the chain goes.
    mbr->RemovePriMptRecord(1);
    EXPECT_EQ(mbr->GetNumLogMpts(), 0u);
    EXPECT_FALSE(mbr->IsExtendedPartitionPresent());
    EXPECT_EQ(mbr->GetNumPartitions(), 2u);
    // The Linux primary has moved down from primary 2 to 1, and with no logical partitions its
    // number is 1 too.
    EXPECT_EQ(mbr->GetPartitionNumFromPri(1), 1u);
    EXPECT_EQ(mbr->GetFirstBlockOfExtendedPartition(), 0u);
}

TEST(MptAccessor, ALogicalTableWithAnEmptyFirstEntryKeepsItsNumberButIsNotPresent) {
    auto mbr = threePrimaries();
    // The entry is empty but its link still counts: the second record is at 1000 + 5000, which
    // gives 6063 below.
    mbr->AddLogMpt(ebr(0x00, 0, 0, 5000), 0);
    mbr->AddLogMpt(ebr(0x83, 63, 100), 1);
    EXPECT_EQ(mbr->GetNumPartitions(), 4u);
    EXPECT_FALSE(mbr->IsPartitionPresent(1));
    EXPECT_EQ(mbr->GetPartitionType(1), PartitionType_Empty);
    EXPECT_TRUE(mbr->IsPartitionPresent(2));
    EXPECT_EQ(mbr->GetFirstBlockOfPartition(2), 6063u);
    EXPECT_TRUE(mbr->IsExtendedPartitionPresent());

    mbr->UpdateLogMpt(ebr(0x07, 63, 50, 5000), 0);
    EXPECT_TRUE(mbr->IsPartitionPresent(1));
    mbr->RemoveLogMpt(0);
    EXPECT_EQ(mbr->GetNumPartitions(), 3u);
}

TEST(MptAccessor, LogicalFirstBlocksAreSummedIn64Bits) {
    auto mbr = threePrimaries(0xFFFFFF00u);
    mbr->AddLogMpt(ebr(0x83, 0xFFFFFFF0u, 1, 0xFFFFFFF0u), 0);
    mbr->AddLogMpt(ebr(0x83, 0xFFFFFFF0u, 1), 1);
    // Extended start plus the partition's offset in its record is 0x1FFFFFEF0; in 32 bits it would
    // wrap to 0xFFFFFEF0. The second partition adds the link as well and reaches 0x2FFFFFEE0.
    EXPECT_EQ(mbr->GetFirstBlockOfPartition(1), 0xFFFFFF00ull + 0xFFFFFFF0ull);
    EXPECT_EQ(mbr->GetFirstBlockOfPartition(2), 0xFFFFFF00ull + 2 * 0xFFFFFFF0ull);
}

TEST(MptAccessor, HostTablesTheChainCannotHoldAreAnsweredNotAsserted) {
    // Entries in use at 1 and 3 only: each lands in its slot, empty slots before it, and every
    // slot keeps its number.
    MptAccessor gaps{Mpt()};
    gaps.AddPriMptRecord(1, MakeMptRecord(0x07, 100, 10));
    gaps.AddPriMptRecord(3, MakeMptRecord(0x83, 200, 10));
    // The count is the highest slot in use plus one, here 3 + 1, because the slots before it are
    // filled with empty records.
    EXPECT_EQ(gaps.GetNumPriRecords(), 4u);
    EXPECT_EQ(gaps.GetNumPartitions(), 4u);
    EXPECT_FALSE(gaps.IsPartitionPresent(0));
    EXPECT_EQ(gaps.GetFirstBlockOfPartition(1), 100u);
    EXPECT_FALSE(gaps.IsPartitionPresent(2));
    EXPECT_EQ(gaps.GetFirstBlockOfPartition(3), 200u);
    EXPECT_EQ(gaps.GetFirstBlockOfPriPartition(7), 0u) << "no entry there";

    // A logical table number past the chain is refused and the chain kept.
    auto mbr = threePrimaries();
    mbr->AddLogMpt(ebr(0x83, 63, 100), 0);
    std::string const refused = captured([&] {
        // With one table in the chain, an addition may use number 0 or 1, 1 being the end, but an
        // update or removal only 0.
        mbr->AddLogMpt(ebr(0x07, 63, 100), 2);
        mbr->UpdateLogMpt(ebr(0x07, 63, 100), 1);
        mbr->RemoveLogMpt(1);
    });
    EXPECT_THAT(refused, HasSubstr("AddLogMpt refused: table 2 is past the 1 element list"));
    EXPECT_THAT(refused, HasSubstr("UpdateLogMpt refused: no table 1 in the 1 element list"));
    EXPECT_THAT(refused, HasSubstr("RemoveLogMpt refused: no table 1 in the 1 element list"));
    EXPECT_EQ(mbr->GetNumLogMpts(), 1u);
    EXPECT_EQ(mbr->GetPartitionType(1), PartitionType_CommonData);

    // A second extended entry is numbered as a primary; only the first carries the chain.
    MptAccessor twoExtended{Mpt()};
    twoExtended.AddPriMptRecord(0, MakeMptRecord(0x05, 1000, 100));
    twoExtended.AddPriMptRecord(1, MakeMptRecord(0x0F, 2000, 100));
    twoExtended.AddLogMpt(ebr(0x83, 63, 10), 0);
    // One logical partition in the place of the first extended entry, plus the second extended
    // entry itself.
    EXPECT_EQ(twoExtended.GetNumPartitions(), 2u);
    EXPECT_EQ(twoExtended.GetFirstBlockOfPartition(0), 1063u);
    EXPECT_EQ(twoExtended.GetFirstBlockOfPartition(1), 2000u);
    EXPECT_EQ(twoExtended.GetPartitionNumFromPri(1), 1u);
}

TEST(MptAccessor, ANewMasterTableKeepsTheOldOneAndChangesNoNumber) {
    Sector first{};
    MptRecord const p0 = MakeMptRecord(0x07, 63, 900);
    std::memcpy(first.data() + 446, &p0, 16);
    Mpt const original = ViewOf<MasterBootRecord>(first).GetMpt();
    MptAccessor mbr{original};
    mbr.AddPriMptRecord(0, p0);
    Sector second = first;
    MptRecord const p1 = MakeMptRecord(0x83, 1000, 10);
    std::memcpy(second.data() + 446 + 16, &p1, 16);
    // Replaces the stored table only. Its new second entry gets a number once AddPriMptRecord is
    // called for it, so the accessor still counts one partition while its table counts two.
    mbr.UpdateMpt(ViewOf<MasterBootRecord>(second).GetMpt());
    EXPECT_EQ(mbr.GetMpt().GetNumPartitions(), 2u);
    EXPECT_EQ(mbr.GetNumPartitions(), 1u);

    std::ostringstream out;
    out << std::hex;
    mbr.Dump(out);
    out << 255;
    std::string const text = out.str();
    EXPECT_THAT(text, HasSubstr("partition scheme is MBR -------------------------------\n"
                                "listing all partitions -------------\n"
                                "partition 0 is primary\n"));
    EXPECT_THAT(text, HasSubstr("listing pri partitions --------------\npri partition 0\n"));
    EXPECT_THAT(text, HasSubstr("curr/latest MBR --------------\npartition 0:\n"));
    EXPECT_THAT(text, HasSubstr("prev MBR ---------------------\npartition 0:\n"));
    EXPECT_THAT(text, HasSubstr("partition 3:\n"));
    EXPECT_THAT(text, HasSubstr("logical partitions tables\n"));
    EXPECT_THAT(text, testing::EndsWith("ff"));
}

// Each statement runs in a child process and builds its own accessor there; the empty pattern
// accepts any message.
TEST(MptAccessorDeathTest, CallerErrorsAreFatal) {
    // Only primaries 0 to 2 exist; changing a record that was never added is fatal, unlike a
    // logical table number past the chain, which is refused.
    EXPECT_DEATH(threePrimaries()->UpdatePriMptRecord(3, MakeMptRecord(0x07, 1, 1)), "");
    EXPECT_DEATH(threePrimaries()->RemovePriMptRecord(3), "");
    EXPECT_DEATH(threePrimaries()->GetLogMpt(0), "");
    EXPECT_DEATH(threePrimaries()->GetFirstBlockOfPartition(1), "") << "an extended entry without its chain";
    EXPECT_DEATH(threePrimaries()->GetNumBlocksInPartition(5), "");
}

class GptAccessorTest : public kovtest::BoxTest {
  protected:
    // The last block is included in the partition, so its length is last - first + 1: 40 to 1063
    // is 1024 blocks.
    static GptRecord entry(uint64_t first, uint64_t last, Guid const& type = GptRecord::CommonDataGuid) {
        return GptRecord(type, first, last, nullptr);
    }
};

TEST_F(GptAccessorTest, AlwaysReports128PartitionsAndOnlyUsableEntriesArePresent) {
    GptAccessor gpt{GptHeader()};
    gpt.AddGptRecord(0, entry(40, 1063));
    GptRecord zeroType = entry(2000, 3000);
    // The type GUID is the first 16 bytes of a GPT entry, and an all-zero type marks it unused.
    std::memset(static_cast<void*>(&zeroType), 0, 16);
    gpt.AddGptRecord(1, zeroType);
    // The end lies before the start, so the entry is taken but not present.
    gpt.AddGptRecord(2, entry(5000, 4999));
    EXPECT_EQ(gpt.GetNumPartitions(), 128u);
    EXPECT_TRUE(gpt.IsPartitionPresent(0));
    EXPECT_EQ(gpt.GetFirstBlockOfPartition(0), 40u);
    EXPECT_EQ(gpt.GetNumBlocksInPartition(0), 1024u);
    EXPECT_EQ(gpt.GetPartitionType(0), PartitionType_CommonData);
    for (unsigned n : {1u, 2u, 3u}) {
        EXPECT_FALSE(gpt.IsPartitionPresent(n)) << n;
        EXPECT_EQ(gpt.GetFirstBlockOfPartition(n), 0u) << n;
        EXPECT_EQ(gpt.GetNumBlocksInPartition(n), 0u) << n;
        EXPECT_EQ(gpt.GetPartitionType(n), PartitionType_Empty) << n;
    }
    EXPECT_TRUE(gpt.IsGptRecordPresent(1)) << "taken though not present";
    EXPECT_FALSE(gpt.IsExtendedPartitionPresent());

    GptAccessor early{entry(40, 100)};
    EXPECT_TRUE(early.IsPartitionPresent(0));
}

TEST_F(GptAccessorTest, InsertionsAndRemovalsShuffleTheRunOfTakenSlots) {
    GptAccessor gpt{GptHeader()};
    GptRecord const a = entry(100, 199), b = entry(200, 299), c = entry(300, 399), d = entry(400, 499);
    gpt.AddGptRecord(2, a);
    gpt.AddGptRecord(3, b);
    gpt.AddGptRecord(6, d);
    // a and b move up to 3 and 4; slot 5 is empty and absorbs the shift, so d stays at 6.
    gpt.AddGptRecord(2, c);
    EXPECT_TRUE(gpt.GetGptRecord(2) == c);
    EXPECT_TRUE(gpt.GetGptRecord(3) == a);
    EXPECT_TRUE(gpt.GetGptRecord(4) == b);
    EXPECT_FALSE(gpt.IsGptRecordPresent(5));
    EXPECT_TRUE(gpt.GetGptRecord(6) == d) << "beyond the first empty slot nothing moves";

    // With false the gap is closed: a and b move down to 2 and 3, and the shift again ends at the
    // empty slot.
    gpt.RemoveGptRecord(2, false);
    EXPECT_TRUE(gpt.GetGptRecord(2) == a);
    EXPECT_TRUE(gpt.GetGptRecord(3) == b);
    EXPECT_FALSE(gpt.IsGptRecordPresent(4));
    EXPECT_TRUE(gpt.GetGptRecord(6) == d);

    // With true the slot is just emptied, and b stays where it is.
    gpt.RemoveGptRecord(2, true);
    EXPECT_FALSE(gpt.IsGptRecordPresent(2));
    EXPECT_TRUE(gpt.GetGptRecord(3) == b);

    gpt.UpdateGptRecord(3, c);
    EXPECT_TRUE(gpt.GetGptRecord(3) == c);

    // The last slot moves down too.
    gpt.AddGptRecord(126, a);
    gpt.AddGptRecord(127, b);
    gpt.RemoveGptRecord(126, false);
    EXPECT_TRUE(gpt.GetGptRecord(126) == b);
    EXPECT_FALSE(gpt.IsGptRecordPresent(127));
}

TEST_F(GptAccessorTest, AnInsertionIntoAFullRunIsRefusedAndTheTableKept) {
    GptAccessor gpt{GptHeader()};
    for (unsigned n = 0; n < 128; ++n) {
        // Each entry's start encodes its slot, so one that moved would show.
        gpt.AddGptRecord(n, entry(1000 + n, 1000 + n));
    }
    std::string const trace = captured([&] { gpt.AddGptRecord(5, entry(1, 2)); });
    EXPECT_THAT(trace, HasSubstr("AddGptRecord refused: every slot from 5 to 127 is taken"));
    for (unsigned n = 0; n < 128; ++n) {
        EXPECT_EQ(gpt.GetFirstBlockOfPartition(n), 1000u + n);
    }
    gpt.RemoveGptRecord(127, false);
    // Slots 5 to 126 each move up by one, so slot 127 now holds what slot 126 held, starting at
    // 1126.
    gpt.AddGptRecord(5, entry(1, 2));
    EXPECT_EQ(gpt.GetFirstBlockOfPartition(5), 1u);
    EXPECT_EQ(gpt.GetFirstBlockOfPartition(127), 1126u);

    std::ostringstream out;
    gpt.Dump(out);
    EXPECT_THAT(out.str(), HasSubstr("partition scheme is GPT ---------------------\nheader ---\n"));
    EXPECT_THAT(out.str(), HasSubstr("partition 127 ---\n"));
}

TEST_F(GptAccessorTest, CallerErrorsAreFatal) {
    EXPECT_DEATH((GptAccessor{GptHeader()}.IsPartitionPresent(128)), "");
    EXPECT_DEATH((GptAccessor{GptHeader()}.AddGptRecord(128, entry(1, 2))), "");
    EXPECT_DEATH((GptAccessor{GptHeader()}.RemoveGptRecord(3, false)), "");
    EXPECT_DEATH((GptAccessor{GptHeader()}.GetGptRecord(0)), "");
}

TEST(ApmAccessor, TheMapEntryGivesThePartitionCountAndTheMapSize) {
    // MakeApmEntry takes the type, status, map-block count, start and length; the count is the
    // number of partitions and this entry's length the size of the map.
    ApmAccessor apm(0, MakeApmEntry("Apple_partition_map", 0, 5, 1, 63));
    apm.AddApmRecord(1, MakeApmEntry("Apple_HFS", 0x7F, 5, 64, 1000));
    apm.AddApmRecord(2, MakeApmEntry("Apple_Free", 0x01, 5, 1064, 50));
    EXPECT_EQ(apm.GetNumPartitions(), 5u) << "only three slots taken";
    EXPECT_EQ(apm.GetNumBlocksInMap(), 63u);
    EXPECT_FALSE(apm.IsPartitionPresent(0)) << "the map entry is neither valid nor allocated";
    EXPECT_TRUE(apm.IsPartitionPresent(1));
    EXPECT_EQ(apm.GetPartitionType(1), PartitionType_HfsPlus);
    EXPECT_FALSE(apm.IsPartitionPresent(2)) << "valid but not allocated";
    EXPECT_EQ(apm.GetFirstBlockOfPartition(2), 1064u) << "start and length whenever the slot is taken";
    EXPECT_EQ(apm.GetNumBlocksInPartition(2), 50u);
    EXPECT_EQ(apm.GetPartitionType(2), PartitionType_Other);
    EXPECT_EQ(apm.GetPartitionType(3), PartitionType_Empty);
    EXPECT_EQ(apm.GetFirstBlockOfPartition(3), 0u);

    // The host's map-block count is cut to the 63 entries the model holds.
    ApmAccessor huge(0, MakeApmEntry("Apple_partition_map", 0, 0xFFFFFFFFu, 1, 63));
    EXPECT_EQ(huge.GetNumPartitions(), 63u);
    // The 9 in this entry is ignored, as the partition count is read from slot 0 alone.
    ApmAccessor noFirst(4, MakeApmEntry("Apple_HFS", 3, 9, 64, 10));
    EXPECT_EQ(noFirst.GetNumPartitions(), 0u) << "slot 0 empty";
    EXPECT_EQ(noFirst.GetNumBlocksInMap(), 0u) << "no map entry seen";
}

TEST(ApmAccessor, RemovingTheMapEntryLeavesItsSlotNumber) {
    ApmAccessor apm(0, MakeApmEntry("Apple_partition_map", 0, 3, 1, 63));
    apm.AddApmRecord(1, MakeApmEntry("Apple_HFS", 0x7F, 3, 64, 1000));
    // The accessor remembers the slot of the map entry, not the entry. The HFS entry moves down
    // into slot 0, so its length of 1000 is taken for the map size until it goes as well.
    apm.RemoveApmRecord(0);
    EXPECT_EQ(apm.GetNumBlocksInMap(), 1000u) << "the entry that moved into slot 0";
    apm.RemoveApmRecord(0);
    EXPECT_EQ(apm.GetNumBlocksInMap(), 0u);
    EXPECT_EQ(apm.GetNumPartitions(), 0u);

    apm.AddApmRecord(0, MakeApmEntry("Apple_HFS", 0x7F, 3, 64, 1000));
    apm.UpdateApmRecord(0, MakeApmEntry("Apple_partition_map", 0, 3, 1, 40));
    EXPECT_EQ(apm.GetNumBlocksInMap(), 40u);

    for (unsigned n = 1; n < 63; ++n) {
        apm.AddApmRecord(n, MakeApmEntry("Apple_Free", 0, 3, 100 + n, 1));
    }
    // The map entry at slot 0 says 40 blocks and the refused one 7, so the size tells which of
    // them the accessor follows.
    std::string const trace =
        captured([&] { apm.AddApmRecord(60, MakeApmEntry("Apple_partition_map", 0, 3, 1, 7)); });
    EXPECT_THAT(trace, HasSubstr("AddApmRecord refused: every slot from 60 to 62 is taken"));
    EXPECT_EQ(apm.GetNumBlocksInMap(), 40u) << "a refused entry does not become the map entry";
    EXPECT_EQ(apm.GetFirstBlockOfPartition(62), 162u);

    std::ostringstream out;
    apm.Dump(out);
    EXPECT_THAT(out.str(), HasSubstr("partition scheme is APM ------------\napm partition 0 ---\n"));
    EXPECT_THAT(out.str(), HasSubstr("apm partition 62 ---\n"));
}

TEST(ApmAccessorDeathTest, CallerErrorsAreFatal) {
    EXPECT_DEATH((ApmAccessor(63, MakeApmEntry("Apple_HFS", 3, 1, 1, 1))), "");
    // Slot 1 was never filled; removing from an empty slot is fatal.
    EXPECT_DEATH((ApmAccessor(0, MakeApmEntry("Apple_HFS", 3, 1, 1, 1)).RemoveApmRecord(1)), "");
    EXPECT_DEATH((ApmAccessor(0, MakeApmEntry("Apple_HFS", 3, 1, 1, 1)).IsPartitionPresent(63)), "");
}
