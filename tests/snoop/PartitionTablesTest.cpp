// The extended-partition chain, the GPT and the Apple partition map as the monitor follows them:
// tables made by sfdisk, sgdisk and parted, written through the host path as the tools' block
// diffs, then edited block by block.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>

#include "hostfs/GuidPartitionTable.h"
#include "snoop/ClusterScavenger.h"
#include "support/MonitorFixture.h"
#include "support/ToolImage.h"

using namespace monitortest;
using testing::HasSubstr;
using testing::Not;

namespace {

// The FLT's records of one role: {start, partition}.
std::vector<std::pair<uint64_t, uint64_t>> ofRole(std::vector<std::vector<uint64_t>> const& records,
                                                  FltRecord::Role role) {
    // Results keep the order of the records. The tests compare whole lists, so they pin the order
    // in which watched() yields the records as well as their content.
    std::vector<std::pair<uint64_t, uint64_t>> found;
    for (auto const& r : records) {
        if (r[2] == role) {
            found.push_back({r[0], r[1]});
        }
    }
    return found;
}

}  // namespace

// Tests of the extended-partition chain. makeChain() builds the table in an image, and
// replayBlockZeroLast() must follow it to bring those writes to LUN 0.
class ChainTest : public MonitorTest {
  protected:
    // sfdisk's table: a primary in slot 0, the extended partition in slot 1 with three logical
    // drives (headers at 8000, 14000 and 18004), a primary in slot 2.
    void makeChain(ToolImage& image) {
        // The drives start off the 8-block cluster boundary: 10003, 14001 and 18005 leave
        // remainders 3, 1 and 5. The tests need that to see alignment at work, so rounding these
        // starts would empty the checks of meaning.
        image.Run(
            "printf 'label: dos\\nunit: sectors\\n\\nstart=2048, size=4096, type=83\\n"
            "start=8000, size=40000, type=5\\nstart=50000, size=2000, type=83\\n"
            "start=10003, size=2000, type=7\\nstart=14001, size=2000, type=83\\n"
            "start=18005, size=2000, type=7\\n' | sfdisk -q --no-reread --no-tell-kernel IMG");
    }
    // The tool's writes with block 0 last, so the chain is on the LUN when the MBR arrives.
    void replayBlockZeroLast(ToolImage& image) {
        std::vector<BlockRun> runs = image.Changes();
        // The predicate looks only at where a run starts, so a run that begins at block 0 goes
        // last as a whole, with any blocks behind it. The other runs keep their order.
        std::stable_partition(runs.begin(), runs.end(), [](BlockRun const& r) { return r.lba != 0; });
        for (BlockRun const& run : runs) {
            land(run.lba, run.bytes);
        }
    }
    std::vector<uint8_t> header(uint64_t lba) { return landed(lba); }
};

// The headers are already stored when the MBR arrives, so that one write has to discover the whole
// chain. The test then checks the numbering, the alignment and what the host reads back.
TEST_F(ChainTest, AnSfdiskChainIsReadWhenTheExtendedEntryArrivesAndMovedHeadersAreWrittenBack) {
    KOV_REQUIRE_TOOL("sfdisk", "fdisk");
    ToolImage image(mBox, 81920);
    makeChain(image);
    replayBlockZeroLast(image);

    // A header is recorded under the number of the drive it describes, not under that of the
    // extended entry.
    EXPECT_EQ(ofRole(watched(), FltRecord::LogPartitionHeaderRole),
              (std::vector<std::pair<uint64_t, uint64_t>>{{8000, 1}, {14000, 2}, {18004, 3}}));
    EXPECT_EQ(ofRole(watched(), FltRecord::PartitionBootSectorRole),
              (std::vector<std::pair<uint64_t, uint64_t>>{
                  {2048, 0}, {10003, 1}, {14001, 2}, {18005, 3}, {50000, 4}}))
        << "logical drives 1 to 3 in place of the extended entry, the later primary after them";
    EXPECT_EQ(pm.GetFirstBlockOfPartition(0, 2), 14001u);
    // Three headers for three drives; the extended entry holds no partition of its own in this
    // count.
    EXPECT_EQ(pm.GetNumLogMpts(0), 3u);
    // Each header's alignment range puts it on a cluster boundary; those whose aligned
    // place moved were written back there, so the host reads every header at its host LBA.
    std::vector<uint8_t> const tool = image.Bytes();
    for (uint64_t h : {8000u, 14000u, 18004u}) {
        // The adjusted LBA is the internal address, and clusters are 8 blocks, so a remainder of 0
        // means that the header starts a cluster.
        EXPECT_EQ(am->GetAdjustedLba(0, h) % 8, 0u) << h;
        // Header h fills the 512 bytes from h * 512, for example 4096000 for 8000. The comparison
        // is with the image, so a header that was aligned but not copied to its new place would
        // show up here.
        EXPECT_EQ(header(h),
                  std::vector<uint8_t>(tool.begin() + long(h * 512), tool.begin() + long(h * 512 + 512)))
            << h;
    }
    // 14000 is itself a multiple of 8 and is still expected to move, so the host LBA alone does
    // not tell whether a header needs writing back.
    EXPECT_EQ(count(traces, "writing back the header"), 2u) << "14000 and 18004 moved, 8000 did not";
    EXPECT_EQ(dstOverlappingAPartition(), "");
}

TEST_F(ChainTest, LogicalDrivesTakeTheExtendedEntrysNumberAndLaterPrimariesMoveUp) {
    KOV_REQUIRE_TOOL("sfdisk", "fdisk");
    ToolImage image(mBox, 81920);
    // The empty slot 1 still uses up a number: the primary in slot 2 starts out as partition 2,
    // which the arriving chain then has to push up.
    writeMbr({{0x83, 2048, 4096}, {0, 0, 0}, {0x83, 50000, 2000}});
    // Index 1 is the second record found, not partition 1, which does not exist yet.
    EXPECT_EQ(ofRole(watched(), FltRecord::PartitionBootSectorRole)[1],
              (std::pair<uint64_t, uint64_t>{50000, 2}));
    makeChain(image);
    replayBlockZeroLast(image);
    // Three drives take the place of one extended entry, so the primary from slot 2 becomes 2 + 3
    // - 1 = 4.
    EXPECT_EQ(ofRole(watched(), FltRecord::PartitionBootSectorRole),
              (std::vector<std::pair<uint64_t, uint64_t>>{
                  {2048, 0}, {10003, 1}, {14001, 2}, {18005, 3}, {50000, 4}}));
    EXPECT_EQ(pm.GetFirstBlockOfPartition(0, 4), 50000u);
}

// The steps build on each other: both header copies carry their edits forward, so the order of the
// writes matters. Each step changes one thing and checks how much of the model follows.
TEST_F(ChainTest, RewrittenHeadersChangeWhatTheyDescribe) {
    KOV_REQUIRE_TOOL("sfdisk", "fdisk");
    ToolImage image(mBox, 81920);
    makeChain(image);
    replayBlockZeroLast(image);
    std::vector<uint8_t> first = header(8000);
    std::vector<uint8_t> second = header(14000);
    // Taken while drives 2 and 3 still exist, because the mapping from host to internal addresses
    // could differ once their partitions are gone. The DST is checked against these values further
    // down.
    uint64_t const freed[] = {am->GetAdjustedLba(0, 14001), am->GetAdjustedLba(0, 18005)};

    // The same bytes again: the write must be recognised as no change, with no partition removed
    // or added.
    write(8000, first);
    EXPECT_THAT(traces, HasSubstr("no change exiting"));
    EXPECT_THAT(traces, Not(HasSubstr("partition at LBA")));

    // The partition records of an MBR-style sector start at byte 446 and take 16 bytes each, with
    // the type in byte 4 of the record.
    second[446 + 4] = 0x07;  // 0x83 to 0x07: one format is not followed, nothing changes
    write(14000, second);
    EXPECT_THAT(traces, HasSubstr("updating partition mgr with revised mpt"));
    EXPECT_THAT(traces, Not(HasSubstr("partition at LBA")));

    first[446 + 4] = 0x0B;  // 0x07 to 0x0B: both followed, the partition is removed and added again
    write(8000, first);
    EXPECT_THAT(traces,
                HasSubstr("ParseLogicalMptUpdate lun 0 change between two supported formats 7 to 11"));
    EXPECT_THAT(traces, HasSubstr("removing partition at LBA 10003"));
    EXPECT_THAT(traces, HasSubstr("adding partition at LBA 10003"));

    // Record 1, bytes 462 to 477, is the link to the next header. Clearing it cuts the chain
    // behind drive 1, while record 0 keeps the type 0x0B from the step before.
    std::fill(first.begin() + 446 + 16, first.begin() + 446 + 32, 0);  // record 1 cleared
    write(8000, first);
    EXPECT_THAT(traces, HasSubstr("all MPTs beyond 0 have been deleted"));
    // Only the header at 8000 was written. The headers at 14000 and 18004 are still on the LUN but
    // can no longer be reached, so they must leave the count and the watch.
    EXPECT_EQ(pm.GetNumLogMpts(0), 1u);
    EXPECT_EQ(ofRole(watched(), FltRecord::LogPartitionHeaderRole),
              (std::vector<std::pair<uint64_t, uint64_t>>{{8000, 1}}));
    EXPECT_EQ(ofRole(watched(), FltRecord::PartitionBootSectorRole),
              (std::vector<std::pair<uint64_t, uint64_t>>{{2048, 0}, {10003, 1}, {50000, 2}}))
        << "the logical drives 2 and 3 went and the later primary moved down";
    std::vector<Range> const space = dst();
    for (uint64_t at : freed) {
        // The match is on the exact range, 2000 blocks from the aligned start, found once. A range
        // merged with a neighbour or entered twice would fail.
        EXPECT_TRUE(std::count(space.begin(), space.end(), Range{at, 2000}) == 1)
            << "the space of the drive at internal " << at << " is handed to the scavenger";
    }
    EXPECT_EQ(dstOverlappingAPartition(), "");

    // The filler leaves no 55 AA signature at the end of the sector. Such a block must not be read
    // as an empty table: the one header known so far stays.
    write(8000, std::vector<uint8_t>(512, 0x11));
    EXPECT_THAT(traces, HasSubstr("header not formatted"));
    EXPECT_EQ(pm.GetNumLogMpts(0), 1u);
}

// Bad links must end the walk without costing the drive already described by the header that holds
// them.
TEST_F(ChainTest, AChainThatLoopsOrLeavesTheExtendedPartitionIsNotFollowed) {
    // Header 0 at 8000 describes a drive and links back to itself; on the LUN before the MBR.
    land(8000, mbrSector({{0x07, 100, 1000}, {0x05, 0, 2000}}));
    // A link counts from the start of the extended partition, so the link value 0 leads to 8000 +
    // 0, the header itself. The drive counts from its header and starts at 8100.
    writeMbr({{0x83, 2048, 4096}, {0x05, 8000, 40000}});
    // The looping header still counts once and its own drive becomes partition 1; only the link is
    // dropped.
    EXPECT_EQ(pm.GetNumLogMpts(0), 1u);
    EXPECT_TRUE(pm.IsPartitionPresent(0, 1));
    EXPECT_THAT(traces,
                HasSubstr("header at LBA 8000 is a block already watched (the chain loops), not followed"));
    // Takes the link away first, so that the next rewrite brings a link where there was none and
    // takes the path for a new header.
    write(8000, mbrSector({{0x07, 100, 1000}}));
    // A rewrite that links far outside the extended partition.
    write(8000, mbrSector({{0x07, 100, 1000}, {0x05, 900000, 2000}}));
    // The link leads to 8000 + 900000 = 908000, while the extended partition ends before 48000.
    EXPECT_THAT(traces, HasSubstr("new logical header"));
    EXPECT_THAT(traces, HasSubstr("lies outside the extended partition, not followed"));
    EXPECT_EQ(pm.GetNumLogMpts(0), 1u);
    // Removing the extended entry removes the drive and the header's watch.
    writeMbr({{0x83, 2048, 4096}});
    EXPECT_TRUE(ofRole(watched(), FltRecord::LogPartitionHeaderRole).empty());
    EXPECT_EQ(ofRole(watched(), FltRecord::PartitionBootSectorRole),
              (std::vector<std::pair<uint64_t, uint64_t>>{{2048, 0}}));
    EXPECT_EQ(dstOverlappingAPartition(), "");
}

// Tests of the partition maps that lie in the blocks after block 0, GPT and Apple, and of what
// their changes do to the DST and the scavenger.
class MapAreaTest : public MonitorTest {
  protected:
    // sgdisk's GPT on a 64 MiB image: EFI system, basic data, HFS+, basic data.
    void makeGpt(ToolImage& image) {
        // A start of 0 means the next free place. With 2048 blocks to the MiB, the partitions
        // start at 2048, 4096, 20480 and 36864, the numbers the tests expect.
        image.Run(
            "sgdisk -n 1:2048:+1M -t 1:ef00 -n 2:0:+8M -t 2:0700 -n 3:0:+8M -t 3:af00 -n 4:0:+8M -t 4:0700 "
            "IMG");
    }
    // Takes a host LBA, but the DST holds internal addresses, so it is converted first. A range's
    // end is exclusive: start 100 with 8 blocks holds 107 and not 108.
    bool inDst(uint64_t hostLba) {
        uint64_t const at = am->GetAdjustedLba(0, hostLba);
        std::vector<Range> const space = dst();
        return std::any_of(space.begin(), space.end(),
                           [&](Range const& r) { return r.start <= at && at < r.start + r.numBlocks; });
    }
};

TEST_F(MapAreaTest, AnSgdiskGptIsFollowedFromItsHeaderAndEntries) {
    KOV_REQUIRE_TOOL("sgdisk", "gdisk");
    ToolImage image(mBox, 131072);
    makeGpt(image);
    // Block 0 is the protective MBR, block 1 the header, blocks 2 to 33 the entries. Block 34 is
    // taken along on purpose, to show that a write running past the table is cut off there.
    std::vector<uint8_t> const gpt = image.Blocks(0, 35);
    write(0, std::vector<uint8_t>(gpt.begin(), gpt.begin() + 512));  // the protective MBR: nothing
    EXPECT_EQ(pm.GetPartitionScheme(0), PartitionScheme_NoScheme);
    write(1, std::vector<uint8_t>(gpt.begin() + 512, gpt.end()));
    EXPECT_EQ(pm.GetPartitionScheme(0), PartitionScheme_Gpt);
    // One header block and 32 entry blocks, four entries of 128 bytes in each.
    EXPECT_EQ(mapAreaBlocks(), 33u);
    EXPECT_THAT(events(), HasSubstr("CS: GPT partitioning scheme created on LUN 0"));
    EXPECT_THAT(traces, HasSubstr("lba 34 is not in GPT, ignoring"));
    // Numbers come from the place in the table, so the unwatched EFI entry still holds number 0
    // and the first watched partition is 1.
    EXPECT_EQ(ofRole(watched(), FltRecord::PartitionBootSectorRole),
              (std::vector<std::pair<uint64_t, uint64_t>>{{4096, 1}, {20480, 2}, {36864, 3}}))
        << "the EFI system partition is aligned but not watched";
    EXPECT_EQ(am->GetAdjustedLba(0, 2048), 2048u);

    // Block 2 holds entries 0 to 3, hence exactly four unchanged records, the EFI entry among
    // them.
    write(2, std::vector<uint8_t>(gpt.begin() + 1024, gpt.begin() + 1536));
    EXPECT_EQ(count(traces, "GPT record is unchanged, ignoring"), 4u) << traces;
    // Block 33 holds entries 124 to 127, none of them in use, so zeros change no partition and the
    // trace alone shows that the block is parsed.
    write(33, std::vector<uint8_t>(512));
    EXPECT_THAT(traces, HasSubstr("ParseGptUpdate lun 0 lba 33")) << "the last entry block is watched";
}

TEST_F(MapAreaTest, DeletingTheEfiEntryRemovesOnlyItsPartitionAndZerosOverTheHeaderEndTheScheme) {
    KOV_REQUIRE_TOOL("sgdisk", "gdisk");
    ToolImage image(mBox, 131072);
    makeGpt(image);
    for (BlockRun const& run : image.Changes()) {
        write(run.lba, run.bytes);
    }
    ASSERT_EQ(pm.GetPartitionScheme(0), PartitionScheme_Gpt);
    // The image still holds the table just replayed, so the tool edits that table and the second
    // replay brings the deletion to the LUN.
    image.Run("sgdisk -d 1 IMG");
    for (BlockRun const& run : image.Changes()) {
        write(run.lba, run.bytes);
    }
    EXPECT_EQ(pm.GetPartitionScheme(0), PartitionScheme_Gpt);
    // Asked of the partition manager, because the EFI partition has no watch record whose absence
    // could prove anything.
    EXPECT_FALSE(pm.IsPartitionPresent(0, 0));
    EXPECT_TRUE(inDst(2048)) << "the deleted partition's space goes to the scavenger";
    // Deleting entry 0 leaves a gap: the others keep numbers 1 to 3, and their first blocks must
    // stay out of the DST.
    for (unsigned p = 1; p <= 3; ++p) {
        EXPECT_TRUE(pm.IsPartitionPresent(0, p)) << p;
        EXPECT_FALSE(inDst(pm.GetFirstBlockOfPartition(0, p))) << p;
    }

    std::vector<uint8_t> zeros(34 * 512);
    std::vector<uint8_t> const entries = image.Blocks(2, 1);
    // The buffer starts at LBA 1, so offset 512 is LBA 2. With live entries there, a parser that
    // went on after the blank header would find partitions to add again.
    std::copy(entries.begin(), entries.end(), zeros.begin() + 512);  // entries behind the zeros
    write(1, zeros);
    EXPECT_EQ(pm.GetPartitionScheme(0), PartitionScheme_NoScheme);
    EXPECT_EQ(mapAreaBlocks(), 63u);
    EXPECT_THAT(traces, HasSubstr("current scheme is GPT, deleting"));
    EXPECT_THAT(traces, Not(HasSubstr("ParseGptUpdate lun 0 lba 2")))
        << "the rest of the write is not parsed";
    // 20480 is the first block of a partition that was still present, so ending the scheme must
    // release its space too.
    EXPECT_TRUE(inDst(20480));
}

TEST_F(MapAreaTest, UnusableGptEntriesAreIgnored) {
    // Builds entry block 2 with one record in slot 0, so each case describes partition 0. The last
    // block is inclusive.
    auto entryBlock = [](uint64_t first, uint64_t last) {
        std::vector<uint8_t> block(512);
        GptRecord const entry(GptRecord::CommonDataGuid, first, last, L"x");
        std::memcpy(block.data(), &entry, sizeof entry);
        return block;
    };
    std::vector<uint8_t> headerBlock(512);
    std::vector<uint8_t> entries(32 * 128);
    GptHeader const header(kHighest, entries.data(), entries.size());
    std::memcpy(headerBlock.data(), &header, sizeof header);
    write(1, headerBlock);
    // The header alone establishes the scheme. Without it the writes to block 2 would not be taken
    // as entries and the cases would prove nothing.
    ASSERT_EQ(pm.GetPartitionScheme(0), PartitionScheme_Gpt);
    struct Case {
        uint64_t first, last;
        // With an inclusive end, 5000 to 4000 holds no block. The second case ends one block too
        // far, and the third already starts beyond the end.
        char const* why;
    } const cases[] = {{5000, 4000, "has no blocks"},
                       {4000, kHighest + 1, "reaches past the LUN"},
                       {kHighest + 10, kHighest + 20, "reaches past the LUN"}};
    for (Case const& c : cases) {
        write(2, entryBlock(c.first, c.last));
        EXPECT_THAT(traces, HasSubstr(std::string("entry 0 ") + c.why + ", ignored")) << c.first;
        EXPECT_FALSE(pm.IsPartitionPresent(0, 0));
    }
}

TEST_F(MapAreaTest, APartedAppleMapIsFollowedAndABlankEntryRemovesItsPartition) {
    KOV_REQUIRE_TOOL("parted", "parted");
    ToolImage image(mBox, 131072);
    image.Run("parted -s IMG mklabel mac mkpart a hfs+ 1MiB 16MiB mkpart b hfs+ 16MiB 40MiB");
    for (BlockRun const& run : image.Changes()) {
        write(run.lba, run.bytes);
    }
    EXPECT_EQ(pm.GetPartitionScheme(0), PartitionScheme_Apm);
    EXPECT_THAT(events(), HasSubstr("CS: APM partitioning scheme created on LUN 0"));
    // The entries at blocks 2 and 3 are the HFS partitions 1 and 2; the map and the free space are
    // no partitions.
    EXPECT_EQ(ofRole(watched(), FltRecord::PartitionBootSectorRole),
              (std::vector<std::pair<uint64_t, uint64_t>>{{2048, 1}, {32768, 2}}));
    EXPECT_EQ(mapAreaBlocks(), 63u);

    // Only the entry in block 3 is blanked, so partition 1 must keep its number and its watch.
    write(3, std::vector<uint8_t>(512));
    EXPECT_THAT(traces,
                HasSubstr("received blank block write in place of defined partition 2 at lba 3 deleting"));
    EXPECT_EQ(ofRole(watched(), FltRecord::PartitionBootSectorRole),
              (std::vector<std::pair<uint64_t, uint64_t>>{{2048, 1}}));
    EXPECT_TRUE(inDst(32768));

    // Blanking the first entry ends the whole scheme, although the entry of partition 1 is still
    // in block 2.
    write(1, std::vector<uint8_t>(512));
    EXPECT_EQ(pm.GetPartitionScheme(0), PartitionScheme_NoScheme);
    EXPECT_TRUE(ofRole(watched(), FltRecord::PartitionBootSectorRole).empty());
}

// Found by fuzzing: an Apple map rewritten entry by entry grew the HFS+ partition over the next
// entry's blocks (an entry the model follows but does not count as a partition that bars a growth)
// before moving that entry on. Dropping the old entry gave the DST its blocks, 176 to 199 among
// them, which the grown partition holds: the scavenger would have freed HFS+ data.
TEST_F(MapAreaTest, ADroppedEntryGivesTheDstNoBlockAnotherPartitionHolds) {
    // Builds an Apple map entry. Its numbers are big-endian at fixed offsets: the count of map
    // entries (4) at byte 4, the first block at 8, the block count at 12, the status at 88. A
    // first block of 176 is stored as 00 00 00 B0.
    auto const entry = [](char const* type, uint32_t first, uint32_t count, uint32_t status) {
        std::vector<uint8_t> block(512);
        block[0] = 'P';
        block[1] = 'M';
        for (auto [at, value] : {std::pair<size_t, uint32_t>{4, 4}, {8, first}, {12, count}, {88, status}}) {
            for (size_t i = 0; i < 4; ++i) {
                block[at + i] = uint8_t(value >> (24 - 8 * i));
            }
        }
        std::memcpy(block.data() + 48, type, std::strlen(type));
        return block;
    };
    std::vector<uint8_t> block0(512);
    block0[0] = 'E';
    block0[1] = 'R';
    std::vector<std::vector<uint8_t>> const found = {
        block0, entry("Apple_partition_map", 1, 63, 3), entry("ISO9660_data", 64, 64, 0x13),
        entry("Apple_HFS", 128, 48, 0x40000013), entry("", 176, 600, 0x55AA01)};
    // These blocks go directly into the LUN's store, so the model comes from the pack load below
    // and not from monitored writes. The copy is needed because the buffer takes a pointer to
    // writable bytes.
    for (size_t lba = 0; lba < found.size(); ++lba) {
        std::vector<uint8_t> bytes = found[lba];
        DataBuffer buffer{uint32_t(bytes.size()), bytes.data()};
        ASSERT_EQ(LuAccessor(0).Write(buffer, lba), StatusCode::Success);
    }
    ASSERT_EQ(quiet([this] { return monitor->LoadDiskPack(); }), StatusCode::Success);
    ASSERT_EQ(pm.GetPartitionScheme(0), PartitionScheme_Apm);

    // Between these two writes the entries overlap: partition 2 now covers 128 to 199, while the
    // entry in block 4 still claims 176 to 775. Writing block 4 first would remove the overlap
    // that the test is about.
    land(3, entry("Apple_HFS", 128, 72, 0x40000013));
    land(4, entry("ISO9660_data", 200, 600, 0x13));
    EXPECT_EQ(pm.GetFirstBlockOfPartition(0, 2), 128u);
    EXPECT_EQ(pm.GetNumBlocksInPartition(0, 2), 72u);
    // The first and the last block of the overlap, the two ends of what dropping the old entry
    // must not hand over.
    for (uint64_t lba : {176, 199}) {
        EXPECT_FALSE(inDst(lba)) << lba;
    }
    EXPECT_EQ(unsoundModel(), "");
}

// The scavenger must stay stopped as long as one LUN has big blocks. The test takes the two LUNs
// in and out of that state in both orders.
TEST_F(MapAreaTest, AGptOnTheLastBigBlockLunResumesTheScavenger) {
    ClusterScavenger* const scavenger = ClusterScavenger::GetInstance();
    std::vector<uint8_t> descriptor(512);
    descriptor[0] = 'E';
    descriptor[1] = 'R';
    descriptor[2] = 0x08;  // 2,048-byte blocks
    std::vector<uint8_t> headerBlock(512);
    std::vector<uint8_t> entries(32 * 128);
    GptHeader const header(kHighest, entries.data(), entries.size());
    std::memcpy(headerBlock.data(), &header, sizeof header);

    // LUN 1 in use beside LUN 0, its model built by the pack load.
    ASSERT_EQ(CATManager::GetInstance()->GetCATLookupTable()->EnsureLUNsInit(1), StatusCode::Success);
    // Clears blocks 0 and 1 of LUN 1, so the load finds neither a descriptor nor a map header
    // there.
    std::vector<uint8_t> zeros(1024);
    DataBuffer buffer{uint32_t(zeros.size()), zeros.data()};
    ASSERT_EQ(LuAccessor(1).Write(buffer, 0), StatusCode::Success);
    ASSERT_EQ(quiet([this] { return monitor->LoadDiskPack(); }), StatusCode::Success);

    write(0, descriptor, 1);  // another such LUN
    write(0, descriptor);
    ASSERT_TRUE(scavenger->IsStopped());
    write(1, headerBlock);
    EXPECT_TRUE(scavenger->IsStopped()) << "LUN 1 still has big blocks";
    EXPECT_THAT(events(), Not(HasSubstr("reenabling scavenger")));

    // Ends LUN 0's GPT first, so that the descriptor after it puts the LUN back among those with
    // big blocks. Now LUN 1 is the one to leave first.
    write(1, std::vector<uint8_t>(512));
    write(0, descriptor);
    writeEmptyGpt(1);
    EXPECT_TRUE(scavenger->IsStopped()) << "LUN 0 has big blocks again";
    EXPECT_THAT(events(), Not(HasSubstr("reenabling scavenger")));
    write(1, headerBlock);
    EXPECT_FALSE(scavenger->IsStopped());
    EXPECT_THAT(events(),
                HasSubstr("CS: lun 0 received GPT in place of unsupported APM : reenabling scavenger"));

    // No LUN is left counted: the next big-block descriptor stops the scavenger anew.
    write(1, std::vector<uint8_t>(512), 1);
    write(0, descriptor, 1);
    EXPECT_TRUE(scavenger->IsStopped());
    // A GPT on LUN 1 alone must be enough to resume. If LUN 0 were still counted from the earlier
    // rounds, the scavenger would stay stopped here.
    writeEmptyGpt(1);
    EXPECT_FALSE(scavenger->IsStopped());
}

// The new entry pushes a and b up one place each, and the gap in slot 2 absorbs the move, so c in
// slot 3 must not be renumbered.
TEST_F(MapAreaTest, AnEntryInsertedBeforeOthersRenumbersOnlyTheRunTheTableMoves) {
    std::vector<uint8_t> headerBlock(512);
    std::vector<uint8_t> zeros(32 * 128);
    GptHeader const header(kHighest, zeros.data(), zeros.size());
    std::memcpy(headerBlock.data(), &header, sizeof header);
    auto block = [](std::vector<std::pair<uint64_t, uint64_t>> const& ranges) {
        std::vector<uint8_t> bytes(512);
        for (size_t k = 0; k < ranges.size(); ++k) {
            // A range that starts at 0 stands for an unused slot, and its 128 bytes stay zero.
            if (ranges[k].first != 0) {
                GptRecord const entry(GptRecord::CommonDataGuid, ranges[k].first, ranges[k].second, L"d");
                std::memcpy(bytes.data() + 128 * k, &entry, sizeof entry);
            }
        }
        return bytes;
    };
    std::pair<uint64_t, uint64_t> const a{10000, 19999}, b{20000, 29999}, c{40000, 49999}, n{2048, 9999};
    std::vector<uint8_t> first = headerBlock;
    std::vector<uint8_t> const entries = block({a, b, {0, 0}, c});
    // Header and entries go out as one write from LBA 1, so the entries land in block 2, the block
    // rewritten next.
    first.insert(first.end(), entries.begin(), entries.end());
    write(1, first);
    write(2, block({n, a, b, c}));
    EXPECT_THAT(traces, HasSubstr("adding GPT record at p 0 and shuffling any others up"));
    EXPECT_EQ(ofRole(watched(), FltRecord::PartitionBootSectorRole),
              (std::vector<std::pair<uint64_t, uint64_t>>{{2048, 0}, {10000, 1}, {20000, 2}, {40000, 3}}))
        << "the entry past the gap keeps its number";
    // Moving a run of entries removes and adds numbers, so each of the four must exist afterwards,
    // with none lost or left empty on the way.
    for (unsigned p = 0; p < 4; ++p) {
        EXPECT_TRUE(pm.IsPartitionPresent(0, p)) << p;
    }
    EXPECT_EQ(pm.GetFirstBlockOfPartition(0, 3), 40000u);
}
