/*
 * Checks how ranges leave a small cache so that their blocks return to its pool, both when the LRU
 * list is asked directly and when an allocation falls short. The cache, its pool and the LRU list
 * are one shared state: a new range takes blocks from the pool and enters set 0 and the list, and
 * an eviction must undo all of this. The tests therefore compare the list, the set and the free
 * block count after a call. A store goes back to the pool only with its last reference, so a test
 * that takes one directly has to drop it before TearDown.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <cstdint>
#include <vector>

#include "journal/CacheRangeTracker.h"
#include "journal/MemoryPoolLRU.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "support/Helpers.h"
#include "util/DataWindow.h"
#include "util/MemoryPool.h"

namespace {

using Range = CacheRangeTracker::CacheRangeObject;
using Starts = std::vector<uint64_t>;

// One cache whose ranges take their data from its 8-block pool.
class LRUTest : public ::testing::Test {
  protected:
    // A range of set 0 at `start` over `blocks` new pool blocks, on the LRU list; idle.
    Range* addRange(uint64_t start, unsigned long blocks) {
        // GetBlocks hands over a reference. The range keeps one of its own, so dropping this one
        // at the end leaves the range as the sole owner and its store idle, which is what makes it
        // evictable.
        DataStore* const store = pool.GetBlocks(blocks);
        cache.mLock.LockExclusive();
        Range* const range = cache.MakeCRO(0, start, static_cast<uint32_t>(blocks), store, 0);
        cache.mLock.LockRelease();
        store->DecRef();
        return range;
    }

    // The LRU list from least to most recently used, by range start.
    Starts lruOrder() {
        Starts starts;
        for (auto& node : lru.mList) {
            starts.push_back(node.mCRO->mRangeBase);
        }
        return starts;
    }

    // Reads the set rather than the LRU list, in order of range start, so a range that left only
    // one of the two shows up as a difference from lruOrder.
    Starts cached() {
        LockObject::ExclusiveLockInstance hold(&cache.mLock);
        Starts starts;
        for (Range& range : *cache.FindSet(0)) {
            starts.push_back(range.mRangeBase);
        }
        return starts;
    }

    // Free blocks and blocks under cached ranges must add up to the whole pool. A store reference
    // that a test forgot, or a block lost by an eviction, makes the sum too small.
    void TearDown() override { EXPECT_EQ(pool.mAvailableEntries + blocksCached(), pool.mNumEntries); }

    // Counts whole stores, not range lengths, because a trimmed range still pins all its blocks.
    // The sum holds only while no two ranges share a store.
    unsigned long blocksCached() {
        LockObject::ExclusiveLockInstance hold(&cache.mLock);
        unsigned long blocks = 0;
        for (Range& range : *cache.FindSet(0)) {
            blocks += range.mStore->mStore.size();
        }
        return blocks;
    }

    // The cache must stay declared before the two references, since members are initialized in
    // declaration order and both are derived from it.
    CacheRangeTracker cache{"lTestLock", 8, 512};
    MemoryPool& pool = *cache.mMemPool;
    MemoryPool::LRU& lru = MemoryPool::LRU::Of(pool);
};

TEST_F(LRUTest, AnEmptyListAnswersWithoutTakingTheCacheLock) {
    cache.mLock.LockExclusive();
    std::atomic<bool> done{false};
    StatusCode answer;
    kovtest::spawnTask("tLruEmpty", [&] {
        answer = lru.FreeLeastRecentlyUsed(1, false);
        done = true;
    });
    // The result is taken while the lock is still held, so a call that waits for the lock reads as
    // false here. Releasing the lock afterwards lets such a call finish.
    bool const returned = kovtest::eventually([&] { return done.load(); }, 10);
    cache.mLock.LockRelease();
    kovtest::eventually([&] { return done.load(); });  // the task must not outlive the test
    EXPECT_TRUE(returned);
    EXPECT_EQ(answer, StatusCode(StatusCode::MP_NoFreeEntriesOnLRU));
}

TEST_F(LRUTest, TheFirstIdleRangeGoesAndBusyOnesMoveToTheEnd) {
    Range* r1 = addRange(100, 1);
    addRange(200, 1);
    addRange(300, 1);
    DataWindow client(*r1->mStore, 0, 512);  // R1's data is in a client's hands
    EXPECT_EQ(pool.mAvailableEntries, 5u);

    // The scan meets 100 first, finds its store in use and moves it to the end, giving 200, 300,
    // 100. It then evicts 200, which satisfies the request for one block, and 300 is not looked
    // at.
    EXPECT_EQ(lru.FreeLeastRecentlyUsed(1, false), StatusCode(StatusCode::Success));
    EXPECT_EQ(lruOrder(), (Starts{300, 100}));
    EXPECT_EQ(cached(), (Starts{100, 300}));
    EXPECT_EQ(pool.mAvailableEntries, 6u);  // R2's block is back
}

TEST_F(LRUTest, WithEveryRangeInUseTheListRotatesByOne) {
    std::vector<DataWindow> clients;
    clients.reserve(3);
    for (uint64_t start : {100, 200, 300}) {
        clients.emplace_back(*addRange(start, 1)->mStore, 0, 512);
    }
    EXPECT_EQ(lru.FreeLeastRecentlyUsed(1, false), StatusCode(StatusCode::MP_NoFreeEntriesOnLRU));
    // Three moves would bring the list back to 100, 200, 300, so this order tells a single step
    // from one full pass over the busy ranges.
    EXPECT_EQ(lruOrder(), (Starts{200, 300, 100}));
    EXPECT_EQ(cached(), (Starts{100, 200, 300}));
    EXPECT_EQ(pool.mAvailableEntries, 5u);
}

TEST_F(LRUTest, DirtyLockedAndBypassedRangesStay) {
    Range* dirty = addRange(100, 1);
    dirty->mDirtyCount = 1;
    EXPECT_EQ(lru.FreeLeastRecentlyUsed(1, false), StatusCode(StatusCode::MP_NoFreeEntriesOnLRU));
    // The same dirty range goes once the second argument is true: that argument admits dirty
    // ranges, and the cases below show that it overrides neither a held range lock nor the bypass.
    EXPECT_EQ(lru.FreeLeastRecentlyUsed(1, true), StatusCode(StatusCode::Success));
    EXPECT_EQ(cached(), Starts{});

    Range* locked = addRange(200, 1);
    (void)locked->mLock.LockExclusive();
    EXPECT_EQ(lru.FreeLeastRecentlyUsed(1, true), StatusCode(StatusCode::MP_NoFreeEntriesOnLRU));
    locked->mLock.LockRelease();

    // The range is unlocked and idle again, so the bypass alone accounts for the refusal. The flag
    // is static and thus shared by all locks, so it is reset before cached() takes one.
    LockObjectBase::bypass = true;
    StatusCode const bypassed = lru.FreeLeastRecentlyUsed(1, true);
    LockObjectBase::bypass = false;
    EXPECT_EQ(bypassed, StatusCode(StatusCode::MP_NoFreeEntriesOnLRU));
    EXPECT_EQ(cached(), Starts{200});
}

TEST_F(LRUTest, ReleasedCountsWholeStoresInElements) {
    addRange(100, 2);
    addRange(200, 2);
    addRange(300, 2);
    EXPECT_EQ(lru.FreeLeastRecentlyUsed(2, false), StatusCode(StatusCode::Success));
    EXPECT_EQ(cached(), (Starts{200, 300}));
    // Ranges go whole: asking for 3 takes both remaining stores of 2, so 4 blocks return and the
    // pool is full again.
    EXPECT_EQ(lru.FreeLeastRecentlyUsed(3, false), StatusCode(StatusCode::Success));
    EXPECT_EQ(cached(), Starts{});
    EXPECT_EQ(pool.mAvailableEntries, 8u);
}

// A range trimmed inside its store (as a split's pieces are) leaves its set by its range.
TEST_F(LRUTest, AnEvictedRangeLeavesItsSetByItsRange) {
    Range* const trimmed = addRange(100, 4);
    addRange(200, 1);
    trimmed->mRangeBase = 102;  // nothing lies between, so the tree keeps its order
    trimmed->mRangeLen = 1;
    // The range covers one element but its store has four blocks. Counting the store meets the
    // request with this range alone; counting the length would give 1 and evict 200 as well.
    EXPECT_EQ(lru.FreeLeastRecentlyUsed(4, false), StatusCode(StatusCode::Success));
    EXPECT_EQ(cached(), Starts{200});
    {
        LockObject::ExclusiveLockInstance hold(&cache.mLock);
        // The set keeps a tree beside its list, and cached() walks only the list, so the root is
        // checked separately.
        EXPECT_EQ(cache.SplayRoot(0)->mRangeBase, 200u);
    }
    EXPECT_EQ(pool.mAvailableEntries, 7u);
}

TEST_F(LRUTest, MarkingMovesARangeBehindTheOthers) {
    Range* r1 = addRange(100, 1);
    lru.MarkMostRecentlyUsed(*r1);
    EXPECT_EQ(lruOrder(), Starts{100});
    addRange(200, 1);
    addRange(300, 1);
    lru.MarkMostRecentlyUsed(*r1);
    EXPECT_EQ(lruOrder(), (Starts{200, 300, 100}));
    lru.RemoveFromLRU(*r1);
    EXPECT_EQ(lruOrder(), (Starts{200, 300}));
    EXPECT_EQ(r1->mStore->mLRUCount, 0);
    // A death test runs its statement in a child process, so the list here is unchanged and the
    // range can be added back below.
    EXPECT_DEATH(lru.MarkMostRecentlyUsed(*r1), "");
    lru.AddToLRU(*r1);
    EXPECT_DEATH(lru.AddToLRU(*r1), "");
}

TEST_F(LRUTest, AShortPoolEvictsTheLeastRecentlyUsedRangeAndCompletes) {
    addRange(100, 2);
    addRange(200, 2);
    addRange(300, 2);
    DataStore* held = pool.GetBlocks(1);
    EXPECT_EQ(pool.mAvailableEntries, 1u);

    // The pool is short by 3 - 1 = 2 blocks, exactly what evicting range 100 yields, so 200 and
    // 300 stay.
    DataStore* wanted = pool.GetBlocks(3);  // one free, two from the oldest range
    EXPECT_EQ(wanted->mStore.size(), 3u);
    EXPECT_EQ(cached(), (Starts{200, 300}));
    EXPECT_EQ(pool.mAvailableEntries, 0u);
    wanted->DecRef();
    held->DecRef();
}

TEST_F(LRUTest, AShortPoolWaitsUntilBlocksComeBack) {
    // All blocks are held outside the cache and the LRU list is empty, so only the DecRef below
    // can satisfy the waiting task.
    DataStore* held = pool.GetBlocks(8);
    timeScaleSet(100);
    std::atomic<bool> done{false};
    DataStore* got = nullptr;
    kovtest::spawnTask("tLruWait", [&] {
        got = pool.GetBlocks(2);
        done = true;
    });
    uint64_t const start = tick64Get();
    // Ten ticks must pass with the request still pending; without them the check of done could run
    // before the task had even called GetBlocks.
    EXPECT_TRUE(kovtest::eventually([&] { return tick64Get() - start >= 10; }));
    EXPECT_FALSE(done.load());
    held->DecRef();
    EXPECT_TRUE(kovtest::eventually([&] { return done.load(); }));
    timeScaleSet(1);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->mStore.size(), 2u);
    got->DecRef();
}

TEST_F(LRUTest, AShortPoolReportsEvery600AttemptsAndEndsAt3600) {
    // The first GetBlocks empties the pool and its store is never returned, so the second can only
    // retry until it gives up. All of it happens in the child, which leaves this process's pool
    // full for TearDown and its clock unscaled.
    EXPECT_DEATH(
        {
            ::dup2(2, 1);  // the trace's lines, to where the death test reads
            timeScaleSet(1000);
            pool.GetBlocks(8);
            pool.GetBlocks(1);
        },
        "MemoryPool cannot service request: reqd=1, avail=0, poolsize=8 \\(Attempt number 600 thread "
        "[^)]*\\)\n(.|\n)*\\(Attempt number 3000 (.|\n)*\\(Attempt number 3600 ");
}

}  // namespace
