// The disk-sector metadata cache on a loaded journal over four real disk images: reads through it
// come from the disk once and then from the cache; writes through it are journalled in the
// caller's transaction and reach the disk only with the spill; its range check and its failed
// reads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "disk/DiskManager.h"
#include "journal/DiskLBAMetaDataTracker.h"
#include "journal/IOTracker.h"
#include "journal/J2Manager.h"
#include "platform/SataDriver.h"
#include "platform/Tasks.h"
#include "support/Helpers.h"
#include "tests/journal/JournalFixture.h"
#include "util/MemoryPool.h"

namespace {

constexpr uint64_t kDiskSectors = (64ull << 20) / 512;

class DiskSectorCacheTest : public JournalTest {
  protected:
    static uint64_t reads(int slot) { return sataCounters(slot).byCommand[kSataCmdReadSg]; }
    static uint64_t writes(int slot) { return sataCounters(slot).byCommand[kSataCmdWriteSg]; }

    // The ranges of the slot's set that hold data.
    size_t cachedRanges(uint32_t slot) {
        size_t n = 0;
        dlbat.mLock.LockExclusive();
        for (CacheRangeTracker::CacheRangeObject& cro : *dlbat.FindSet(slot)) {
            n += cro.mStore != nullptr ? 1 : 0;
        }
        dlbat.mLock.LockRelease();
        return n;
    }

    DiskLBAMetaDataTracker dlbat;
};

// A write through the cache is the transaction's: the image is not written, a second transaction
// waits for the commit and then reads the new sectors from the cache, and only the spill puts them
// on the disk.
TEST_F(DiskSectorCacheTest, AWriteThroughIsJournalledAndReachesTheDiskOnlyWithTheSpill) {
    std::vector<uint8_t> const zeros(2 * 512, 0);
    std::vector<uint8_t> data = pattern(1, 2);
    sataCountersClear(1);
    IOTracker writer(IOTracker::ReadWrite);
    ASSERT_EQ(dlbat.WriteThroughCache(data.data(), 2, 1, 0x100, false, writer), StatusCode::Success);
    EXPECT_EQ(reads(1), 1u) << "the sectors were read before they changed";
    EXPECT_TRUE(j2->hasOpenSet(writer.getID()));
    EXPECT_EQ(writes(1), 0u);
    EXPECT_EQ(disk(1, 0x100, 2), zeros);

    std::atomic<bool> done{false};
    std::vector<uint8_t> seen(2 * 512);
    TASK_ID const reader = kovtest::spawnTask("tReader", [&] {
        IOTracker t(IOTracker::ReadOnly);
        EXPECT_EQ(dlbat.ReadThroughCache(seen.data(), 2, 1, 0x100, t), StatusCode::Success);
        done = true;
    });
    ASSERT_TRUE(kovtest::eventually([&] { return taskIsPended(reader) == TRUE; }));
    EXPECT_FALSE(done.load()) << "the range is the writer's until it commits";
    ASSERT_EQ(writer.commit(), StatusCode::Success);
    ASSERT_TRUE(kovtest::eventually([&] { return done.load(); }));
    EXPECT_EQ(seen, data);
    EXPECT_EQ(reads(1), 1u) << "the reader was served from the cache";
    EXPECT_EQ(disk(1, 0x100, 2), zeros) << "committed, not spilled";

    j2->forceFlush(false);
    EXPECT_EQ(disk(1, 0x100, 2), data);
}

// Without the no-read flag the sectors are read before the copy; with it, never.
TEST_F(DiskSectorCacheTest, TheNoReadFlagSkipsTheDiskRead) {
    for (bool const noRead : {false, true}) {
        SCOPED_TRACE(noRead ? "no read" : "read");
        sataCountersClear(2);
        std::vector<uint8_t> data = pattern(2, 4);
        IOTracker t(IOTracker::ReadWrite);
        ASSERT_EQ(dlbat.WriteThroughCache(data.data(), 4, 2, noRead ? 0x400 : 0x500, noRead, t),
                  StatusCode::Success);
        EXPECT_EQ(reads(2), noRead ? 0u : 1u);
        ASSERT_EQ(t.commit(), StatusCode::Success);
    }
}

TEST_F(DiskSectorCacheTest, AFailedReadAnswersTheDisksStatusAndCachesNothing) {
    SataFault unreadable;
    unreadable.status = kSataMediaError;
    unreadable.hasRange = true;
    unreadable.firstLba = unreadable.lastLba = 0x202;
    unreadable.commands = {kSataCmdReadSg};
    ASSERT_TRUE(sataFaultInject(0, unreadable));
    std::vector<uint8_t> buffer(8 * 512, 0xEE);
    IOTracker t(IOTracker::ReadOnly);
    StatusCode const status = dlbat.ReadThroughCache(buffer.data(), 8, 0, 0x200, t);
    EXPECT_NE(status, StatusCode::Success);
    EXPECT_EQ(buffer, std::vector<uint8_t>(8 * 512, 0xEE)) << "nothing copied";
    EXPECT_EQ(cachedRanges(0), 0u);
    EXPECT_EQ(dlbat.mMemPool->mAvailableEntries, DiskLBAMetaDataTracker::kPoolBlocks)
        << "the blocks went back";

    sataFaultClear(0);
    EXPECT_EQ(dlbat.ReadThroughCache(buffer.data(), 8, 0, 0x200, t), StatusCode::Success);
    EXPECT_EQ(buffer, disk(0, 0x200, 8));
    EXPECT_EQ(cachedRanges(0), 1u);
}

// Slots outside 0-3 and ranges past the end of a disk are refused before anything is locked or
// read; the last sector of a disk is not.
TEST_F(DiskSectorCacheTest, TheRangeCheckRefusesOtherSlotsAndRangesPastTheDisksEnd) {
    struct Case {
        unsigned short slot;
        unsigned long long lba;
        unsigned long count;
        StatusCode status;
    } const cases[] = {
        {4, 0, 1, StatusCode::CACHE_InvalidSet},
        {7, 0, 1, StatusCode::CACHE_InvalidSet},
        {0, kDiskSectors, 1, StatusCode::CACHE_InvalidRange},
        {0, kDiskSectors - 1, 2, StatusCode::CACHE_InvalidRange},
        {0, ~0ull, 1, StatusCode::CACHE_InvalidRange},
        {0, 0, 0, StatusCode::CACHE_InvalidLength},
        {3, kDiskSectors - 1, 1, StatusCode::Success},
    };
    std::vector<uint8_t> buffer(2 * 512);
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "slot " << c.slot << " lba " << c.lba << " count " << c.count);
        IOTracker t(IOTracker::ReadWrite);
        EXPECT_EQ(dlbat.ReadThroughCache(buffer.data(), c.count, c.slot, c.lba, t), c.status);
        EXPECT_EQ(dlbat.WriteThroughCache(buffer.data(), c.count, c.slot, c.lba, true, t), c.status);
        EXPECT_EQ(t.commit(),
                  c.status == StatusCode::Success ? StatusCode::Success : StatusCode::UnknownTransaction);
    }
}

}  // namespace
