// The journal under a real range cache: a changed range passes to the next transaction only once
// its commit is in both copies of the image; invalidating a committed range that is not on its
// disk yet has the journal spill it first; a spill lets the pool evict what it wrote.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "journal/J2Image.h"
#include "platform/Tasks.h"
#include "support/Helpers.h"
#include "tests/journal/RangeCacheFixture.h"

namespace {

using namespace rangecache;

class JournalledRangeTest : public RangeCacheTest {
  protected:
    // What a change writes into an element: its number plus this.
    static constexpr uint64_t kChanged = 0x10000;

    // Looks up [lba, lba + count) of set 0 for t, writes the changed numbers into it and writes it
    // back to the journal's open set; the view ends, and the range stays t's until its commit.
    void change(IOTracker& t, uint64_t lba, uint32_t count) {
        CacheTrackerObject* cto = nullptr;
        ASSERT_EQ(mCache.LockAndLookupRange(0, lba, count, cto, t, 0), StatusCode::Success);
        TestCache::stamp(cto->mWindow, lba + kChanged);
        ASSERT_EQ(mCache.WriteRange(*cto, t), StatusCode::Success);
        mCache.UnlockRange(*cto);
    }

    // The element numbers of sectors as they lie in memory or on a disk.
    static std::vector<uint64_t> numbers(unsigned char const* sectors, unsigned long count) {
        std::vector<uint64_t> out(count);
        for (unsigned long k = 0; k < count; ++k) {
            std::memcpy(&out[k], sectors + k * 512, sizeof out[k]);
        }
        return out;
    }

    // Whether journalette 0 holds, in the DRAM and in the PSRAM copy, the committed set `id` with its
    // one record of the changed [lba, lba + count) and that record's data.
    bool committedInBoth(uint32_t id, uint64_t lba, uint32_t count) const {
        for (unsigned char const* copy :
             {j2->journaletteStart(0).journalette, j2->psramOf(j2->journaletteStart(0).journalette)}) {
            auto const* head = reinterpret_cast<AtomicSet const*>(copy);
            if (head->marker != kJ2CommitMarker || head->setID != id || head->numTran != 1 ||
                head->tran[0].lba != lba || head->tran[0].numSecs != count ||
                numbers(copy + size_t(head->tran[0].payloadOffset) * 512, count) !=
                    sequence(lba + kChanged, lba + count + kChanged)) {
                return false;
            }
        }
        return true;
    }
};

// Both ways of taking a range wait for the transaction that changed it, and get it only once the
// commit has put the set, records and data, into both copies of the image.
TEST_F(JournalledRangeTest, AWaiterGetsAChangedRangeOnlyOnceItsCommitIsInBothCopies) {
    for (bool const lookup : {false, true}) {
        SCOPED_TRACE(lookup ? "LockAndLookupRange" : "LockRange");
        IOTracker first(IOTracker::ReadWrite);
        change(first, 0x8, 0x8);
        uint32_t const id = first.getID();
        std::atomic<bool> got{false};
        bool inBoth = false;  // set by the waiter before got
        std::vector<uint64_t> seen;
        TASK_ID const waiter = kovtest::spawnTask("tWaiter", [&] {
            IOTracker second(IOTracker::ReadWrite);
            CacheTrackerObject* view = nullptr;
            StatusCode const status = lookup ? mCache.LockAndLookupRange(0, 0x4, 0x8, view, second, 0)
                                             : mCache.LockRange(0, 0x4, 0x8, view, second, 0);
            EXPECT_EQ(status, StatusCode::Success);
            inBoth = committedInBoth(id, 0x8, 0x8);
            if (lookup) {
                seen = stamps(*view);
            }
            mCache.UnlockRange(*view);
            got = true;
        });
        ASSERT_TRUE(kovtest::eventually([&] { return taskIsPended(waiter) == TRUE; }));
        EXPECT_FALSE(got.load()) << "the range is the first transaction's until it commits";
        EXPECT_EQ(first.commit(), StatusCode::Success);
        ASSERT_TRUE(kovtest::eventually([&] { return got.load(); }));
        EXPECT_TRUE(inBoth) << "the set was in both copies when the range passed on";
        if (lookup) {
            std::vector<uint64_t> expected = sequence(0x4, 0x8);
            for (uint64_t n : sequence(0x8 + kChanged, 0xC + kChanged)) {
                expected.push_back(n);
            }
            EXPECT_EQ(seen, expected) << "the gap read, the changed part as committed";
        }
        j2->forceFlush(false);  // the journalette empty again for the next round
    }
}

// The journal holds the only copy of a committed change until it spills: invalidating the range
// has it spilled first, and a read afterwards finds the change on the disk.
TEST_F(JournalledRangeTest, InvalidatingACommittedRangeSpillsItAndTheNextReadFindsItOnTheDisk) {
    mCache.mReadsDisks = true;
    IOTracker writer(IOTracker::ReadWrite);
    change(writer, 0x20, 0x8);
    ASSERT_EQ(writer.commit(), StatusCode::Success);
    EXPECT_FALSE(j2->journalsClean());
    EXPECT_TRUE(rangeAt(0x20)->IsPinned());
    EXPECT_EQ(numbers(disk(0, 0x20, 0x8).data(), 0x8), std::vector<uint64_t>(0x8, 0)) << "on no disk yet";

    IOTracker invalidator(IOTracker::ReadWrite);
    ASSERT_EQ(mCache.InvalidateRange(0, 0x20, 0x8, invalidator), StatusCode::Success);
    EXPECT_TRUE(j2->journalsClean()) << "the journal spilled first";
    EXPECT_EQ(ranges(), Spans{});
    EXPECT_EQ(numbers(disk(0, 0x20, 0x8).data(), 0x8), sequence(0x20 + kChanged, 0x28 + kChanged));

    mCache.clearReads();
    IOTracker reader(IOTracker::ReadOnly);
    CacheTrackerObject* view = nullptr;
    ASSERT_EQ(mCache.LockAndLookupRange(0, 0x20, 0x8, view, reader, 0), StatusCode::Success);
    EXPECT_EQ(mCache.reads(), (Spans{{0x20, 0x28}})) << "read from the disk";
    EXPECT_EQ(stamps(*view), sequence(0x20 + kChanged, 0x28 + kChanged));
    mCache.UnlockRange(*view);
}

// Committed ranges are pinned until the spill; after it the pool's eviction may take them when it
// runs dry, and leaves the ranges committed since, which are still pinned.
TEST_F(JournalledRangeTest, AfterASpillThePoolEvictsTheSpilledRangesAndLeavesThePinnedOnes) {
    IOTracker spilled(IOTracker::ReadWrite);
    change(spilled, 0x0, 0x8);
    change(spilled, 0x8, 0x8);
    ASSERT_EQ(spilled.commit(), StatusCode::Success);
    MemoryPool::LRU& lru = MemoryPool::LRU::Of(*mCache.mMemPool);
    EXPECT_EQ(lru.FreeLeastRecentlyUsed(0x8, false), StatusCode::MP_NoFreeEntriesOnLRU) << "all pinned";
    EXPECT_EQ(ranges(), (Spans{{0x0, 0x8}, {0x8, 0x10}}));

    j2->forceFlush(false);
    IOTracker pinned(IOTracker::ReadWrite);
    change(pinned, 0x10, 0x8);
    ASSERT_EQ(pinned.commit(), StatusCode::Success);
    EXPECT_FALSE(rangeAt(0x0)->IsPinned());
    EXPECT_TRUE(rangeAt(0x10)->IsPinned());

    // Every free block taken: the next request evicts.
    DataStore* const hog = mCache.mMemPool->GetBlocks(mCache.mMemPool->mAvailableEntries);
    DataStore* const more = mCache.mMemPool->GetBlocks(0x10);
    EXPECT_EQ(ranges(), (Spans{{0x10, 0x18}})) << "the spilled ranges went";
    ASSERT_NE(storeAt(0x10), nullptr);
    EXPECT_EQ(lru.mList.size(), 1u);
    hog->DecRef();
    more->DecRef();

    j2->forceFlush(false);
    EXPECT_EQ(numbers(disk(0, 0x0, 0x18).data(), 0x18), sequence(kChanged, 0x18 + kChanged));
}

}  // namespace
