// The host write monitor's write and read paths and the MBR it follows: the common case, the
// parsers reached, tables made by sfdisk, the partition life cycle's space moves, block 0
// overwritten, Apple descriptors, tables with gaps, out of disk order or with unusable entries, and
// a seeded mutation run of block 0.
#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "snoop/ClusterScavenger.h"
#include "snoop/ScavengerTicker.h"
#include "support/MonitorFixture.h"

using namespace monitortest;
using testing::HasSubstr;
using testing::Not;

namespace {

// Builds one expected row for watched(): first block, partition number, role, in that order. The
// role is cast so that a whole row compares as plain 64-bit numbers.
std::vector<uint64_t> rec(uint64_t start, uint64_t partition, FltRecord::Role role) {
    return {start, partition, uint64_t(role)};
}

}  // namespace

// The partition at 63 is laid at 64, so its blocks move up by one and the write at 100 lands at
// 101. Blocks 100 to 107 miss the watched records at 63 and 65, which is why nothing is parsed.
// `traces` holds the output of the latest write, not of the writeMbr before it.
TEST_F(MonitorTest, AnUnwatchedWriteChangesOnlyItsLbaAndTheTickAndAReadNeverTheTick) {
    ScavengerTicker* const ticker = ScavengerTicker::GetInstance();
    // A different tick during the table write, so that 1234 below can come from the unwatched
    // write alone.
    ticker->tick32 = 99;
    writeMbr({{0x83, 63, 1000}});
    ticker->tick32 = 1234;
    std::vector<Range> const space = dst();
    EXPECT_EQ(write(100, std::vector<uint8_t>(8 * 512, 0x5A)), 101u) << "aligned by the partition's record";
    EXPECT_EQ(traces, "") << "no record matched: nothing parsed, no trace";
    EXPECT_EQ(ticker->LastHostWriteTick(), 1234u) << "the ticker's tick32";
    EXPECT_EQ(dst(), space);

    // Had the read stored the tick, the last check would see 7 in place of 1234. Block 2000 lies
    // past the partition's end at 1062 and still moves by one: the shift holds beyond the
    // partition.
    ticker->tick32 = 7;
    ClientRequest read;
    read.mLun = 0;
    read.mLba = 2000;
    read.mLength = 8;
    monitor->Adjust(read);
    EXPECT_EQ(read.mLba, 2001u);
    EXPECT_EQ(ticker->LastHostWriteTick(), 1234u) << "a read is no write";
}

// One write covers both areas, so the order of the two traces shows the order of the parsers. Both
// positions are asserted first because find returns npos, the largest value, for a missing text,
// and the comparison could then pass with the second trace absent.
TEST_F(MonitorTest, BlocksZeroToSevenReachTheBlockZeroParserThenTheMapAreaParser) {
    write(0, std::vector<uint8_t>(8 * 512));
    size_t const block0 = traces.find("write is block 0 - parsing");
    size_t const map = traces.find("write is block 1, looks like an APM or GPT update - parsing");
    ASSERT_NE(block0, std::string::npos) << traces;
    ASSERT_NE(map, std::string::npos) << traces;
    EXPECT_LT(block0, map);
    EXPECT_THAT(traces, HasSubstr("PartitionsCheckAndAdjust lun 0 post: LBA 0 numBlocks 8 present in FLT"));
    EXPECT_THAT(traces, Not(HasSubstr("ParseGptUpdate"))) << "blank blocks with no scheme are not parsed";
}

// Block 0 of a 1 GiB image partitioned by sfdisk.
std::vector<uint8_t> sfdiskSector(std::string const& dir, std::string const& script) {
    // truncate does not create a file, so the stream makes an empty one first. The 1 GiB is then a
    // size without written data.
    std::string const image = dir + "/sfdisk.img";
    { std::ofstream make(image, std::ios::binary); }
    EXPECT_EQ(::truncate(image.c_str(), 1ll << 30), 0);
    // The script passes through the shell's printf inside single quotes: "\\n" in the C++ source
    // reaches printf as \n and becomes a line break there. A quote or a percent sign in a script
    // would change the command.
    std::string const command = "printf '" + script +
                                "' | sfdisk -q --label dos --no-reread --no-tell-kernel '" + image +
                                "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<uint8_t> sector(512);
    std::ifstream in(image, std::ios::binary);
    in.read(reinterpret_cast<char*>(sector.data()), 512);
    return sector;
}

// The script gives the second partition no size, so sfdisk lets it run on to the end of its image;
// its length is therefore not checked. The first one starts at 63, which leaves blocks 1 to 62 as
// the map area, 62 blocks against the 63 of a LUN without a scheme.
TEST_F(MonitorTest, AnSfdiskTableIsFollowedAndTheSameTableAgainChangesNothing) {
    std::vector<uint8_t> const block0 = sfdiskSector(mBox, "63,1000,83\\n2048,,83\\n");
    write(0, block0);
    EXPECT_THAT(events(), HasSubstr("CS: MBR partitioning scheme created on LUN 0"));
    EXPECT_EQ(mapAreaBlocks(), 62u);
    EXPECT_EQ(watched(), (std::vector<std::vector<uint64_t>>{rec(63, 0, FltRecord::PartitionBootSectorRole),
                                                             rec(65, 0, FltRecord::VolumeHeaderRole),
                                                             rec(2048, 1, FltRecord::PartitionBootSectorRole),
                                                             rec(2050, 1, FltRecord::VolumeHeaderRole)}));
    EXPECT_EQ(am->GetAdjustedLba(0, 63), 64u);
    // 2048 is a multiple of 8 already, but the shift of the first partition carries on up to it
    // and puts 2047 at 2048. The next free multiple of 8 is 2056.
    EXPECT_EQ(am->GetAdjustedLba(0, 2048), 2056u);
    EXPECT_EQ(pm.GetFirstBlockOfPartition(0, 0), 63u);
    EXPECT_EQ(pm.GetNumBlocksInPartition(0, 0), 1000u);
    EXPECT_EQ(pm.GetFirstBlockOfPartition(0, 1), 2048u);
    EXPECT_THAT(traces, HasSubstr("adding partition at LBA 63 (0x3f) num blocks 0x3e8 (1000) type 6"));
    // The event gives the host's start and, in parentheses, the adjusted one: 0x3f is 63, 0x40 is
    // 64, and the length 0x3e8 is 1000.
    EXPECT_THAT(events(), HasSubstr("CS: partition created: lun 0 start 0x3f (0x40) len 0x3e8 "));

    // Events add up over the test while traces are replaced by each write, so a count still at 1
    // proves that the second write logged no new scheme.
    write(0, block0);
    EXPECT_THAT(traces, HasSubstr("current scheme MPT, received MPT is the same, early exit"));
    EXPECT_THAT(traces, Not(HasSubstr("adding partition")));
    EXPECT_EQ(count(events(), "CS: MBR partitioning scheme"), 1u);
}

// The second table moves the two survivors one slot down. Their watched records keep their first
// blocks and take the new numbers, 1 to 0 and 2 to 1. The DST gains just the deleted partition's
// space, at its adjusted start 64, so the survivors' space is not freed on the way.
TEST_F(MonitorTest, DeletingSlotZeroOfThreeRenumbersTheOthersAndFreesItsSpace) {
    writeMbr({{0x83, 63, 1000}, {0x83, 2048, 1000}, {0x83, 4096, 1000}});
    writeMbr({{0x83, 2048, 1000}, {0x83, 4096, 1000}});
    EXPECT_THAT(traces, HasSubstr("partition removed before end: slot 0 num 0 LBAs 63-1062 id 131"));
    EXPECT_EQ(pm.GetFirstBlockOfPartition(0, 0), 2048u);
    EXPECT_EQ(pm.GetFirstBlockOfPartition(0, 1), 4096u);
    EXPECT_FALSE(pm.IsPartitionPresent(0, 2));
    EXPECT_EQ(watched(), (std::vector<std::vector<uint64_t>>{rec(2048, 0, FltRecord::PartitionBootSectorRole),
                                                             rec(2050, 0, FltRecord::VolumeHeaderRole),
                                                             rec(4096, 1, FltRecord::PartitionBootSectorRole),
                                                             rec(4098, 1, FltRecord::VolumeHeaderRole)}));
    EXPECT_EQ(dst(), (std::vector<Range>{{64, 1000}}));
    EXPECT_THAT(events(), HasSubstr("CS: partition deleted: lun 0 start 0x3f len 0x3e8 "));
}

TEST_F(MonitorTest, GrowingAndShrinkingInPlaceMovesOnlyTheTail) {
    {
        // Blocks 0 to 9999 are entered as freed space before any partition exists, so each later
        // table change shows as a cut or a return in this one range. The container is locked
        // before the LUN's own table and released after it, both extended to the transaction,
        // which is committed once they are released.
        IOTracker iot(IOTracker::ReadWrite);
        dsts->LockExtending(iot);
        dsts->GetDeallocatedSpaceTable(0)->LockExtending(iot);
        dsts->GetDeallocatedSpaceTable(0)->AddLbaRange(LbaRange(0, 10000), iot);
        dsts->GetDeallocatedSpaceTable(0)->LockReleaseExtending();
        dsts->LockReleaseExtending();
        (void)iot.commit();
    }
    writeMbr({{0x83, 63, 1000}});
    // The partition takes adjusted blocks 64 to 1063, which splits the range into 0 to 63 and 1064
    // to 9999.
    EXPECT_EQ(dst(), (std::vector<Range>{{0, 64}, {1064, 10000 - 1064}}));
    EXPECT_TRUE(astHolds(64)) << "laid over freed space: the AST takes it";
    writeMbr({{0x83, 63, 1500}});
    // Traces count in host LBAs with the last block included, 63 + 1500 - 1 = 1562. The DST counts
    // in adjusted LBAs, where the same partition ends before 64 + 1500 = 1564.
    EXPECT_THAT(traces, HasSubstr("expanding partition: slot 0 num 0 current end 1062 new end 1562"));
    EXPECT_EQ(dst(), (std::vector<Range>{{0, 64}, {1564, 10000 - 1564}})) << "exactly 500 blocks from 1064";
    writeMbr({{0x83, 63, 1000}});
    EXPECT_THAT(traces, HasSubstr("shrinking partition: slot 0 num 0 current end 1562 new end 1062"));
    EXPECT_EQ(dst(), (std::vector<Range>{{0, 64}, {1064, 10000 - 1064}}));
    EXPECT_THAT(events(), HasSubstr("CS: partition extended: lun 0 start 0x3f old len 0x3e8 new len 0x5dc "));
    EXPECT_THAT(events(), HasSubstr("CS: partition shrunk: lun 0 start 0x3f old len 0x5dc new len 0x3e8 "));
}

// Deleting a partition renumbers those above it, as the slot zero test shows; going from the
// highest down leaves the numbers still to be removed unchanged.
TEST_F(MonitorTest, ZerosOverBlockZeroRemoveEveryPartitionHighestFirst) {
    writeMbr({{0x83, 63, 1000}, {0x07, 2048, 1000}, {0x0C, 4096, 1000}});
    write(0, std::vector<uint8_t>(512));
    EXPECT_THAT(traces, HasSubstr("current scheme is MPT, block 0 overwritten with non-MBR, deleting MPT"));
    size_t const third = traces.find("removing partition at LBA 4096");
    size_t const second = traces.find("removing partition at LBA 2048");
    // The blank after 63 keeps the search from matching a longer number that begins with 63.
    // Asserting this one position is enough: the comparisons below demand third < second < first,
    // and a missing text would give npos, which is not below a found position.
    size_t const first = traces.find("removing partition at LBA 63 ");
    ASSERT_NE(first, std::string::npos) << traces;
    EXPECT_LT(third, second);
    EXPECT_LT(second, first);
    EXPECT_EQ(pm.GetPartitionScheme(0), PartitionScheme_NoScheme);
    EXPECT_EQ(mapAreaBlocks(), 63u);
    EXPECT_TRUE(watched().empty());
    // Three separate ranges: the gaps between the partitions belonged to none and are not freed.
    // The shift of 8 that begins at 2048 also covers 4096, hence 4104.
    EXPECT_EQ(dst(), (std::vector<Range>{{64, 1000}, {2056, 1000}, {4104, 1000}}));
    EXPECT_EQ(am->GetAdjustedLba(0, 4096), 4096u) << "the alignment ranges are gone";
}

// Bytes 2 and 3 hold the block size, 0x08 0x00, which is 2048. The second identical write must
// leave the event count at 1, since the scavenger is stopped by then. A block 0 of another kind
// keeps it stopped, and the empty GPT lets it run again.
TEST_F(MonitorTest, AnAppleDescriptorOfBigBlocksStopsTheScavengerOnce) {
    std::vector<uint8_t> descriptor(512);
    descriptor[0] = 'E';
    descriptor[1] = 'R';
    descriptor[2] = 0x08;  // 2048, big-endian
    write(0, descriptor);
    EXPECT_THAT(traces, HasSubstr("lun 0: incoming block 0 looks like an Apple Device Descriptor"));
    EXPECT_THAT(traces, HasSubstr("BlockSize: 2048"));
    EXPECT_TRUE(ClusterScavenger::GetInstance()->IsStopped());
    write(0, descriptor);
    EXPECT_EQ(
        count(events(), "CS: lun 0 received device descriptor with block size 2048 : disabling scavenger"),
        1u);
    write(0, std::vector<uint8_t>(512, 0x11));
    EXPECT_THAT(traces, HasSubstr("lun 0: incoming block 0 is neither MBR nor Apple Device Descriptor"));
    EXPECT_TRUE(ClusterScavenger::GetInstance()->IsStopped()) << "block 0 alone does not resume it";
    writeEmptyGpt();
    EXPECT_FALSE(ClusterScavenger::GetInstance()->IsStopped());
}

// A partition's number is its slot in the table, whatever its place on the disk: an empty slot
// leaves a hole in the numbers, and a partition at 63 in slot 1 stays number 1 behind one at 2048.
TEST_F(MonitorTest, GappedAndOutOfOrderTablesAreFollowedAsWritten) {
    struct Case {
        char const* what;
        std::vector<Entry> entries;
        std::vector<std::pair<unsigned, uint64_t>> partitions;  // number, first block
    };
    Case const cases[] = {
        {"slots 0 and 2", {{0x83, 63, 1000}, {0, 0, 0}, {0x83, 4096, 1000}}, {{0, 63}, {2, 4096}}},
        {"out of disk order", {{0x83, 2048, 1000}, {0x83, 63, 1000}}, {{0, 2048}, {1, 63}}},
        {"slot 3 alone", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0x07, 8192, 64}}, {{3, 8192}}},
    };
    for (Case const& c : cases) {
        writeMbr(c.entries);
        EXPECT_THAT(traces, Not(HasSubstr("removing partition"))) << c.what;
        for (auto const& [n, first] : c.partitions) {
            EXPECT_TRUE(pm.IsPartitionPresent(0, n)) << c.what << " " << n;
            EXPECT_EQ(pm.GetFirstBlockOfPartition(0, n), first) << c.what << " " << n;
        }
        // The cases share one LUN, and the zeros that end a case free its partitions into the DST.
        // The second case lays a partition at 63 again, over space the first one freed, so the
        // check also covers taking that space back out.
        EXPECT_EQ(dstOverlappingAPartition(), "") << c.what;
        write(0, std::vector<uint8_t>(512));  // the next case starts from no scheme
        EXPECT_EQ(pm.GetPartitionScheme(0), PartitionScheme_NoScheme);
    }
}

// Each of the last three entries fails in its own way: 500 to 599 lies within 63 to 1062, ten
// blocks from the LUN's highest block run nine past it, and the last has length zero. The valid
// entry in slot 0 must survive them.
TEST_F(MonitorTest, UnusableEntriesAreIgnoredWithATrace) {
    // The trace level is shared by the whole process, so its old state is kept and put back
    // straight after the write.
    bool const errors = csTraceAllError.IsTracing();
    csTraceAllError.SetTracing(true);
    writeMbr({{0x83, 63, 1000}, {0x83, 500, 100}, {0x83, uint32_t(kHighest), 10}, {0x83, 9000, 0}});
    csTraceAllError.SetTracing(errors);
    EXPECT_THAT(traces, HasSubstr("slot 1 num 1 LBAs 500-599 id 131 overlaps an earlier entry, ignored"));
    EXPECT_THAT(traces, HasSubstr("reaches past the LUN, ignored"));
    EXPECT_THAT(traces, HasSubstr("has no blocks, ignored"));
    EXPECT_TRUE(pm.IsPartitionPresent(0, 0));
    for (unsigned n = 1; n < 4; ++n) {
        EXPECT_FALSE(pm.IsPartitionPresent(0, n)) << n;
    }
}

// The partition at 2048 goes from number 0 to number 1 and its two watched records follow. An
// empty DST shows that it was renumbered in place and not deleted and created again with its space
// left as freed.
TEST_F(MonitorTest, InsertingBeforeAPartitionMovesItsNumberUp) {
    writeMbr({{0x83, 2048, 1000}});
    writeMbr({{0x83, 63, 1000}, {0x83, 2048, 1000}});
    EXPECT_THAT(traces, HasSubstr("partition inserted before end: slot 0 num 0 LBAs 63-1062 id 131"));
    EXPECT_EQ(watched(), (std::vector<std::vector<uint64_t>>{rec(63, 0, FltRecord::PartitionBootSectorRole),
                                                             rec(65, 0, FltRecord::VolumeHeaderRole),
                                                             rec(2048, 1, FltRecord::PartitionBootSectorRole),
                                                             rec(2050, 1, FltRecord::VolumeHeaderRole)}));
    EXPECT_EQ(dst(), std::vector<Range>{});
}

// Random block-0 writes: mutated bytes of a table, whole tables of random entries, other sectors.
// Nothing may assert or read past the sector (each lies in a heap block of exactly 512 bytes), and
// every DST range lies inside the LUN and outside every partition the model holds.
TEST_F(MonitorTest, SeededMutationsOfBlockZeroKeepTheModelSound) {
    // A fixed seed gives the same sequence on each run, so a failing round can be repeated.
    // Adding, dropping or reordering a call to random() changes all the rounds after it.
    std::mt19937 random(53);
    std::vector<uint8_t> base = mbrSector({{0x83, 63, 1000}, {0x07, 2048, 4096}, {0x0C, 8192, 100000}});
    // 0 marks an empty slot and 0xEE a protective GPT entry, so random tables also reach those
    // paths.
    uint8_t const ids[] = {0, 0x83, 0x07, 0x0C, 0xEE, 0x05, 0x12, 0xAF};
    auto randomEntry = [&] {
        // One start in three is any 32-bit number; the others range up to 63 blocks past the
        // highest block, so starts just outside the LUN turn up too.
        uint32_t const first = random() % 3 == 0 ? uint32_t(random()) : uint32_t(random() % (kHighest + 64));
        uint32_t const length = random() % 4 == 0 ? uint32_t(random()) : uint32_t(random() % 200000);
        return Entry{ids[random() % std::size(ids)], first, length};
    };
    for (int round = 0; round < 1000; ++round) {
        std::vector<uint8_t> sector = base;
        switch (random() % 3) {
            case 0:
                for (int flips = 1 + random() % 6; flips > 0; --flips) {
                    // Offsets 446 to 511 cover the four 16-byte entries and the two signature
                    // bytes, so a round may also turn the sector into something that is no MBR.
                    sector[446 + random() % 66] = uint8_t(random());
                }
                break;
            case 1:
                // Calls in a braced list run from left to right, so the four entries draw their
                // random numbers in a fixed order.
                sector = mbrSector({randomEntry(), randomEntry(), randomEntry(), randomEntry()});
                break;
            default:
                // One time in four the sector is filled with a single byte value. Otherwise the
                // base goes out unchanged, which tries a table that may be the current one or may
                // follow a different one.
                if (random() % 4 == 0) {
                    sector.assign(512, uint8_t(random()));
                }
                break;
        }
        write(0, sector);
        for (Range const& r : dst()) {
            ASSERT_GT(r.numBlocks, 0u) << round;
            // DST ranges are in adjusted LBAs, which run ahead of the host's, so the bound allows
            // 64 blocks beyond the LUN's own count.
            ASSERT_LE(r.start + r.numBlocks, kHighest + 1 + 64) << round;
        }
        ASSERT_EQ(dstOverlappingAPartition(), "") << "round " << round << "\n" << traces;
        // The model is not reset between rounds, and a sector adopted as the base lets later
        // mutations build on it, so damage can pile up.
        if (random() % 5 == 0) {
            base = sector;
        }
    }
}

// A protective entry in block 0 does not make a GPT scheme by itself. Both writes end in an early
// exit, with the map area still at its 63 blocks.
TEST_F(MonitorTest, AProtectiveOrEmptyTableOnALunWithoutSchemeChangesNothing) {
    writeMbr({{0xEE, 1, uint32_t(kHighest)}});
    EXPECT_THAT(traces, HasSubstr("no current scheme, received MPT with GPT partition, early exit"));
    writeMbr({});
    EXPECT_THAT(traces, HasSubstr("no current scheme and empty MPT, early exit"));
    EXPECT_EQ(pm.GetPartitionScheme(0), PartitionScheme_NoScheme);
    EXPECT_EQ(mapAreaBlocks(), 63u);
}

TEST_F(MonitorTest, ABootSectorWriteParsesTheBitmapRecordItCarriesAfterIt) {
    writeMbr({{0x07, 63, 100000}});
    flts.LockShared();
    flts.GetFlt(0).LockExclusive();
    // A record of one block at 75 for partition 0, put in by hand. The write of blocks 63 to 78
    // then covers the boot sector and this record together. The table list needs a shared lock
    // here, the LUN's own table an exclusive one because it changes.
    flts.GetFlt(0).Add(FltRecord(63 + 12, 1, 0, FltRecord::BitmapRecordRole));
    flts.GetFlt(0).LockRelease();
    flts.LockRelease();
    write(63, std::vector<uint8_t>(16 * 512));
    size_t const boot = traces.find("write is partition boot sector");
    // The line break in the search text tells the trace from the loop apart from the later one,
    // which goes on with "(2)".
    size_t const inLoop = traces.find("write is bitmap record of MFT\n");
    size_t const again = traces.find("write is bitmap record of MFT (2)");
    ASSERT_NE(again, std::string::npos) << traces;
    EXPECT_LT(boot, inLoop);
    EXPECT_LT(inLoop, again) << "known to the table: parsed in the loop and once more after it";
    EXPECT_THAT(traces, HasSubstr("vol header update not formatted and no format already known - ignoring"));
}

// The check is handed an internal LBA and has to turn it back before it looks up the records,
// which are kept in host LBAs. Host block 140 is staged as 141, and the trace must name 140 again.
TEST_F(MonitorTest, ThePostWriteCheckFindsTheMapsByTheHostLba) {
    writeMbr({{0x0C, 63, 100000}});
    flts.LockShared();
    flts.GetFlt(0).LockExclusive();
    // The record covers blocks 100 to 149 and the write 140 to 155, so the part to parse is 140 up
    // to, but not including, 150.
    flts.GetFlt(0).Add(FltRecord(100, 50, 0, FltRecord::PrimaryFatRole));
    flts.GetFlt(0).LockRelease();
    flts.LockRelease();
    std::vector<uint8_t> bytes(16 * 512);
    DataStore data(bytes.data(), bytes.size());
    ClientRequest request;
    request.mLun = 0;
    request.mLba = am->GetAdjustedLba(0, 140);  // as staged: the internal LBA
    request.mLength = 16;
    request.mDataStore = &data;
    bool const verbose = csTraceVrblFlow.IsTracing();
    bool const medium = csTraceVrbmFlow.IsTracing();
    csTraceVrblFlow.SetTracing(true);
    csTraceVrbmFlow.SetTracing(true);
    testing::internal::CaptureStdout();
    monitor->AllocBlockCheck(request);
    std::string const text = unstamped(testing::internal::GetCapturedStdout());
    csTraceVrblFlow.SetTracing(verbose);
    csTraceVrbmFlow.SetTracing(medium);
    EXPECT_THAT(text, HasSubstr("AllocBlockCheck lun 0 post: LBA 140 numBlocks 16 present in FLT"));
    EXPECT_THAT(text, HasSubstr("write is primary FAT"));
    EXPECT_THAT(text, HasSubstr("ParseFatUpdate lun 0 partition 0 LBAs 140-150")) << "cut to the write";
}

// With the last argument true the call clears the samples and prints nothing, even though the
// argument before it is the same as in the printing calls. The dump after it must show four
// statistics without samples.
TEST_F(MonitorTest, PerfStatsPrintTheirTitlesAndAResetClearsThem) {
    writeMbr({{0x83, 63, 1000}});
    std::ostringstream before;
    monitor->DumpPerfStats(before, true, false);
    EXPECT_THAT(before.str(),
                HasSubstr("foreground snooping path perf stats:\ntime taken to parse host write\n"));
    EXPECT_THAT(before.str(), HasSubstr("time taken to get shared lock on FLT\n"));
    std::ostringstream reset;
    monitor->DumpPerfStats(reset, true, true);
    EXPECT_EQ(reset.str(), "");
    std::ostringstream after;
    monitor->DumpPerfStats(after, true, false);
    EXPECT_EQ(count(after.str(), "(no samples)"), 4u) << after.str();
}

// The life cycle driven directly, as the GPT and Apple map parsers will drive it: the four shared
// structures held extended to one transaction.
// A partition's life through its table entry, rewritten by the host.
class LifeCycleTest : public MonitorTest {
  protected:
    // A GPT header at block 1 for a LUN whose highest block is `highest`, with 128 empty entries.
    void writeGptHeader(uint64_t highest) {
        // Only block 1 is written. The entries serve to build the header and reach the LUN later,
        // through writeGptEntry.
        std::vector<uint8_t> block(512);
        std::vector<uint8_t> entries(32 * 128);
        GptHeader const header(highest, entries.data(), entries.size());
        std::memcpy(block.data(), &header, sizeof header);
        write(1, block);
    }
    // GPT entry block 2, its first entry `entry`.
    void writeGptEntry(GptRecord const& entry) {
        // The whole block is replaced, so whatever follows the first entry in it becomes empty
        // with each call.
        std::vector<uint8_t> block(512);
        std::memcpy(block.data(), &entry, sizeof entry);
        write(2, block);
    }
    // The DST ranges from `from` on.
    std::vector<Range> dstFrom(uint64_t from) {
        // A range is judged by its start alone: one that begins below `from` and reaches past it
        // is left out whole.
        std::vector<Range> space = dst();
        std::erase_if(space, [&](Range const& r) { return r.start < from; });
        return space;
    }
};

TEST_F(LifeCycleTest, AGptPartitionPastTwoToTheThirtyTwoGrowsAndShrinksWithSixtyFourBitEnds) {
    // The pack is enlarged to 2^33 blocks and loaded again before the GPT is written, so that a
    // partition across block 2^32 fits in the LUN.
    uint64_t const highest = (uint64_t{1} << 33) - 1;
    quiet([&] { SystemDrivePackInfo.SetMaxLBA(highest); });
    ASSERT_EQ(quiet([this] { return am->LoadDiskPack(); }), StatusCode::Success);
    // With 1000 blocks the partition ends at 2^32 + 903, with 1500 at 2^32 + 1403. The tail freed
    // by shrinking starts at 2^32 + 904, which would become 904 if cut to 32 bits. GPT entries
    // name their last block, hence 999 and 1499.
    uint64_t const first = (uint64_t{1} << 32) - 96;  // aligned already
    GptRecord const small(GptRecord::CommonDataGuid, first, first + 999, nullptr);
    GptRecord const big(GptRecord::CommonDataGuid, first, first + 1499, nullptr);
    writeGptHeader(highest);
    ASSERT_EQ(pm.GetPartitionScheme(0), PartitionScheme_Gpt);
    writeGptEntry(big);
    EXPECT_EQ(watched(),
              (std::vector<std::vector<uint64_t>>{rec(first, 0, FltRecord::PartitionBootSectorRole),
                                                  rec(first + 2, 0, FltRecord::VolumeHeaderRole)}));
    writeGptEntry(small);
    EXPECT_THAT(traces, HasSubstr("partition has been shrunk"));
    EXPECT_EQ(dstFrom(first), (std::vector<Range>{{first + 1000, 500}}));
    writeGptEntry(big);
    EXPECT_THAT(traces, HasSubstr("partition has been extended"));
    EXPECT_EQ(dstFrom(first), std::vector<Range>{});
    write(2, std::vector<uint8_t>(512));  // the entry emptied
    EXPECT_EQ(dstFrom(first), (std::vector<Range>{{first, 1500}}));
    EXPECT_TRUE(watched().empty());
}

// The first map entry describes the map itself, blocks 1 to 62, and sets the scheme; the second,
// in block 2, is the partition at 63. Its type gets no watched records, but it is aligned and its
// space tracked like any other, so zeroing the entry frees 1000 blocks at 64 and ends the shift.
TEST_F(LifeCycleTest, AnAppleEntryOfAnotherTypeIsAlignedButNotWatched) {
    write(1, apmMapEntry("Apple_partition_map", 2, 1, 62));
    ASSERT_EQ(pm.GetPartitionScheme(0), PartitionScheme_Apm);
    write(2, apmMapEntry("Apple_UNIX_SVR2", 2, 63, 1000));  // a partition of type other
    EXPECT_TRUE(watched().empty());
    EXPECT_EQ(am->GetAdjustedLba(0, 63), 64u);
    write(2, std::vector<uint8_t>(512));
    EXPECT_EQ(dstFrom(64), (std::vector<Range>{{64, 1000}}));
    EXPECT_EQ(am->GetAdjustedLba(0, 63), 63u);
    EXPECT_THAT(events(), HasSubstr("CS: partition deleted: lun 0 start 0x3f len 0x3e8 "));
}
