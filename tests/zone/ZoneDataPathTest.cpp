// The zone data path on real images: what a line write puts on which region and in which order,
// the column reads and partial-line reads, the stripe locks' ranges, a round trip through every
// kind with and without a disk, the repair requests and failure counts of failed copies, and the
// metadata paths.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "journal/CacheRangeTracker.h"
#include "journal/J2Manager.h"
#include "support/Helpers.h"
#include "support/PullDisk.h"
#include "support/TraceText.h"
#include "support/ZoneDataPathFixture.h"
#include "zone/ZoneDataPath.h"
#include "zone/ZoneStripeLocks.h"

namespace {

using namespace zonedata;

// The first argument is taken by value and becomes the result; the second must be at least as
// long, since the loop runs over the first one's length.
std::vector<uint8_t> xorOf(std::vector<uint8_t> a, std::vector<uint8_t> const& b) {
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] ^= b[i];
    }
    return a;
}

std::vector<uint8_t> slice(std::vector<uint8_t> const& bytes, size_t at, size_t length) {
    return {bytes.begin() + long(at), bytes.begin() + long(at + length)};
}

class ZoneDataPath : public ZoneDataPathTest {
  protected:
    // The record is read anew on each call, so after a region has been marked unusable this gives
    // 0 and no longer the place where the data was.
    uint64_t regionOf(unsigned long zone, unsigned s) { return uint32_t(record(zone).Region[s]); }
    int slotOf(unsigned long zone, unsigned s) { return uint16_t(record(zone).LogicalDisk[s]); }

    // The writes (or reads) among the transfers, as (slot, region offset, bytes).
    static std::vector<std::tuple<int, uint64_t, uint64_t>> of(std::vector<Transfer> const& seen,
                                                               bool writes) {
        // The order of the transfers is kept, so comparing the result with a Placed list checks
        // the sequence as well as the places.
        std::vector<std::tuple<int, uint64_t, uint64_t>> out;
        for (Transfer const& t : seen) {
            if (t.write == writes) {
                out.emplace_back(t.slot, t.offset, t.bytes);
            }
        }
        return out;
    }
    std::string captured;
};

using Placed = std::vector<std::tuple<int, uint64_t, uint64_t>>;

TEST_F(ZoneDataPath, AnHStripe3LineGoesParityFirstAndItsParityIsTheXorOfItsColumns) {
    unsigned long const zone = build(Entry::HStripe3);
    std::vector<uint8_t> line = pattern(8192, 1);
    // The pause stands before the clear, so that transfers which still trickle in from earlier
    // work are dropped and do not show up among those of the write.
    delay(20);
    clearTransfers();
    ASSERT_EQ(write(zone, 0, line), StatusCode::Success);
    std::vector<Transfer> const seen = transfers(zone);
    EXPECT_EQ(of(seen, true),
              (Placed{{slotOf(zone, 24), 0, 4096}, {slotOf(zone, 0), 0, 4096}, {slotOf(zone, 12), 0, 4096}}));
    EXPECT_TRUE(of(seen, false).empty()) << "a whole line needs no fill-in";
    spill();
    EXPECT_EQ(onDisk(slotOf(zone, 24), regionOf(zone, 24), 0, 4096),
              xorOf(slice(line, 0, 4096), slice(line, 4096, 4096)));
    EXPECT_EQ(onDisk(slotOf(zone, 0), regionOf(zone, 0), 0, 4096), slice(line, 0, 4096));
    EXPECT_EQ(onDisk(slotOf(zone, 12), regionOf(zone, 12), 0, 4096), slice(line, 4096, 4096));
}

TEST_F(ZoneDataPath, APartialLineIsFilledInFromTheZoneAndItsParityFollowsTheNewChunk) {
    unsigned long const zone = build(Entry::HStripe3);
    std::vector<uint8_t> old = pattern(8192, 2);
    ASSERT_EQ(write(zone, 8192, old), StatusCode::Success);
    std::vector<uint8_t> chunk = pattern(4096, 3);
    clearTransfers();
    ASSERT_EQ(write(zone, 12288, chunk), StatusCode::Success);
    std::vector<Transfer> const seen = transfers(zone);
    EXPECT_EQ(of(seen, false), (Placed{{slotOf(zone, 0), 4096, 4096}})) << "one head fill-in, no tail";
    // Two columns and the parity: the whole line is written again, although the caller gave just
    // one column.
    EXPECT_EQ(of(seen, true).size(), 3u);
    EXPECT_EQ(onDisk(slotOf(zone, 24), regionOf(zone, 24), 4096, 4096), xorOf(slice(old, 0, 4096), chunk));

    // A write inside one line fills in both sides.
    std::vector<uint8_t> middle = pattern(1024, 4);
    clearTransfers();
    ASSERT_EQ(write(zone, 8192 + 2048, middle), StatusCode::Success);
    // The new bytes are 2048 to 3072 of the line. The head is the 2048 bytes before them; the tail
    // is the last 1024 bytes of column 0 and all 4096 of column 1, read separately because they
    // lie on different regions. With the 1024 new bytes this makes 8192.
    EXPECT_EQ(of(transfers(zone), false), (Placed{{slotOf(zone, 0), 4096, 2048},
                                                  {slotOf(zone, 0), 4096 + 3072, 1024},
                                                  {slotOf(zone, 12), 4096, 4096}}));
    std::vector<uint8_t> back(8192);
    ASSERT_EQ(read(zone, 8192, back), StatusCode::Success);
    // The two later writes are laid over the first one. They cover different bytes of the line, so
    // a fill-in that brought back stale data for either would show here.
    std::vector<uint8_t> expected = old;
    std::memcpy(expected.data() + 4096, chunk.data(), 4096);
    std::memcpy(expected.data() + 2048, middle.data(), 1024);
    EXPECT_EQ(back, expected);
}

TEST_F(ZoneDataPath, ThreeWholeHStripe4LinesAreOneWriteOfEachRegion) {
    unsigned long const zone = build(Entry::HStripe4);
    std::vector<uint8_t> lines = pattern(3 * 12288, 5);
    delay(20);
    clearTransfers();
    ASSERT_EQ(write(zone, 0, lines), StatusCode::Success);
    // An HStripe4 line has three data columns of 4096 bytes, so three lines are 36864 bytes. Each
    // column's three chunks lie next to each other on its region and go out as one transfer of
    // 12288 bytes, with the parity again first.
    EXPECT_EQ(of(transfers(zone), true), (Placed{{slotOf(zone, 24), 0, 12288},
                                                 {slotOf(zone, 0), 0, 12288},
                                                 {slotOf(zone, 8), 0, 12288},
                                                 {slotOf(zone, 16), 0, 12288}}));
}

TEST_F(ZoneDataPath, AnHStripe5LineIsMoreThanTheXORTakesAndNothingIsWritten) {
    unsigned long const wide = build(Entry::HStripe5);
    std::vector<uint8_t> line = pattern(16384, 6);
    clearTransfers();
    testing::internal::CaptureStdout();
    // Four data columns make the 16384-byte line. The parity is computed before the first
    // transfer, so when the XOR refuses, the write ends with the zone's disks untouched.
    EXPECT_EQ(write(wide, 0, line), StatusCode::WriteError);
    captured = unstamped(testing::internal::GetCapturedStdout());
    EXPECT_TRUE(transfers(wide).empty());
    EXPECT_NE(captured.find("WriteRegionData XOR failed"), std::string::npos) << captured;
}

TEST_F(ZoneDataPath, ColumnReadsAreOneRegionReadPerColumn) {
    unsigned long const four = build(Entry::HStripe4);
    std::vector<uint8_t> data(0x4000);
    clearTransfers();
    ASSERT_EQ(read(four, 0x2000, data), StatusCode::Success);
    EXPECT_EQ(of(transfers(four), false), (Placed{{slotOf(four, 0), 0x1000, 0x1000},
                                                  {slotOf(four, 8), 0x1000, 0x1000},
                                                  {slotOf(four, 16), 0, 0x2000}}));

    unsigned long const three = build(Entry::HStripe3);
    std::vector<uint8_t> chunk(4096);
    clearTransfers();
    ASSERT_EQ(read(three, 4096, chunk), StatusCode::Success);
    // Zone offset 4096 is the start of column 1, so a chunk-sized read touches slot 12 alone and
    // needs neither the other column nor the parity.
    EXPECT_EQ(of(transfers(three), false), (Placed{{slotOf(three, 12), 0, 4096}}));

    Entry entry = record(three);
    DataWindow buffer(0x1000, 0, 0x1000);
    delay(20);
    IOTracker iot(IOTracker::ReadOnly);
    clearTransfers();
    ASSERT_EQ(zm->ReadPartialLine(buffer, 0x1800, 0x1800, 0x2800, entry, 3, 2 * R, iot), StatusCode::Success);
    EXPECT_EQ(of(transfers(three), false),
              (Placed{{slotOf(three, 12), 0x800, 0x800}, {slotOf(three, 0), 0x1000, 0x800}}));
    // A range whose start equals its end is accepted as nothing to do, even at an offset that is
    // no multiple of a sector.
    ASSERT_EQ(zm->ReadPartialLine(buffer, 0, 5, 5, entry, 3, 2 * R, iot), StatusCode::Success);
}

TEST_F(ZoneDataPath, ColumnWindowsNameEachColumnsChunkAndFirstByte) {
    DataWindow piece(0x4000, 0, 0x4000);
    zonepath::ColumnWindows columns;
    zonepath::buildColumnWindows(piece, 0x2000, 3, 3 * R, columns);
    EXPECT_EQ(columns.offsets, (std::vector<uint32_t>{0x1000, 0x1000, 0}));
    // The zone offset of the first byte each column has in the piece, by column number: the values
    // do not rise in order, because the piece begins in the last column.
    EXPECT_EQ(columns.start, (std::vector<unsigned long>{0x3000, 0x4000, 0x2000}));
    EXPECT_EQ(columns.chunk, (std::vector<unsigned long>{0, 0x1000, 0x2000}));
    // Column 2 owns 0x2000 to 0x3000 and 0x5000 to 0x6000 of the zone, so its window joins two
    // chunks; the other columns have one each.
    EXPECT_EQ(columns.windows[2].GetLength(), 0x2000u);
}

TEST_F(ZoneDataPath, ReadsAndWritesStopAtTheZonesEndAndReadOnlyModeStopsWrites) {
    unsigned long const zone = build(Entry::Mirrored);
    std::vector<uint8_t> last = pattern(4096, 7);
    ASSERT_EQ(write(zone, Z - 4096, last), StatusCode::Success);
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(read(zone, Z - 4096, back), StatusCode::Success);
    EXPECT_EQ(back, last);
    std::vector<uint8_t> beyond(4096 + 512);
    clearTransfers();
    // The request begins inside the zone and runs 512 bytes past its end. It is refused as a
    // whole: the 4096 bytes that would fit are not transferred either.
    EXPECT_EQ(read(zone, Z - 4096, beyond), StatusCode::ZoneOverflow);
    EXPECT_EQ(write(zone, Z - 4096, beyond), StatusCode::ZoneOverflow);
    EXPECT_TRUE(transfers(zone).empty());
    DataWindow none;
    IOTracker iot(IOTracker::ReadOnly);
    // An empty window succeeds, also for a write that starts exactly at the zone's end, since it
    // does not reach beyond it.
    EXPECT_EQ(zm->ReadData(zone, 0, none, iot), StatusCode::Success);
    EXPECT_EQ(zm->WriteData(zone, Z, none, iot), StatusCode::Success);
    EXPECT_EQ(write(99, 0, last), StatusCode::InvalidZoneNumber);

    reloadTable(true);
    clearTransfers();
    EXPECT_EQ(write(zone, 0, last), StatusCode::ReadOnlyMode);
    EXPECT_TRUE(transfers(zone).empty());
    EXPECT_EQ(read(zone, Z - 4096, back), StatusCode::Success) << "reads do not look at the flag";
    reloadTable(false);
}

TEST_F(ZoneDataPath, StripeLocksCoverTheLinesParityOrTheVStripeRow) {
    IOTracker iot(IOTracker::ReadOnly);
    unsigned long const lines = build(Entry::HStripe3);
    struct Case {
        unsigned long offset, length, first, last;
    };
    for (Case const c : {Case{0x3000, 0x2000, 4096, 12288}, Case{2 * R - 0x1000, 0x1000, R - 4096, R}}) {
        CacheTrackerObject** stripe = nullptr;
        ASSERT_EQ(zm->stripeLocks().LockStripe(lines, c.offset, c.length, stripe, iot), StatusCode::Success);
        unsigned const p = 24 + unsigned(c.offset / (2 * R));
        EXPECT_EQ(stripe[0]->mSet, uint32_t(slotOf(lines, p)));
        // The tracked ranges are in 512-byte sectors counted from the start of the disk, so the
        // region number times R is added before dividing. The first case gives a length of 16
        // sectors, the second 8.
        EXPECT_EQ(stripe[0]->mRangeBase, (regionOf(lines, p) * R + c.first) / 512) << c.offset;
        EXPECT_EQ(stripe[0]->mLen, (c.last - c.first) / 512) << c.offset;
        // A null entry ends the list of locks. For a line zone there is a single one, on the
        // parity, and it stands for all columns of the lines.
        EXPECT_EQ(stripe[1], nullptr);
        ASSERT_EQ(zm->stripeLocks().UnlockStripe(lines, stripe, iot), StatusCode::Success);
    }

    unsigned long const rows = build(Entry::VStripe4);
    CacheTrackerObject** stripe = nullptr;
    // A VStripe4 column is 8R long, so 9R + 512 is column 1, row 1, byte 512. The row is slot 1 of
    // each group of eight: 1, 9 and 17 for data and 25 for parity, each locked for the same two
    // sectors.
    ASSERT_EQ(zm->stripeLocks().LockStripe(rows, 9 * R + 512, 1024, stripe, iot), StatusCode::Success);
    unsigned const slots[] = {1, 9, 17, 25};
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(stripe[i]->mSet, uint32_t(slotOf(rows, slots[i])));
        EXPECT_EQ(stripe[i]->mRangeBase, (regionOf(rows, slots[i]) * R + 512) / 512);
        EXPECT_EQ(stripe[i]->mLen, 2u);
    }
    ASSERT_EQ(zm->stripeLocks().UnlockStripe(rows, stripe, iot), StatusCode::Success);
    stripe = nullptr;
    // A length below one 512-byte sector cannot be expressed as a range. The call fails and leaves
    // the handle null, so there is nothing to unlock.
    EXPECT_EQ(zm->stripeLocks().LockStripe(rows, 0, 256, stripe, iot), StatusCode::CACHE_InvalidLength);
    EXPECT_EQ(stripe, nullptr);

    unsigned long const mirror = build(Entry::Mirrored);
    // A mirrored zone has no parity to guard: locking succeeds without a lock, and unlocking must
    // accept the null handle that results.
    ASSERT_EQ(zm->stripeLocks().LockStripe(mirror, 0, 4096, stripe, iot), StatusCode::Success);
    EXPECT_EQ(stripe, nullptr);
    EXPECT_EQ(zm->stripeLocks().UnlockStripe(mirror, stripe, iot), StatusCode::Success);

    // LockStripes: one handle per piece; past the end nothing is locked.
    CacheTrackerObject** handles[2] = {};
    DataWindow across(0x2000, 0, 0x2000);
    // The window crosses 2R, where the parity moves on to the next region, so it falls into two
    // pieces of 0x1000 bytes with a lock for each. Unlocking takes the same offset and window,
    // from which the pieces follow again.
    ASSERT_EQ(zm->stripeLocks().LockStripes(lines, 2 * R - 0x1000, across, handles, iot),
              StatusCode::Success);
    EXPECT_NE(handles[0], nullptr);
    EXPECT_NE(handles[1], nullptr);
    EXPECT_EQ(zm->stripeLocks().UnlockStripes(lines, 2 * R - 0x1000, across, handles, iot),
              StatusCode::Success);
    EXPECT_EQ(zm->stripeLocks().LockStripes(lines, Z - 0x1000, across, handles, iot),
              StatusCode::ZoneOverflow);
}

// Every kind keeps what was written, across a region boundary, read from its data copy and, with
// the disk of the data copy pulled, from its redundancy.
TEST_F(ZoneDataPath, EveryKindReadsBackWhatWasWrittenAlsoWithADiskPulled) {
    struct Case {
        Entry::RedundancyType kind;
        unsigned long offset;
    };
    // Each offset lies shortly before a region boundary of its kind, so the 65536 bytes run across
    // it. HStripe3 changes regions at 2R and HStripe4 at 3R; for VStripe4, 8R is also the step
    // from column 0 to column 1. DRStripe4 has to stay last, because the check for Q below takes
    // the last zone written.
    Case const cases[] = {{Entry::Mirrored, R - 8192},      {Entry::Mirrored3, R - 8192},
                          {Entry::SelfMirrored, R - 8192},  {Entry::HStripe3, 2 * R - 8192},
                          {Entry::HStripe4, 3 * R - 12288}, {Entry::VStripe3, R - 8192},
                          {Entry::VStripe4, 8 * R - 4096},  {Entry::DRStripe4, 2 * R - 16384}};
    std::vector<std::pair<unsigned long, std::vector<uint8_t>>> written;
    for (Case const& c : cases) {
        unsigned long const zone = build(c.kind);
        // The zone number seeds the pattern, so data that came from another zone of the list would
        // not compare equal.
        std::vector<uint8_t> data = pattern(65536, uint32_t(zone));
        ASSERT_EQ(write(zone, c.offset, data), StatusCode::Success) << c.kind;
        std::vector<uint8_t> back(data.size());
        ASSERT_EQ(read(zone, c.offset, back), StatusCode::Success) << c.kind;
        EXPECT_EQ(back, data) << c.kind;
        written.emplace_back(zone, data);
    }
    // The spill comes before the pull, so that writes still waiting in the journal reach the
    // images while all disks are present.
    spill();
    kovtest::pullUnderThePack(0);
    clearTransfers();
    testing::internal::CaptureStdout();
    for (size_t i = 0; i < written.size(); ++i) {
        // The entries of written and cases share their index, which holds because the first loop
        // appends one entry per case or ends the test.
        if (cases[i].kind == Entry::SelfMirrored) {
            continue;  // both copies on the one disk
        }
        std::vector<uint8_t> back(written[i].second.size());
        EXPECT_EQ(read(written[i].first, cases[i].offset, back), StatusCode::Success) << cases[i].kind;
        EXPECT_EQ(back, written[i].second) << cases[i].kind;
    }
    EXPECT_TRUE(patchesIn(testing::internal::GetCapturedStdout()).empty())
        << "a missing disk is no repair request";
    Entry const dual = record(written.back().first);
    std::vector<Transfer> const seen = transfers(written.back().first);
    // Without this the loop below would pass on an empty list and prove nothing.
    EXPECT_FALSE(seen.empty());
    for (Transfer const& t : seen) {
        // DRStripe4 keeps two groups of twelve data slots, then P in 24 to 35 and Q in 36 to 47. A
        // transfer counts as one of Q when both its disk and its region match such a slot.
        for (unsigned s = 36; s < 48; ++s) {
            EXPECT_FALSE(t.slot == uint16_t(dual.LogicalDisk[s]) && t.region == uint32_t(dual.Region[s]))
                << "a rebuild never reads Q";
        }
    }
}

TEST_F(ZoneDataPath, AnUnreadableCopyIsRepairedAndReadFromTheOtherButAMissingDiskIsNot) {
    // The number matters: an odd Mirrored zone has its data copy in the group that starts at slot
    // 24, so a fault there hits the copy that is read first.
    unsigned long const zone = build(Entry::Mirrored, 7);
    ASSERT_EQ(zone, 7u);
    std::vector<uint8_t> data = pattern(4096, 8);
    ASSERT_EQ(write(zone, 0, data), StatusCode::Success);
    auto const [first, last] = sectorsOf(zone, 24);
    unreadable(slotOf(zone, 24), first, last);
    std::vector<uint8_t> back(4096);
    delay(20);
    clearTransfers();
    testing::internal::CaptureStdout();
    ASSERT_EQ(read(zone, 0, back), StatusCode::Success);
    captured = unstamped(testing::internal::GetCapturedStdout());
    EXPECT_EQ(back, data);
    // The request names the zone, the zone offset and the number of the failed copy. That is copy
    // 0 here, although the slot is 24, because copies are counted from the data copy and not from
    // the slot.
    EXPECT_EQ(patchesIn(captured), std::vector<std::string>{"InitiateBackgroundPatch 7 0 0"});
    EXPECT_NE(captured.find("ZM: Marking region 24("), std::string::npos) << captured;
    Placed const reads = of(transfers(zone), false);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(uint32_t(record(zone).Region[24]), 0u)
        << "the odd zone's data copy, read first, is marked unusable";
    // The reads are in order, so the last one is what finally supplied the data: the copy in slot
    // 0.
    EXPECT_EQ(reads.back(), (std::tuple<int, uint64_t, uint64_t>{slotOf(zone, 0), 0, 4096}));

    // With the injected faults gone, the second half of the test depends on the missing disk
    // alone.
    for (int slot = 0; slot < 4; ++slot) {
        sataFaultClear(slot);
    }
    kovtest::pullUnderThePack(uint16_t(slotOf(zone, 24)));
    // The buffer is wiped, so that the bytes left by the first read cannot pass for the result of
    // the second.
    back.assign(4096, 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(read(zone, 0, back), StatusCode::Success);
    EXPECT_TRUE(patchesIn(testing::internal::GetCapturedStdout()).empty());
    EXPECT_EQ(back, data);
}

// Copy 1 of a zone mirrored across disks is read from its redundancy's disks alone, across a
// region boundary; the kinds whose redundancy is no whole copy on another disk read as ReadData.
TEST_F(ZoneDataPath, CopyOneOfAMirroredZoneIsReadFromTheOtherDisk) {
    struct Case {
        Entry::RedundancyType kind;
        bool fromRedundancy;
    };
    Case const cases[] = {{Entry::Mirrored, true},
                          {Entry::Mirrored, true},
                          {Entry::Mirrored3, true},
                          {Entry::SelfMirrored, false},
                          {Entry::HStripe3, false}};
    for (Case const& c : cases) {
        unsigned long const zone = build(c.kind);
        unsigned long const offset = R - 8192;
        std::vector<uint8_t> data = pattern(65536, uint32_t(zone));
        ASSERT_EQ(write(zone, offset, data), StatusCode::Success) << c.kind;
        // Reads the range from the given copy, checks the data and returns the reads it took. The
        // transfers are cleared inside, so the two calls below do not mix.
        auto readCopy = [&](unsigned copy) {
            std::vector<uint8_t> back(data.size());
            DataStore store(back.data(), back.size());
            DataWindow window(store, 0, back.size());
            IOTracker iot(IOTracker::ReadOnly);
            clearTransfers();
            EXPECT_EQ(zm->ReadDataFromCopy(zone, offset, window, copy, iot), StatusCode::Success) << c.kind;
            EXPECT_EQ(back, data) << c.kind << " copy " << copy;
            return of(transfers(zone), false);
        };
        Placed const plain = readCopy(0);
        Placed const other = readCopy(1);
        Entry const entry = record(zone);
        std::set<int> dataDisks, copyDisks;
        // The write begins 8192 bytes before R, so the two offsets lie on either side of the
        // region boundary. The sets then hold the disks of both halves, for the data copy and for
        // the first redundancy.
        for (unsigned long o : {offset, offset + 8192}) {
            unsigned s = 0;
            ASSERT_EQ(entry.CalculateDataRegion(o, s), StatusCode::Success);
            dataDisks.insert(uint16_t(entry.LogicalDisk[s]));
            ASSERT_EQ(entry.CalculatePrimaryRedundancyRegion(o, s), StatusCode::Success);
            copyDisks.insert(uint16_t(entry.LogicalDisk[s]));
        }
        ASSERT_FALSE(other.empty());
        if (!c.fromRedundancy) {
            // Not just the same data but the same transfers in the same order: for these kinds the
            // copy number changes nothing.
            EXPECT_EQ(other, plain) << c.kind;
            continue;
        }
        for (auto const& [slot, at, bytes] : plain) {
            EXPECT_TRUE(dataDisks.count(slot) == 1) << c.kind << " copy 0 read slot " << slot;
        }
        for (auto const& [slot, at, bytes] : other) {
            // Being one of the redundancy's disks is not enough. The disk must also hold none of
            // the data copy's part of the range, or the read would not be independent of the data
            // copy's disks.
            EXPECT_TRUE(copyDisks.count(slot) == 1 && dataDisks.count(slot) == 0)
                << c.kind << " copy 1 read slot " << slot;
        }
    }
}

// A piece copy 1 cannot give comes from the data copy; the failed copy is handed over for repair.
TEST_F(ZoneDataPath, AnUnreadableCopyOneFallsBackOnTheDataCopy) {
    // Zone 8 is even, so its data copy is in slot 0 and slot 24 is copy 1. The same slot is copy 0
    // in the odd zone 7 of the test with the unreadable data copy.
    unsigned long const zone = build(Entry::Mirrored, 8);
    std::vector<uint8_t> data = pattern(8192, 10);
    ASSERT_EQ(write(zone, 0, data), StatusCode::Success);
    auto const [first, last] = sectorsOf(zone, 24);
    unreadable(slotOf(zone, 24), first, last);
    std::vector<uint8_t> back(data.size());
    DataStore store(back.data(), back.size());
    DataWindow window(store, 0, back.size());
    IOTracker iot(IOTracker::ReadOnly);
    testing::internal::CaptureStdout();
    ASSERT_EQ(zm->ReadDataFromCopy(zone, 0, window, 1, iot), StatusCode::Success);
    captured = unstamped(testing::internal::GetCapturedStdout());
    EXPECT_EQ(back, data);
    EXPECT_EQ(patchesIn(captured), std::vector<std::string>{"InitiateBackgroundPatch 8 0 1"});
}

TEST_F(ZoneDataPath, WriteFailuresCountAgainstTheKindsTolerance) {
    struct Case {
        Entry::RedundancyType kind;
        std::vector<unsigned> failing;  // slots whose writes fail
        StatusCode expected;
        std::vector<unsigned> copies;  // repair requests
    };
    // A write stands as long as one copy was written: Mirrored may lose one of two, Mirrored3 two
    // of three, None nothing. Each failed copy is requested for repair even when the write as a
    // whole fails; a zone without redundancy makes no request.
    std::vector<Case> const cases = {
        {Entry::Mirrored, {0}, StatusCode::Success, {0}},
        {Entry::Mirrored, {0, 24}, StatusCode::WriteError, {0, 1}},
        {Entry::Mirrored3, {24, 48}, StatusCode::Success, {1, 2}},
        {Entry::Mirrored3, {0, 24, 48}, StatusCode::WriteError, {0, 1, 2}},
        {Entry::None, {0}, StatusCode::WriteError, {}},
    };
    for (Case const& c : cases) {
        // Even Mirrored and multiple-of-3 Mirrored3 zones keep their data copy in group 0.
        unsigned long const next = zm->Table().EntriesCreated();
        // Rounds the next number up to a multiple of 6, which is both even and divisible by 3: 13
        // becomes 18 and 12 stays 12. Slots 0, 24 and 48 are then copies 0, 1 and 2 for both
        // kinds, as the table of cases assumes.
        unsigned long const zone = build(c.kind, (next + 5) / 6 * 6);
        for (unsigned s : c.failing) {
            auto const [first, last] = sectorsOf(zone, s);
            unwritable(slotOf(zone, s), first, last);
        }
        std::vector<uint8_t> data = pattern(4096, 9);
        testing::internal::CaptureStdout();
        EXPECT_EQ(write(zone, 0, data), c.expected) << c.kind << " " << c.failing.size();
        captured = unstamped(testing::internal::GetCapturedStdout());
        std::vector<std::string> requests;
        for (unsigned copy : c.copies) {
            requests.push_back("InitiateBackgroundPatch " + std::to_string(zone) + " 0 " +
                               std::to_string(copy));
        }
        // The whole list is compared, so an extra request, a missing one or another order of the
        // copies fails as well.
        EXPECT_EQ(patchesIn(captured), requests) << c.kind;
        if (c.expected == StatusCode::WriteError && c.kind == Entry::Mirrored) {
            EXPECT_NE(captured.find("Too many write failures (2): Unrecoverable WriteError"),
                      std::string::npos)
                << captured;
        }
        // The zones of later cases share these disks, so faults left behind could fail writes that
        // the next case expects to succeed.
        for (int slot = 0; slot < 4; ++slot) {
            sataFaultClear(slot);
        }
    }
}

// A disk that answers "no disk" while the pack still counts on it missed the write as surely as one
// that failed it, and nothing else tells a restart that finds the disk back: its copy's region is
// marked unusable (the repair is the disk's departure's), and the write stands on the other copies.
TEST_F(ZoneDataPath, ACopyWhoseDiskWentFromUnderThePackIsMarkedUnusable) {
    struct Case {
        Entry::RedundancyType kind;
        unsigned slot;  // the slot of the zone whose disk is gone
        unsigned copy;
    };
    for (Case const c : {Case{Entry::Mirrored, 0, 0}, Case{Entry::Mirrored3, 24, 1}}) {
        unsigned long const next = zm->Table().EntriesCreated();
        unsigned long const zone = build(c.kind, (next + 5) / 6 * 6);
        auto const [first, last] = sectorsOf(zone, c.slot);
        // The fault is limited to the write command and to the sectors of this slot, so the other
        // copies and the rest of the disk go on working while the pack still counts the disk as
        // present.
        failWith(kSataNoDisk, slotOf(zone, c.slot), first, last, kSataCmdWriteSg);
        std::vector<uint8_t> data = pattern(4096, 13);
        testing::internal::CaptureStdout();
        EXPECT_EQ(write(zone, 0, data), StatusCode::Success) << c.kind;
        captured = unstamped(testing::internal::GetCapturedStdout());
        EXPECT_TRUE(patchesIn(captured).empty()) << c.kind;
        EXPECT_NE(captured.find("Marking a copy its disk missed, Zone=" + std::to_string(zone) +
                                " ZoneOffset=0 dataCopy=" + std::to_string(c.copy)),
                  std::string::npos)
            << captured;
        // Region number 0 is how a slot is marked unusable. It is what keeps the outdated copy
        // from being read once the disk answers again.
        EXPECT_EQ(uint32_t(record(zone).Region[c.slot]), 0u) << c.kind;
        for (int slot = 0; slot < 4; ++slot) {
            sataFaultClear(slot);
        }
        // The disk takes commands again by now, as after a restart that finds it back. For the
        // Mirrored case the marked slot is the data copy, so the read has to be served by the
        // other one.
        std::vector<uint8_t> back(data.size());
        ASSERT_EQ(read(zone, 0, back), StatusCode::Success) << c.kind;
        EXPECT_EQ(back, data) << c.kind;
    }
}

TEST_F(ZoneDataPath, ALineWithTwoLostMembersIsADoubleReadFailure) {
    unsigned long const zone = build(Entry::HStripe3);
    std::vector<uint8_t> line = pattern(8192, 10);
    ASSERT_EQ(write(zone, 0, line), StatusCode::Success);
    // Column 0 is lost first, and the read still has column 1 and the parity, which XOR back to
    // column 0. Pulling the parity's disk below leaves just column 1, too little to rebuild
    // anything.
    makeUnusable(zone, 0);
    std::vector<uint8_t> back(8192);
    testing::internal::CaptureStdout();
    ASSERT_EQ(read(zone, 0, back), StatusCode::Success) << "one lost column is rebuilt inside the read";
    EXPECT_TRUE(patchesIn(testing::internal::GetCapturedStdout()).empty())
        << "an unusable slot is no repair request";
    EXPECT_EQ(back, line);
    spill();
    kovtest::pullUnderThePack(uint16_t(slotOf(zone, 24)));
    testing::internal::CaptureStdout();
    EXPECT_NE(read(zone, 0, back), StatusCode::Success);
    captured = unstamped(testing::internal::GetCapturedStdout());
    EXPECT_NE(captured.find("Error during recovery of Original read data"), std::string::npos) << captured;
    EXPECT_NE(captured.find("ReadDataNoLock: Double read failure - unrecoverable"), std::string::npos)
        << captured;
}

TEST_F(ZoneDataPath, MetadataIsNeverReadFromALineZone) {
    unsigned long const zone = build(Entry::HStripe3);
    // The statement runs in a child process, so the fatal check does not end the whole test run.
    // Should ReadData return, the child leaves with status 0 and without the expected text, and
    // the test fails.
    EXPECT_DEATH(
        {
            ::dup2(2, 1);  // the report goes to standard output
            DataWindow window(4096, 0, 4096);
            IOTracker iot(IOTracker::ReadOnly);
            iot.setMetaData();
            (void)zm->ReadData(zone, 0, window, iot);  // fatal: it never returns
            kovtest::exitChild(0);
        },
        "!iot.isMeta\\(\\)");
}

TEST_F(ZoneDataPath, AVStripeMetadataWriteGoesThroughTheJournalWithItsParity) {
    unsigned long const zone = build(Entry::VStripe3);
    std::vector<uint8_t> data = pattern(4096, 11);
    unsigned long const offset = Z / 2 + 8192;  // column 1, row 0
    {
        DataStore store(data.data(), data.size());
        DataWindow window(store, 0, data.size());
        IOTracker iot(IOTracker::ReadWrite);
        iot.setMetaData();
        ASSERT_EQ(zm->WriteData(zone, offset, window, iot), StatusCode::Success);
        // The place is looked up while the write is still uncommitted. The expected zeros are the
        // content of a region nobody has written, so early data on the image would be seen.
        uint64_t const dataRegion = regionOf(zone, 12);
        EXPECT_EQ(onDisk(slotOf(zone, 12), dataRegion, 8192, 4096), std::vector<uint8_t>(4096))
            << "nothing reaches the disk before the journal's spill";
        // The commit has to come before the spill: it closes this tracker's part of the journal,
        // and the images are compared after both.
        ASSERT_EQ(iot.commit(), StatusCode::Success);
    }
    spill();
    EXPECT_EQ(onDisk(slotOf(zone, 12), regionOf(zone, 12), 8192, 4096), data);
    // Slot 0, the other column of row 0, was never written and counts as zeros, so the XOR of the
    // row equals the new data. The parity sits at the data's own region offset, 8192.
    EXPECT_EQ(onDisk(slotOf(zone, 24), regionOf(zone, 24), 8192, 4096), data)
        << "parity of zeros and the data";
    std::vector<uint8_t> back(4096);
    {
        DataStore store(back.data(), back.size());
        DataWindow window(store, 0, back.size());
        IOTracker iot(IOTracker::ReadOnly);
        iot.setMetaData();
        ASSERT_EQ(zm->ReadData(zone, offset, window, iot), StatusCode::Success);
    }
    EXPECT_EQ(back, data);
}

}  // namespace

namespace {

using namespace zonedata;

class ZoneDataPathHooks : public ZoneDataPathTest {};

// A VStripe write whose parity disk went from under the pack: the parity is rebuilt before the
// update, its write-back fails, the parity's region is marked as one the disk missed (no repair is
// requested: the disk's departure rebuilds the zone), and the data is still there.
TEST_F(ZoneDataPathHooks, AVStripeWriteWithoutItsParityDiskSucceedsAndReadsBack) {
    unsigned long const zone = build(Entry::VStripe3);
    Entry const entry = record(zone);
    // The disk is gone before the first write, so no valid parity can be read and the update has
    // to work from the data columns alone.
    kovtest::pullUnderThePack(uint16_t(entry.LogicalDisk[24]));
    std::vector<uint8_t> data = pattern(8192, 12);
    testing::internal::CaptureStdout();
    ASSERT_EQ(write(zone, 4096, data), StatusCode::Success);
    std::vector<uint8_t> back(8192);
    ASSERT_EQ(read(zone, 4096, back), StatusCode::Success);
    EXPECT_TRUE(patchesIn(testing::internal::GetCapturedStdout()).empty());
    // Success here rests on the data column. The parity slot must be marked, or a disk that came
    // back would offer a parity that knows nothing of this write.
    EXPECT_EQ(uint32_t(record(zone).Region[24]), 0u);
    EXPECT_EQ(back, data);
}

// While a zone is relaid out, every piece written to it is written to the scratch zone 1 too.
TEST_F(ZoneDataPathHooks, WritesToAZoneBeingRelaidOutReachTheScratchZone) {
    // The pack's load made the scratch zone 1 without regions: it gets a mirrored zone's.
    unsigned long scratch = 1;
    // The scratch record becomes a copy of a new mirrored zone's, with only the number changed.
    // Both records then name the same regions, so the zone that lent them must not be written in
    // this test.
    Entry lent = record(build(Entry::Mirrored));
    lent.ZoneNumber = scratch;
    {
        IOTracker iot(IOTracker::ReadWrite);
        {
            // UpdateZoneHeld runs with the table lock held exclusively by the caller. The inner
            // block releases the lock before the commit.
            ExtendingLockObject::ExtendingExclusiveLockInstance hold(&zm->TableLock(), iot);
            ASSERT_EQ(zm->UpdateZoneHeld(scratch, lent, iot), StatusCode::Success);
        }
        ASSERT_EQ(iot.commit(), StatusCode::Success);
    }
    unsigned long const zone = build(Entry::HStripe3);
    lm->BeginRelayout(zone);
    lm->StartRelayoutCopy(zone);
    std::vector<uint8_t> data = pattern(3 * 4096, 13);
    // The 12288 bytes start 4096 before 2R, where HStripe3 moves on to its next regions: one piece
    // of 4096 bytes and one of 8192. Both must arrive, so a copy made for the first piece alone
    // would fail the comparison.
    StatusCode const written = write(zone, 2 * R - 4096, data);  // two pieces
    // The relayout is ended before the status is checked, because a failing ASSERT returns at once
    // and would leave the zone in relayout.
    lm->EndRelayout();
    ASSERT_EQ(written, StatusCode::Success);
    std::vector<uint8_t> copy(data.size());
    ASSERT_EQ(read(scratch, 2 * R - 4096, copy), StatusCode::Success);
    EXPECT_EQ(copy, data);
}

// Zones deallocated over and over beside the region metadata cache's check. A deallocation frees
// the zone's regions, which holds the region manager's map lock until it commits, and then locks
// the zone table's cached ranges to update the record; the check reads each clean range through
// the region manager under that range's lock. Neither may wait for the other.
TEST_F(ZoneDataPath, ZonesDeallocatedBesideTheRegionCacheCheckFinish) {
    // The main thread sets stop; each task clears its own flag as its last step. Separate flags
    // let the report tell which of the two did not finish.
    std::atomic<bool> stop{false};
    std::atomic<bool> checking{true};
    std::atomic<unsigned> checks{0};
    kovtest::spawnTask("tRMDTCheck", [&] {
        while (!stop) {
            std::ostringstream out;
            (void)rmdt.internalConsistencyCheck(out, false);  // the locks are the point, not the verdict
            ++checks;
            // Gives way between two checks, so that the loop does not keep the deallocating task
            // from running.
            taskDelay(0);
        }
        checking = false;
    });
    std::atomic<bool> deallocating{true};
    std::atomic<unsigned> freed{0};
    kovtest::spawnTask("tDealloc", [&] {
        // The two lock orders have to meet by chance, so building and freeing are repeated while
        // the checker loops alongside.
        for (int round = 0; round < 40; ++round) {
            unsigned long const zone = build(Entry::Mirrored);
            IOTracker iot(IOTracker::ReadWrite);
            EXPECT_EQ(zm->DeallocateZone(zone, iot), StatusCode::Success);
            EXPECT_EQ(iot.commit(), StatusCode::Success);
            ++freed;
        }
        deallocating = false;
    });
    bool const done = kovtest::eventually([&] { return !deallocating; }, 240);
    // Set also when the wait above ran out, so the checker can end if it is not itself stuck.
    stop = true;
    bool const checkerEnded = kovtest::eventually([&] { return !checking; }, 120);
    // A plain ASSERT would return while a stuck task still refers to this function's variables.
    // The counts show how far each side came.
    kovtest::exitIfLockedUp(done && checkerEnded, "zones freed " + std::to_string(freed) + ", checks " +
                                                      std::to_string(checks) + ", checker ended " +
                                                      std::to_string(checkerEnded));
    // If the checker had not completed a single round, the deallocations would have run without
    // competition and the test would have shown nothing.
    EXPECT_GT(checks.load(), 0u);
}

}  // namespace
