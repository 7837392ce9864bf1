// Locking ranges of a range cache for transactions and making their data present: gaps and their
// extension, waits on ranges other transactions hold, and many tasks at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "support/Helpers.h"
#include "tests/journal/RangeCacheFixture.h"

namespace {

using namespace rangecache;

using LockingTest = RangeCacheTest;

TEST_F(LockingTest, AGapGetsARangeWithoutDataThatTheLookupReadsOnce) {
    IOTracker iot(IOTracker::ReadWrite);
    CacheTrackerObject* cto = nullptr;
    ASSERT_EQ(mCache.LockRange(0, 0x10, 0x10, cto, iot, 0), StatusCode::Success);
    ASSERT_NE(cto, nullptr);
    EXPECT_EQ(spans(*cto), (Spans{{0x10, 0x20}}));
    Range& gap = *cto->mCROs.front();
    EXPECT_EQ(gap.mStore, nullptr);
    EXPECT_EQ(gap.mLock.GetTransID(), iot.getID());
    EXPECT_EQ(gap.mCreatingTransID, iot.getID());
    EXPECT_EQ(cto->mWindow.GetLength(), 0u) << "left to the lookup";

    ASSERT_EQ(mCache.LookupRange(*cto, iot), StatusCode::Success);
    EXPECT_EQ(mCache.reads(), (Spans{{0x10, 0x20}}));
    EXPECT_EQ(stamps(*cto), sequence(0x10, 0x20));
    EXPECT_EQ(gap.mOnLRU, 1u);
    mCache.UnlockRange(*cto);
    EXPECT_FALSE(gap.mLock.isLocked());
    EXPECT_TRUE(iot.getLockObjects()->empty());

    // Cached now: locking builds the window itself and the lookup reads nothing.
    ASSERT_EQ(mCache.LockAndLookupRange(0, 0x14, 4, cto, iot, 0), StatusCode::Success);
    EXPECT_EQ(stamps(*cto), sequence(0x14, 0x18));
    EXPECT_EQ(mCache.reads().size(), 1u);
    mCache.UnlockRange(*cto);

    // A client that overwrites the whole view gets fresh blocks for the gaps, unread.
    ASSERT_EQ(mCache.LockAndLookupRangeNoRead(0, 0x18, 0x10, cto, iot, 0), StatusCode::Success);
    EXPECT_EQ(spans(*cto), (Spans{{0x10, 0x20}, {0x20, 0x28}}));
    EXPECT_EQ(cto->mWindow.GetLength(), 0x10u * 512);
    EXPECT_EQ(mCache.reads().size(), 1u);
    EXPECT_EQ(cto->mCROs.back()->mOnLRU, 1u);
    mCache.UnlockRange(*cto);
}

// Shared views of several transactions hold free ranges together; an exclusive locker waits for
// the last, and a shared attempt gives way to an exclusive holder.
TEST_F(LockingTest, SharedViewsHoldTogetherAndKeepExclusiveLockersOut) {
    cache(0x0, 0x10);
    IOTracker a(IOTracker::ReadOnly), b(IOTracker::ReadOnly), writer(IOTracker::ReadWrite);
    auto lockShared = [&](IOTracker& iot, CacheTrackerObject*& cto) {
        mCache.mLock.LockExclusive();
        dList<Range>::iterator busy;
        StatusCode const status = mCache.LockRangeHelper(0, 0x4, 0x8, cto, iot, busy, true, 0);
        mCache.mLock.LockRelease();
        return status;
    };
    CacheTrackerObject* first = nullptr;
    CacheTrackerObject* second = nullptr;
    ASSERT_EQ(lockShared(a, first), StatusCode::Success);
    ASSERT_EQ(lockShared(b, second), StatusCode::Success);
    EXPECT_EQ(stamps(*second), sequence(0x4, 0xC));
    EXPECT_EQ(rangeAt(0x0)->mLock.GetSharedCount(), 2u);

    std::atomic<bool> locked{false};
    CacheTrackerObject* exclusive = nullptr;
    lookUpOnTask(mCache, "tWriter", 0x0, 0x10, exclusive, writer, locked);
    mCache.UnlockRange(*first);
    taskDelay(3);
    EXPECT_FALSE(locked.load());
    mCache.UnlockRange(*second);
    ASSERT_TRUE(kovtest::eventually([&] { return locked.load(); }));

    CacheTrackerObject* refused = nullptr;
    EXPECT_EQ(lockShared(a, refused), StatusCode::CACHE_LockInUse);
    EXPECT_EQ(refused, nullptr);
    mCache.UnlockRange(*exclusive);
    EXPECT_FALSE(rangeAt(0x0)->mLock.isLocked());
}

TEST_F(LockingTest, ARequestOverTwoCachedRangesReadsOnlyTheGapBetween) {
    cache(0x0, 0x10);
    cache(0x20, 0x30);
    IOTracker iot(IOTracker::ReadWrite);
    CacheTrackerObject* cto = nullptr;
    ASSERT_EQ(mCache.LockAndLookupRange(0, 0x8, 0x20, cto, iot, 0), StatusCode::Success);
    EXPECT_EQ(spans(*cto), (Spans{{0x0, 0x10}, {0x10, 0x20}, {0x20, 0x30}}));
    EXPECT_EQ(mCache.reads(), (Spans{{0x10, 0x20}}));
    EXPECT_EQ(stamps(*cto), sequence(0x8, 0x28));
    EXPECT_EQ(ranges(), (Spans{{0x0, 0x10}, {0x10, 0x20}, {0x20, 0x30}}));
    mCache.UnlockRange(*cto);
}

// Extension 0x40 over chunks of 0x20 elements, requests of [0x4, 0xC).
TEST_F(LockingTest, GapsReachOutToChunkBoundaries) {
    struct Case {
        char const* title;
        uint32_t chunk;
        Spans cached;
        Spans locked;  // the view's ranges
        Spans read;
    };
    Case const cases[] = {
        {"a tail gap: 0xC + 0x3F crosses into chunk 2 and is cut back",
         0x20,
         {{0x0, 0x8}},
         {{0x0, 0x8}, {0x8, 0x40}},
         {{0x8, 0x40}}},
        {"a gap before a far range: 0x4 + 0x40 cut back",
         0x20,
         {{0x100, 0x108}},
         {{0x4, 0x40}},
         {{0x4, 0x40}}},
        {"a gap before a near range stops at it", 0x20, {{0x20, 0x28}}, {{0x4, 0x20}}, {{0x4, 0x20}}},
        {"an empty set", 0x20, {}, {{0x4, 0xC}}, {{0x4, 0xC}}},
        {"no CAT loaded", 0, {{0x0, 0x8}}, {{0x0, 0x8}, {0x8, 0xC}}, {{0x8, 0xC}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.title);
        mCache.Flush(false);
        for (Span const& span : c.cached) {
            cache(span.first, span.second);
        }
        mCache.clearReads();
        CATLookupTable::numberOfSectorsPerChunk = c.chunk;
        IOTracker iot(IOTracker::ReadWrite);
        CacheTrackerObject* cto = nullptr;
        ASSERT_EQ(mCache.LockAndLookupRange(0, 0x4, 8, cto, iot, 0x40), StatusCode::Success);
        EXPECT_EQ(spans(*cto), c.locked);
        EXPECT_EQ(mCache.reads(), c.read);
        EXPECT_EQ(stamps(*cto), sequence(0x4, 0xC)) << "the window holds the request only";
        mCache.UnlockRange(*cto);
    }
}

TEST_F(LockingTest, RefusedRangesLeaveNoView) {
    IOTracker iot(IOTracker::ReadWrite);
    CacheTrackerObject* cto = nullptr;
    EXPECT_EQ(mCache.LockRange(0, 0x10, 0, cto, iot, 0), StatusCode::CACHE_InvalidLength);
    EXPECT_EQ(cto, nullptr);
    EXPECT_EQ(mCache.LockAndLookupRange(0, UINT64_MAX - 3, 8, cto, iot, 0), StatusCode::CACHE_InvalidRange);
    EXPECT_EQ(cto, nullptr);
    EXPECT_EQ(ranges(), Spans{});
}

// The lookup keeps the first failure, reads the rest and leaves the failed piece out of the window;
// the combined call then unlocks, and the range that got no data goes.
TEST_F(LockingTest, AFailedReadIsReportedAndTheOtherPiecesAreStillRead) {
    cache(0x10, 0x18);
    mCache.mFailingRead = 0x0;
    IOTracker iot(IOTracker::ReadWrite);
    CacheTrackerObject* cto = nullptr;
    ASSERT_EQ(mCache.LockRange(0, 0x0, 0x20, cto, iot, 0), StatusCode::Success);
    EXPECT_EQ(mCache.LookupRange(*cto, iot), StatusCode::MediaError);
    EXPECT_EQ(mCache.reads(), (Spans{{0x0, 0x10}, {0x18, 0x20}}));
    std::vector<uint64_t> expected = sequence(0x10, 0x20);
    EXPECT_EQ(stamps(*cto), expected);
    mCache.UnlockRange(*cto);
    EXPECT_EQ(ranges(), (Spans{{0x10, 0x18}, {0x18, 0x20}}));

    EXPECT_EQ(mCache.LockAndLookupRange(0, 0x0, 0x8, cto, iot, 0), StatusCode::MediaError);
    EXPECT_EQ(cto, nullptr);
    EXPECT_EQ(ranges(), (Spans{{0x10, 0x18}, {0x18, 0x20}}));
    EXPECT_TRUE(iot.getLockObjects()->empty());
}

// A second transaction waits for a range the first holds: until a clean view is unlocked, or
// until a dirty one (written back into the journal) is committed.
TEST_F(LockingTest, ASecondTransactionWaitsUntilTheFirstGivesTheRangeUp) {
    for (bool const dirty : {false, true}) {
        SCOPED_TRACE(dirty ? "dirty" : "clean");
        IOTracker first(IOTracker::ReadWrite);
        CacheTrackerObject* cto = nullptr;
        ASSERT_EQ(mCache.LockAndLookupRange(0, 0x8, 0x8, cto, first, 0), StatusCode::Success);
        CacheTrackerObject* again = nullptr;
        ASSERT_EQ(mCache.LockRange(0, 0x8, 0x8, again, first, 0), StatusCode::Success)
            << "the transaction's own range does not wait";
        mCache.UnlockRange(*again);
        if (dirty) {
            ASSERT_EQ(mCache.WriteRange(*cto, first), StatusCode::Success);
            EXPECT_EQ(cto->mDirty, 1u);
        }

        std::atomic<bool> locked{false};
        kovtest::spawnTask("tSecond", [&] {
            IOTracker second(IOTracker::ReadWrite);
            CacheTrackerObject* view = nullptr;
            EXPECT_EQ(mCache.LockAndLookupRange(0, 0xC, 0x8, view, second, 0), StatusCode::Success);
            locked = true;
            mCache.UnlockRange(*view);
        });
        taskDelay(3);
        EXPECT_FALSE(locked.load());
        mCache.UnlockRange(*cto);
        if (dirty) {
            taskDelay(3);
            EXPECT_FALSE(locked.load()) << "the changed range stays with the transaction";
            EXPECT_EQ(first.commit(), StatusCode::Success);
        }
        EXPECT_TRUE(kovtest::eventually([&] { return locked.load(); }));
        EXPECT_TRUE(first.getLockObjects()->empty());
    }
}

// A client of the lock taken before ranges reads a missing range under it, but lets it go while it
// waits for another transaction's range: that holder can still take the lock exclusively.
TEST_F(LockingTest, ALockerAfterTheBeforeLockLetsItGoWhileItWaitsForARange) {
    ExtendingLockObject before("lBeforeRangesTest");
    mCache.mBefore = &before;
    IOTracker first(IOTracker::ReadWrite);
    CacheTrackerObject* cto = nullptr;
    ASSERT_EQ(mCache.LockAndLookupRange(0, 0x8, 0x8, cto, first, 0), StatusCode::Success);
    EXPECT_EQ(mCache.mReadsWithoutBefore, 1u) << "a plain lookup takes no lock before";

    std::atomic<bool> locked{false};
    kovtest::spawnTask("tAfterBefore", [&] {
        IOTracker second(IOTracker::ReadWrite);
        CacheTrackerObject* view = nullptr;
        EXPECT_EQ(mCache.LockAndLookupRangeBefore(0, 0xC, 0x8, view, second), StatusCode::Success);
        locked = true;
        mCache.UnlockRange(*view);
    });
    taskDelay(3);
    EXPECT_FALSE(locked.load());
    std::atomic<bool> writerIn{false};
    kovtest::spawnTask("tBeforeWriter", [&] {
        StatusCode const took = before.LockExclusive();
        EXPECT_EQ(took, StatusCode::Success);
        writerIn = true;
        before.LockRelease();
    });
    EXPECT_TRUE(kovtest::eventually([&] { return writerIn.load(); }))
        << "the waiter holds the lock taken before ranges";
    EXPECT_FALSE(locked.load());

    mCache.UnlockRange(*cto);
    EXPECT_TRUE(kovtest::eventually([&] { return locked.load(); }));
    EXPECT_EQ(mCache.mReadsWithoutBefore, 1u) << "the gap [0x10, 0x14) was read under the lock";
    EXPECT_EQ(mCache.reads().back(), (Span{0x10, 0x14}));
    EXPECT_FALSE(before.isLocked());
    mCache.mBefore = nullptr;
}

// A range changed in the open set stays with the transaction however its later views of it end:
// a clean view of it, or an attempt that had to give way.
TEST_F(LockingTest, AChangedRangeStaysHeldThroughTheTransactionsLaterViews) {
    IOTracker t(IOTracker::ReadWrite), other(IOTracker::ReadWrite);
    CacheTrackerObject* cto = nullptr;
    ASSERT_EQ(mCache.LockAndLookupRange(0, 0x0, 0x8, cto, t, 0), StatusCode::Success);
    ASSERT_EQ(mCache.WriteRange(*cto, t), StatusCode::Success);
    mCache.UnlockRange(*cto);
    Range& changed = *rangeAt(0x0);

    CacheTrackerObject* clean = nullptr;
    ASSERT_EQ(mCache.LockAndLookupRange(0, 0x0, 0x4, clean, t, 0), StatusCode::Success);
    mCache.UnlockRange(*clean);
    EXPECT_EQ(changed.mLock.GetTransID(), t.getID()) << "a clean view does not give it up";

    CacheTrackerObject* blocker = nullptr;
    ASSERT_EQ(mCache.LockRange(0, 0x8, 0x8, blocker, other, 0), StatusCode::Success);
    std::atomic<bool> locked{false};
    CacheTrackerObject* wider = nullptr;
    kovtest::spawnTask("tWider", [&] {
        EXPECT_EQ(mCache.LockRange(0, 0x0, 0x10, wider, t, 0), StatusCode::Success);
        locked = true;
    });
    ASSERT_TRUE(kovtest::eventually([&] { return rangeAt(0x8)->mLock.HasWaiters(); }));
    EXPECT_EQ(changed.mLock.GetTransID(), t.getID()) << "nor does an attempt that gave way";
    EXPECT_EQ(changed.mLock.GetExplicitCount(), 0u);
    mCache.UnlockRange(*blocker);
    ASSERT_TRUE(kovtest::eventually([&] { return locked.load(); }));
    mCache.UnlockRange(*wider);
    EXPECT_EQ(t.commit(), StatusCode::Success);
    EXPECT_FALSE(changed.mLock.isLocked());
}

// Two views of one transaction over a range never read: the first to end leaves it to the other.
TEST_F(LockingTest, ARangeWithoutDataGoesWithTheTransactionsLastView) {
    IOTracker t(IOTracker::ReadWrite);
    CacheTrackerObject* first = nullptr;
    CacheTrackerObject* second = nullptr;
    ASSERT_EQ(mCache.LockRange(0, 0x0, 0x8, first, t, 0), StatusCode::Success);
    ASSERT_EQ(mCache.LockRange(0, 0x0, 0x8, second, t, 0), StatusCode::Success);
    mCache.UnlockRange(*first);
    EXPECT_EQ(ranges(), (Spans{{0x0, 0x8}}));
    ASSERT_EQ(mCache.LookupRange(*second, t), StatusCode::Success);
    EXPECT_EQ(stamps(*second), sequence(0x0, 0x8));
    mCache.UnlockRange(*second);
    EXPECT_TRUE(t.getLockObjects()->empty());
}

// A waiter whose busy range is deleted meanwhile (a range never read, gone with its view) wakes
// and starts over.
TEST_F(LockingTest, AWaiterWhoseRangeIsDeletedStartsOver) {
    IOTracker first(IOTracker::ReadWrite);
    CacheTrackerObject* cto = nullptr;
    ASSERT_EQ(mCache.LockRange(0, 0x0, 0x8, cto, first, 0), StatusCode::Success);
    Range* const doomed = cto->mCROs.front();
    std::atomic<bool> locked{false};
    CacheTrackerObject* view = nullptr;
    IOTracker second(IOTracker::ReadWrite);
    lookUpOnTask(mCache, "tStartsOver", 0x4, 0x8, view, second, locked);
    ASSERT_TRUE(kovtest::eventually([&] { return doomed->mLock.HasWaiters(); }));
    mCache.UnlockRange(*cto);  // no data: the range goes
    ASSERT_TRUE(kovtest::eventually([&] { return locked.load(); }));
    EXPECT_EQ(spans(*view), (Spans{{0x4, 0xC}})) << "its own range, made anew";
    EXPECT_EQ(stamps(*view), sequence(0x4, 0xC));
    mCache.UnlockRange(*view);
}

// Eight tasks lock random ranges in ascending order, two per transaction, look them up, write
// some back, and commit, over more ranges than the pool holds at once (though never more locked
// than it holds, and the journal's spills unpin what it committed): nothing deadlocks, every view
// ends, the set stays valid, every block comes back.
TEST_F(LockingTest, EightTasksLockingInAscendingOrderFinish) {
    constexpr int kTasks = 8;
    constexpr int kTransactions = 200;
    constexpr uint64_t kSpan = 0x300;
    static_assert(kTasks * 2 * (8 + 2 * 7) < 512, "the views cannot lock the whole pool");
    std::atomic<int> finished{0};
    std::atomic<int> failures{0};
    uint32_t const rangesBefore = ObjectPool<Range>::mAllocated;
    // Committed ranges stay pinned until a spill. No pack is loaded, so the journal's flusher spills
    // nothing: a task of the test spills at every tenth of a second instead, so that tasks stalled
    // on a pool they have pinned full go on.
    std::atomic<bool> lockersRunning{true};
    std::atomic<bool> spillerEnded{false};
    kovtest::spawnTask("tSpiller", [&] {
        while (lockersRunning) {
            taskDelay(std::max(1, sysClkRateGet() / 10));
            j2->forceFlush(true);
        }
        spillerEnded = true;
    });
    for (int task = 0; task < kTasks; ++task) {
        kovtest::spawnTask("tLocker", [&, task] {
            std::mt19937 random(1700 + task);
            for (int n = 0; n < kTransactions; ++n) {
                IOTracker iot(IOTracker::ReadWrite);
                std::vector<CacheTrackerObject*> views;
                uint64_t next = random() % kSpan;
                for (int k = 0; k < 2 && next < kSpan; ++k) {
                    uint32_t const count = 1 + random() % 8;
                    CacheTrackerObject* cto = nullptr;
                    StatusCode const status =
                        (random() % 2 != 0) ? mCache.LockAndLookupRange(0, next, count, cto, iot, 0)
                                            : mCache.LockAndLookupRangeNoRead(0, next, count, cto, iot, 0);
                    if (status != StatusCode::Success || stamps(*cto).size() != count) {
                        ++failures;
                    }
                    if (random() % 3 == 0 && mCache.WriteRange(*cto, iot) != StatusCode::Success) {
                        ++failures;
                    }
                    views.push_back(cto);
                    next += count + random() % 32;
                }
                for (CacheTrackerObject* cto : views) {
                    mCache.UnlockRange(*cto);
                }
                if (iot.commitIfDirty() != StatusCode::Success) {
                    ++failures;
                }
            }
            ++finished;
        });
    }
    bool const ended = kovtest::eventually([&] { return finished.load() == kTasks; }, 240);
    lockersRunning = false;
    EXPECT_TRUE(kovtest::eventually([&] { return spillerEnded.load(); }));
    ASSERT_TRUE(ended) << "deadlocked";
    EXPECT_EQ(failures.load(), 0);
    j2->forceFlush(false);  // the views the journal still pins go
    EXPECT_EQ(ObjectPool<CacheTrackerObject>::mAllocated, mViews);
    Spans const left = ranges();
    for (size_t i = 1; i < left.size(); ++i) {
        EXPECT_LE(left[i - 1].second, left[i].first) << "ranges overlap";
    }
    mCache.mLock.LockExclusive();
    for (Range& range : *mCache.FindSet(0)) {
        EXPECT_FALSE(range.mLock.isLocked());
        EXPECT_EQ(range.mDirtyCount.load(), 0u);
    }
    mCache.mLock.LockRelease();
    EXPECT_EQ(ObjectPool<Range>::mAllocated, rangesBefore + left.size());
    mCache.Flush(false);
    EXPECT_EQ(ObjectPool<Range>::mAllocated, rangesBefore);
    EXPECT_EQ(mCache.mMemPool->mAvailableEntries, mCache.mMemPool->mNumEntries) << "every block is back";
}

}  // namespace
