// Read-ahead windows of the host-data cache on a loaded pack: the step sizes of a sequential
// stream, the frontier and the low watermark, reads served from a window, stale windows dropped,
// slots taken over least recently used first, the in-flight bound, and the counters and dump.
#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/Tasks.h"
#include "support/HostDataFixture.h"
#include "support/RunCommand.h"

using testing::HasSubstr;

namespace {

class ReadAhead : public hostdata::HostDataTest {
  protected:
    // The read dispatcher's step after a read of 8 sectors at lba: the sectors read ahead.
    unsigned long after(uint64_t lba, unsigned long lun = 0, unsigned long length = 8) {
        IOTracker iot(IOTracker::ReadOnly);
        unsigned long const amount = cache->ReadAheadRange(lun, lba, length, iot);
        EXPECT_EQ(iot.commit(), StatusCode::Success);
        return amount;
    }
    std::string dump() {
        std::ostringstream out;
        cache->Dump(out, false);
        return out.str();
    }
};

TEST_F(ReadAhead, ASequentialStreamReadsAheadInDoublingStepsUpToTheWatermark) {
    std::vector<unsigned long> amounts;
    for (uint64_t lba = 64; lba < 64 + 8 * 12; lba += 8) {
        amounts.push_back(after(lba));
    }
    EXPECT_THAT(amounts, testing::ElementsAre(0, 128, 256, 512, 1024, 1536, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(cache->mNewStreams, 1u);
    EXPECT_EQ(cache->mReadJumps, 1u) << "the second read ends past the first one's frontier";
    EXPECT_EQ(cache->GetReadaheadCount(), 0u);
    std::string const text = dump();
    EXPECT_THAT(text, HasSubstr("HOST LBA RANGE TRACKER'S STATE"));
    EXPECT_THAT(text, HasSubstr("Number of readahead slots 5 Readahead threshold 2 Min readahead sectors 128 "
                                "Max readahead sectors 1536 Readahead low watermark 2048 sectors"));
    EXPECT_THAT(text, HasSubstr("New Windows Started Total 2\nDue to new streams 1\nDue to read jumps 1\n"));
    EXPECT_THAT(text,
                HasSubstr("Slot 0 lun 0 Range 152-160 lookup to 3536 Number of accesses 12 Multiplier 16"));
}

TEST_F(ReadAhead, ReadsInsideAWindowTakeItsDataAndWritesDropIt) {
    std::vector<uint8_t> const data = pattern(256 * 512, 14);
    ASSERT_EQ(write(0, 0, data), StatusCode::Success);
    ASSERT_EQ(after(0), 0u);
    ASSERT_EQ(after(8), 128u);  // [16, 144)
    clearReads();
    DataWindow out;
    ASSERT_EQ(cache->CheckReadAheadRange(out, 0, 24, 8), StatusCode::Success);
    ASSERT_EQ(out.GetLength(), 4096u);
    std::vector<uint8_t> got(4096);
    DataBuffer flat{4096, got.data()};
    EXPECT_EQ(out.Read(flat), StatusCode::Success);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 24 * 512));
    EXPECT_EQ(reads(), 0u) << "no zone read";
    DataWindow partly;
    EXPECT_EQ(cache->CheckReadAheadRange(partly, 0, 140, 8), StatusCode::Success);
    EXPECT_EQ(partly.GetLength(), 0u) << "a read partly past the window gets nothing";
    EXPECT_EQ(cache->CheckReadAheadRange(partly, 1, 40, 8), StatusCode::Success);
    EXPECT_EQ(partly.GetLength(), 0u) << "another LUN's read";
    EXPECT_EQ(cache->CheckAndInvalidateReadAheadWindow(0, 100, 1), StatusCode::Success);
    EXPECT_EQ(cache->mWriteInvalidates, 1u);
    EXPECT_EQ(cache->CheckReadAheadRange(partly, 0, 40, 8), StatusCode::Success);
    EXPECT_EQ(partly.GetLength(), 0u) << "the window is gone";
    std::ostringstream out2;
    cache->ClearReadAheadWindowStats(out2);
    EXPECT_THAT(out2.str(),
                HasSubstr("HOST READ AHEAD WINDOW STATS: Before Clear\n\nNew Windows Started Total 3\n"));
    EXPECT_EQ(cache->mWriteInvalidates + cache->mNewStreams + cache->mReadJumps, 0u);
}

TEST_F(ReadAhead, AFailedWorkUnitLeavesNoDataInTheWindowOrTheCache) {
    std::vector<uint8_t> const data = pattern(256 * 512, 15);
    ASSERT_EQ(write(0, 0, data), StatusCode::Success);
    after(0);
    SataFault fault;
    fault.status = kSataMediaError;
    fault.remaining = 1;
    fault.commands = {kSataCmdReadSg};
    for (int slot = 0; slot < 4; ++slot) {
        ASSERT_TRUE(sataFaultInject(slot, fault));
    }
    after(8);  // [16, 144): its read fails on every copy
    for (int slot = 0; slot < 4; ++slot) {
        sataFaultClear(slot);
    }
    DataWindow out;
    EXPECT_EQ(cache->CheckReadAheadRange(out, 0, 24, 8), StatusCode::Success);
    EXPECT_EQ(out.GetLength(), 0u);
    EXPECT_EQ(read(0, 16, 128), std::vector<uint8_t>(data.begin() + 16 * 512, data.begin() + 144 * 512))
        << "read again from the disks";
}

// A read-ahead reads a mirrored zone's copy by the stretch of the zone it starts in: the read-aheads
// of one 4 MiB stretch all read one disk, and those of the next stretch the other disk.
TEST_F(ReadAhead, ReadAheadsReadOneCopyPerStretchOfTheZoneAndTheOtherCopyForTheNext) {
    constexpr uint64_t kStretchBytes = 4 << 20;
    constexpr uint32_t kClusterBytes = 4096;
    ASSERT_EQ(write(0, 0, pattern(64 * 512, 16)), StatusCode::Success);  // a mirrored zone for the data
    CATEntry const first = entries(0, 0, 1)[0];
    // 3 MiB of the LUN mapped onto the zone's clusters around its first stretch boundary.
    ClusterManager* const clusters = ClusterManager::GetInstance();
    uint32_t const boundary = uint32_t((kStretchBytes - clusters->LocateCluster(0)) / kClusterBytes);
    constexpr uint32_t kClusters = 768;
    constexpr uint64_t kBase = 1 << 20;
    uint32_t const from = boundary - kClusters / 2;
    for (uint32_t i = 0; i < kClusters; i += 256) {
        std::vector<CATEntry> run;
        for (uint32_t c = i; c < i + 256; ++c) {
            run.push_back(entryOf(first.GetZoneNumber(), from + c));
        }
        setEntries(0, kBase + i * 8, run);
    }
    ASSERT_EQ(clusters->LocateCluster(from + kClusters / 2) % kStretchBytes, 0u);
    // One stream read ahead over it, its reader kept just inside the low watermark.
    std::map<uint64_t, std::set<int>> disksOfStretch;
    uint64_t lba = kBase;
    after(lba);
    for (;;) {
        uint64_t const frontier = cache->mSlots[0]->lookupTo;
        if (frontier + HostLbaTracker::kMaxReadAhead > kBase + kClusters * 8) {
            break;
        }
        lba = std::max(lba + 8, frontier - HostLbaTracker::kReadAheadLowWatermark);
        clearReads();
        unsigned long const amount = after(lba);
        ASSERT_NE(amount, 0u) << "at " << lba;
        uint64_t const start = cache->mSlots[0]->lookupTo - amount;
        uint64_t const stretch = clusters->LocateCluster(from + (start - kBase) / 8) / kStretchBytes;
        for (int slot = 0; slot < 4; ++slot) {
            if (sataCounters(slot).byCommand[kSataCmdReadSg] != 0) {
                disksOfStretch[stretch].insert(slot);
            }
        }
    }
    ASSERT_EQ(disksOfStretch.size(), 2u);
    std::set<int> const& before = disksOfStretch.begin()->second;
    std::set<int> const& after = disksOfStretch.rbegin()->second;
    ASSERT_EQ(before.size(), 1u) << "the first stretch's read-aheads read one disk";
    ASSERT_EQ(after.size(), 1u) << "the next stretch's read-aheads read one disk";
    EXPECT_NE(*before.begin(), *after.begin()) << "the next stretch reads the other copy";
}

TEST_F(ReadAhead, ASixthStreamTakesTheLeastRecentlyUsedSlot) {
    for (unsigned long lun = 0; lun < 5; ++lun) {
        after(64, lun);
    }
    ASSERT_EQ(cache->mSlots[4]->lun, 0u);
    after(64, 5);
    EXPECT_EQ(cache->mNewStreams, 6u);
    EXPECT_EQ(cache->mSlots[0]->lun, 5u);
    for (unsigned i = 0; i < 5; ++i) {
        EXPECT_NE(cache->mSlots[i]->lun, 0u) << "the oldest stream lost its slot";
    }
}

// Five streams' read-aheads, each in a task of its own, held in their disk reads: a further read
// of a stream starts none until they have finished.
TEST_F(ReadAhead, NoneStartsWithFiveInFlight) {
    constexpr uint64_t kApart = 4096;  // sectors between the streams
    for (uint64_t stream = 0; stream < 5; ++stream) {
        ASSERT_EQ(write(0, stream * kApart, pattern(512 * 512, uint8_t(20 + stream))), StatusCode::Success);
        after(stream * kApart);  // one access each: the next one reads ahead
    }
    SataFault slow;
    slow.delayMs = 10000;  // virtual: half a second at the fixture's time scale
    slow.commands = {kSataCmdReadSg};
    for (int slot = 0; slot < 4; ++slot) {
        ASSERT_TRUE(sataFaultInject(slot, slow));
    }
    std::vector<std::thread> streams;
    std::vector<unsigned long> amounts(5);
    for (uint64_t stream = 0; stream < 5; ++stream) {
        streams.emplace_back([&, stream] { amounts[stream] = after(stream * kApart + 8); });
    }
    bool const fiveInFlight = kovtest::eventually([&] { return cache->GetReadaheadCount() == 5; }, 30);
    unsigned long const further = after(16);
    for (int slot = 0; slot < 4; ++slot) {
        sataFaultClear(slot);
    }
    for (std::thread& t : streams) {
        t.join();
    }
    ASSERT_TRUE(fiveInFlight);
    EXPECT_EQ(further, 0u);
    EXPECT_THAT(amounts, testing::Each(128u));
    EXPECT_EQ(cache->GetReadaheadCount(), 0u);
    EXPECT_NE(after(24), 0u) << "read-ahead starts again once they have finished";
}

TEST_F(ReadAhead, TheConsoleCommandClearsTheCountersOnlyWhenAskedExactly) {
    after(64);
    auto const [usage, help] = kovtest::runCommand("readaheadwindow clear");
    EXPECT_EQ(usage, -1);
    EXPECT_EQ(help,
              "Usage:\nreadaheadwindow clearstats\nUse 'clearstats' to clear the count of why new read ahead "
              "windows were created");
    EXPECT_EQ(cache->mNewStreams, 1u);
    auto const [cleared, text] = kovtest::runCommand("readaheadwindow clearstats");
    EXPECT_EQ(cleared, 0);
    EXPECT_THAT(text, HasSubstr("Due to new streams 1\n"));
    EXPECT_EQ(cache->mNewStreams, 0u);
}

}  // namespace
