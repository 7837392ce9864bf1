// Changing a range cache outside the lookup path: entering and dropping data in transaction order,
// write-back, the journal's marks on a view, whole sets, and eviction through the pool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/Tasks.h"
#include "support/Helpers.h"
#include "tests/journal/RangeCacheFixture.h"

namespace {

using namespace rangecache;
using testing::HasSubstr;

using UpdateTest = RangeCacheTest;

TEST_F(UpdateTest, AddingToAnEmptySetMakesOneCleanIdleRangeAndANewerTransaction) {
    DataStore* const store = mCache.mMemPool->GetBlocks(4);
    IOTracker iot(IOTracker::ReadWrite);
    uint32_t const before = iot.getID();
    ASSERT_EQ(mCache.AddRange(0, 0x10, 4, *store, iot), StatusCode::Success);
    EXPECT_GT(iot.getID(), before);
    EXPECT_EQ(ranges(), (Spans{{0x10, 0x14}}));
    Range& range = *rangeAt(0x10);
    EXPECT_EQ(range.mStore, store);
    EXPECT_EQ(store->mRefCount, 1) << "the caller's reference went to the cache";
    EXPECT_EQ(range.mOnLRU, 1u);
    EXPECT_EQ(range.mDirtyCount.load(), 0u);
    EXPECT_FALSE(range.mLock.isLocked());
    EXPECT_EQ(range.mCreatingTransID, iot.getID());
    EXPECT_EQ(mCache.AddRange(0, 0x10, 0, *store, iot), StatusCode::CACHE_InvalidLength);
}

TEST_F(UpdateTest, AddingInsideARangeSplitsItAroundTheNewOne) {
    cache(0x0, 0x30);
    DataStore* const old = storeAt(0x0);
    DataStore* const store = mCache.mMemPool->GetBlocks(0x10);
    IOTracker iot(IOTracker::ReadWrite);
    ASSERT_EQ(mCache.AddRange(0, 0x10, 0x10, *store, iot), StatusCode::Success);
    EXPECT_EQ(ranges(), (Spans{{0x0, 0x10}, {0x10, 0x20}, {0x20, 0x30}}));
    EXPECT_EQ(storeAt(0x0), old);
    EXPECT_EQ(storeAt(0x20), old);
    EXPECT_EQ(storeAt(0x10), store);
    EXPECT_EQ(old->mRefCount, 2);
    EXPECT_EQ(old->mLRUCount, 2);

    IOTracker reader(IOTracker::ReadOnly);
    CacheTrackerObject* cto = nullptr;
    ASSERT_EQ(mCache.LockAndLookupRange(0, 0x1C, 8, cto, reader, 0), StatusCode::Success);
    std::vector<uint64_t> seen = stamps(*cto);
    EXPECT_EQ(std::vector<uint64_t>(seen.begin() + 4, seen.end()), sequence(0x20, 0x24))
        << "the tail reads its part of the old store";
    EXPECT_TRUE(mCache.reads().empty());
    mCache.UnlockRange(*cto);
}

// A range that touches the new one's start is not changed, but its lock is needed.
TEST_F(UpdateTest, AddingNextToAHeldRangeWaitsForIt) {
    cache(0x0, 0x10);
    IOTracker holder(IOTracker::ReadWrite);
    CacheTrackerObject* held = nullptr;
    ASSERT_EQ(mCache.LockRange(0, 0x0, 0x10, held, holder, 0), StatusCode::Success);
    std::atomic<bool> added{false};
    kovtest::spawnTask("tAdder", [&] {
        DataStore* const store = mCache.mMemPool->GetBlocks(0x10);
        IOTracker iot(IOTracker::ReadWrite);
        EXPECT_EQ(mCache.AddRange(0, 0x10, 0x10, *store, iot), StatusCode::Success);
        added = true;
    });
    taskDelay(3);
    EXPECT_FALSE(added.load());
    mCache.UnlockRange(*held);
    ASSERT_TRUE(kovtest::eventually([&] { return added.load(); }));
    EXPECT_EQ(ranges(), (Spans{{0x0, 0x10}, {0x10, 0x20}}));
}

TEST_F(UpdateTest, InvalidatingDropsWhatIsInsideAndTrimsWhatReachesBeyond) {
    cache(0x8, 0x10);
    cache(0x18, 0x20);
    cache(0x38, 0x48);
    DataStore* const tail = storeAt(0x40);
    IOTracker iot(IOTracker::ReadWrite);
    ASSERT_EQ(mCache.InvalidateRange(0, 0x0, 0x40, iot), StatusCode::Success);
    EXPECT_EQ(ranges(), (Spans{{0x40, 0x48}}));
    Range& trimmed = *rangeAt(0x40);
    EXPECT_EQ(trimmed.mStore, tail);
    EXPECT_EQ(trimmed.mStoredBase, 0x38u) << "its store is unchanged";

    cache(0x60, 0x80);
    IOTracker later(IOTracker::ReadWrite);  // iot is older than that data
    ASSERT_EQ(mCache.InvalidateRange(0, 0x68, 0x8, later), StatusCode::Success);
    EXPECT_EQ(ranges(), (Spans{{0x40, 0x48}, {0x60, 0x68}, {0x70, 0x80}}));
    EXPECT_EQ(mCache.InvalidateRange(0, 0x100, 0x8, iot), StatusCode::Success) << "nothing there";
    EXPECT_EQ(mCache.InvalidateRange(0, UINT64_MAX, 2, iot), StatusCode::CACHE_InvalidRange);
}

// Transaction ids are serial numbers: a change spares data younger than its transaction, also
// across the wrap of the ids.
TEST_F(UpdateTest, InvalidatingSparesDataOfAYoungerTransaction) {
    struct Case {
        uint32_t ahead;  // the range's creating id minus the invalidating transaction's
        bool survives;
    };
    Case const cases[] = {
        {1, true},           {0, false},          {0xFFFFFFFFu, false},  // one behind
        {0x7FFFFFFFu, true}, {0x80000000u, true}, {0x80000001u, false},  // that far ahead is behind

    };
    uint32_t const saved = IOTracker::iotGlobalId;
    IOTracker::iotGlobalId = 0xFFFFFFF0u;  // the ids wrap during the table
    for (Case const& c : cases) {
        cache(0x10, 0x20);
        IOTracker iot(IOTracker::ReadWrite);
        rangeAt(0x10)->mCreatingTransID = iot.getID() + c.ahead;
        ASSERT_EQ(mCache.InvalidateRange(0, 0x0, 0x40, iot), StatusCode::Success);
        EXPECT_EQ(ranges(), (c.survives ? Spans{{0x10, 0x20}} : Spans{})) << std::hex << c.ahead;
        mCache.Flush(false);
    }
    IOTracker::iotGlobalId = saved;
}

// A range whose committed data only the journal holds is dropped only once the journal lets it
// go (its spill is asked for); meanwhile the cache is not held up.
TEST_F(UpdateTest, InvalidatingARangeTheJournalPinsWaitsForItsSpill) {
    cache(0x0, 0x8);
    auto* const journalled = new CacheTrackerObject(0, 0x0, 0x8, *new IOTracker(IOTracker::ReadWrite));
    IOTracker* const committed = journalled->mIOTracker;
    journalled->AddRange(*rangeAt(0x0));
    journalled->PreventEviction();  // as a commit leaves it until the spill

    std::atomic<bool> invalidated{false};
    kovtest::spawnTask("tInvalidator", [&] {
        IOTracker iot(IOTracker::ReadWrite);
        EXPECT_EQ(mCache.InvalidateRange(0, 0x0, 0x10, iot), StatusCode::Success);
        invalidated = true;
    });
    taskDelay(4);
    EXPECT_FALSE(invalidated.load());
    EXPECT_EQ(ranges(), (Spans{{0x0, 0x8}})) << "the newest copy stays";
    IOTracker other(IOTracker::ReadWrite);
    CacheTrackerObject* elsewhere = nullptr;
    ASSERT_EQ(mCache.LockAndLookupRange(0, 0x20, 4, elsewhere, other, 0), StatusCode::Success);
    mCache.UnlockRange(*elsewhere);

    journalled->AllowEviction();  // the spill is done: the view goes
    ASSERT_TRUE(kovtest::eventually([&] { return invalidated.load(); }));
    EXPECT_EQ(ranges(), (Spans{{0x20, 0x24}}));
    delete committed;
}

TEST_F(UpdateTest, ADirtyViewLivesUntilTheJournalLetsItGo) {
    IOTracker iot(IOTracker::ReadWrite);
    CacheTrackerObject* cto = nullptr;
    ASSERT_EQ(mCache.LockAndLookupRange(0, 0x0, 0x10, cto, iot, 0), StatusCode::Success);
    ASSERT_EQ(mCache.WriteRange(*cto, iot), StatusCode::Success);
    Range& range = *cto->mCROs.front();
    EXPECT_EQ(range.mDirtyCount.load(), 1u);
    mCache.UnlockRange(*cto);
    EXPECT_EQ(ObjectPool<CacheTrackerObject>::mAllocated, mViews + 1) << "the journal still names it";
    EXPECT_FALSE(range.IsEvictable()) << "its write holds the data";
    // The commit marks the view clean and pins it: only the journal holds the change now.
    EXPECT_EQ(iot.commit(), StatusCode::Success);
    EXPECT_EQ(ObjectPool<CacheTrackerObject>::mAllocated, mViews + 1);
    EXPECT_EQ(range.mDirtyCount.load(), 0u);
    EXPECT_TRUE(range.IsPinned());
    EXPECT_FALSE(range.IsEvictable());
    EXPECT_FALSE(range.mLock.isLocked());
    // The spill puts the change on the disk and lets go of the view.
    j2->forceFlush(false);
    EXPECT_EQ(ObjectPool<CacheTrackerObject>::mAllocated, mViews);
    EXPECT_FALSE(range.IsPinned());
    EXPECT_TRUE(range.IsEvictable());
}

TEST_F(UpdateTest, AFailedWriteBackDropsTheViewsIdleDataAndKeepsPinnedData) {
    cache(0x0, 0x8);
    cache(0x8, 0x10);
    auto* const pinning = new CacheTrackerObject(0, 0x8, 0x8, *new IOTracker(IOTracker::ReadOnly));
    IOTracker* const pinner = pinning->mIOTracker;
    pinning->AddRange(*rangeAt(0x8));
    pinning->PreventEviction();

    mCache.mFailWrites = true;
    IOTracker iot(IOTracker::ReadWrite);
    CacheTrackerObject* cto = nullptr;
    ASSERT_EQ(mCache.LockAndLookupRange(0, 0x0, 0x10, cto, iot, 0), StatusCode::Success);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mCache.WriteRange(*cto, iot), StatusCode::MediaError);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("ClearCTO: Skipping a non-evictable CRO\n"));
    EXPECT_EQ(cto->mWindow.GetLength(), 0u);
    EXPECT_EQ(storeAt(0x0), nullptr);
    EXPECT_NE(storeAt(0x8), nullptr);
    mCache.UnlockRange(*cto);
    EXPECT_EQ(ranges(), (Spans{{0x8, 0x10}})) << "the range left without data went with the view";

    mCache.mFailWrites = false;
    ASSERT_EQ(mCache.LockAndLookupRange(0, 0x0, 0x10, cto, iot, 0), StatusCode::Success);
    EXPECT_EQ(mCache.reads(), (Spans{{0x0, 0x8}})) << "read again";
    mCache.UnlockRange(*cto);
    pinning->AllowEviction();
    delete pinner;
}

struct Misuse {
    char const* title;
    void (*act)(TestCache& cache);
    char const* report;
};

// A view of [0, 8) of set 0 for iot, read.
CacheTrackerObject* viewOf(TestCache& cache, IOTracker& iot) {
    CacheTrackerObject* cto = nullptr;
    EXPECT_EQ(cache.LockAndLookupRange(0, 0x0, 0x8, cto, iot, 0), StatusCode::Success);
    return cto;
}

TEST_F(UpdateTest, ChangesThatWouldOrphanATransactionsHoldsAreFatal) {
    Misuse const cases[] = {
        {"invalidating a range changed in the transaction's own open set",
         [](TestCache& cache) {
             IOTracker iot(IOTracker::ReadWrite);
             CacheTrackerObject* const cto = viewOf(cache, iot);
             EXPECT_EQ(cache.WriteRange(*cto, iot), StatusCode::Success);
             cache.UnlockRange(*cto);
             (void)cache.InvalidateRange(0, 0x0, 0x8, iot);  // fatal: it never returns
         },
         "cro->mDirtyCount \\(1\\) asserted to be  == 0"},
        {"invalidating a range another view of the transaction holds",
         [](TestCache& cache) {
             IOTracker iot(IOTracker::ReadWrite);
             viewOf(cache, iot);
             (void)cache.InvalidateRange(0, 0x0, 0x8, iot);  // fatal: it never returns
         },
         "cro->mLock.GetExplicitCount\\(\\) \\(2\\) asserted to be  == 1"},
        {"adding under a transaction that holds a range",
         [](TestCache& cache) {
             IOTracker iot(IOTracker::ReadWrite);
             viewOf(cache, iot);
             (void)cache.AddRange(0, 0x10, 1, *cache.mMemPool->GetBlocks(1), iot);  // fatal: it never returns
         },
         "iot.getLockObjects\\(\\)->size\\(\\) \\(1\\) asserted to be  == 0"},
        {"adding under a transaction with an open journal set",
         [](TestCache& cache) {
             IOTracker iot(IOTracker::ReadWrite);
             IOTracker metadata(iot);
             metadata.setMetaData();
             DataWindow data(1, 512, 0, 512);
             EXPECT_EQ(J2Manager::GetInstance()->writeData(0, data, 0, metadata), StatusCode::Success);
             (void)cache.AddRange(0, 0x10, 1, *cache.mMemPool->GetBlocks(1), iot);  // fatal: it never returns
         },
         "Assertion failed: !j2->hasOpenSet\\(iot.getID\\(\\)\\)"},
    };
    for (Misuse const& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_DEATH(
            {
                ::dup2(2, 1);
                c.act(mCache);
            },
            c.report);
    }
}

// ClearSet deletes 20 ranges a pass and leaves the tracker lock between passes, when a task that
// queues on it sees the set shrink: 45, 25, 5, 0.
TEST_F(UpdateTest, ClearingASetGoesInPassesOfTwenty) {
    mCache.mLock.LockExclusive();
    for (uint64_t n = 0; n < 45; ++n) {
        mCache.MakeCRO(3, n * 2, 1, nullptr, 1);
    }
    mCache.mLock.LockRelease();
    std::atomic<bool> cleared{false};
    std::vector<uint32_t> seen;
    kovtest::spawnTask("tClearer", [&] {
        mCache.ClearSet(3);
        cleared = true;
    });
    for (;;) {
        mCache.mLock.LockExclusive();
        uint32_t const size = mCache.FindSet(3)->size();
        mCache.mLock.LockRelease();
        if (seen.empty() || seen.back() != size) {
            seen.push_back(size);
        }
        if (size == 0) {
            break;
        }
    }
    ASSERT_TRUE(kovtest::eventually([&] { return cleared.load(); }));
    if (seen.front() == 45) {
        seen.erase(seen.begin());  // looked before the first pass
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{25, 5, 0}));
}

// With every range pinned by the cache's own open views, a lookup short of blocks waits; once
// some views end, the least recently used idle ranges go until the request is met.
TEST(CacheEviction, AShortPoolWaitsForIdleRangesAndFreesTheLeastRecentFirst) {
    TestCache cache(8);
    MemoryPool::LRU& lru = MemoryPool::LRU::Of(*cache.mMemPool);
    IOTracker iot(IOTracker::ReadOnly);
    std::vector<CacheTrackerObject*> views;
    for (uint64_t n = 0; n < 8; ++n) {
        CacheTrackerObject* cto = nullptr;
        ASSERT_EQ(cache.LockAndLookupRange(0, n * 0x10, 1, cto, iot, 0), StatusCode::Success);
        views.push_back(cto);
    }
    EXPECT_EQ(cache.mMemPool->mAvailableEntries, 0u);

    std::atomic<bool> looked{false};
    CacheTrackerObject* wanted = nullptr;
    IOTracker reader(IOTracker::ReadOnly);
    lookUpOnTask(cache, "tShort", 0x100, 3, wanted, reader, looked);
    taskDelay(4);
    EXPECT_FALSE(looked.load()) << "nothing may go yet";

    // With the cache lock held no eviction runs: end four views, then see which ranges go.
    cache.mLock.LockExclusive();
    for (size_t n : {5, 2, 6, 1}) {
        cache.UnlockRange(*views[n]);
        views[n] = nullptr;
    }
    std::vector<uint64_t> idle;
    for (auto& node : lru.mList) {
        if (node.mCRO->IsEvictable()) {
            idle.push_back(node.mCRO->mRangeBase);
        }
    }
    cache.mLock.LockRelease();
    ASSERT_EQ(idle.size(), 4u);
    ASSERT_TRUE(kovtest::eventually([&] { return looked.load(); }));

    std::vector<uint64_t> left;
    cache.mLock.LockExclusive();
    for (Range& range : *cache.FindSet(0)) {
        left.push_back(range.mRangeBase);
    }
    cache.mLock.LockRelease();
    std::vector<uint64_t> expected{0x0, 0x30, 0x40, 0x70, idle[3], 0x100};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected) << "the three least recent idle ranges went";
    cache.UnlockRange(*wanted);
    for (CacheTrackerObject* cto : views) {
        if (cto != nullptr) {
            cache.UnlockRange(*cto);
        }
    }
}

}  // namespace
