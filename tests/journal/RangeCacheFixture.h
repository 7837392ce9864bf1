// A range cache for the locking and update tests, over a loaded journal on a fresh box of four
// disks: its reads stamp each element with its own number, or read the disks when asked (and can
// be made to fail for one range); its write-backs go to the journal under a metadata copy of the
// transaction as the real caches' do (or fail when asked), and it records what it read. Helpers
// enter data, read a view's stamps and list the set's ranges.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "cat/catlookuptable/CATLookupTable.h"
#include "disk/DiskManager.h"
#include "journal/CacheRangeTracker.h"
#include "journal/J2Manager.h"
#include "journal/MemoryPoolLRU.h"
#include "services/IOTracker.h"
#include "support/Helpers.h"
#include "support/JournalBox.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/MemoryPool.h"

namespace rangecache {

using Range = CacheRangeTracker::CacheRangeObject;
// [base, end) of a range.
using Span = std::pair<uint64_t, uint64_t>;
using Spans = std::vector<Span>;

class TestCache : public CacheRangeTracker {
  public:
    explicit TestCache(unsigned long blocks = 512) : CacheRangeTracker("lRangeTestLock", blocks, 512) {}

    StatusCode ReadRangeNotPresent(uint32_t set, Range& cro, IOTracker& iot, bool queued) override {
        {
            std::lock_guard<std::mutex> hold(mRecord);
            mReads.push_back({cro.mStoredBase, cro.mStoredBase + cro.mStoredLen});
            if (mBefore != nullptr && mBefore->GetSharedCount() == 0) {
                ++mReadsWithoutBefore;
            }
            if (cro.mStoredBase == mFailingRead) {
                return StatusCode::MediaError;
            }
        }
        if (StatusCode const given = CacheRangeTracker::ReadRangeNotPresent(set, cro, iot, queued);
            given != StatusCode::Success) {
            return given;
        }
        DataWindow stored(*cro.mStore, 0, cro.mStoredLen * 512);
        if (mReadsDisks) {
            return DiskManager::GetInstance()->ReadData(static_cast<unsigned short>(set), stored,
                                                        cro.mStoredBase, iot);
        }
        stamp(stored, cro.mStoredBase);
        return StatusCode::Success;
    }

    StatusCode WriteBackRange(uint32_t set, uint64_t lba, uint32_t, CacheTrackerObject& cto,
                              IOTracker& iot) override {
        if (mFailWrites) {
            return StatusCode::MediaError;
        }
        IOTracker metadata(iot);
        metadata.setMetaData();
        metadata.setCTO(&cto);
        return J2Manager::GetInstance()->writeData(static_cast<unsigned short>(set), cto.mWindow, lba,
                                                   metadata);
    }

    // Writes each element's number into its first eight bytes.
    static void stamp(DataWindow& window, uint64_t first) {
        std::vector<uint8_t> bytes(window.GetLength());
        for (size_t element = 0; element * 512 < bytes.size(); ++element) {
            uint64_t const number = first + element;
            std::memcpy(&bytes[element * 512], &number, sizeof number);
        }
        DataBuffer flat{static_cast<uint32_t>(bytes.size()), bytes.data()};
        EXPECT_EQ(window.Write(flat), StatusCode::Success);
    }

    ExtendingLockObject* LockBeforeRanges() override { return mBefore; }

    Spans reads() {
        std::lock_guard<std::mutex> hold(mRecord);
        return mReads;
    }
    void clearReads() {
        std::lock_guard<std::mutex> hold(mRecord);
        mReads.clear();
    }

    std::mutex mRecord;
    Spans mReads;
    uint64_t mFailingRead = UINT64_MAX;  // the stored base whose read fails
    bool mReadsDisks = false;            // reads come from set n's disk, in slot n, unstamped
    bool mFailWrites = false;
    ExtendingLockObject* mBefore = nullptr;  // LockBeforeRanges
    unsigned mReadsWithoutBefore = 0;        // reads made while mBefore was not held
};

// Locks and looks up [lba, lba + count) of set 0 for iot on a task of its own, which sets `done`
// once it has the view in cto.
inline void lookUpOnTask(TestCache& cache, char const* name, uint64_t lba, uint32_t count,
                         CacheTrackerObject*& cto, IOTracker& iot, std::atomic<bool>& done) {
    kovtest::spawnTask(name, [&cache, lba, count, &cto, &iot, &done] {
        EXPECT_EQ(cache.LockAndLookupRange(0, lba, count, cto, iot, 0), StatusCode::Success);
        done = true;
    });
}

class RangeCacheTest : public kovtest::JournalBoxTest {
  protected:
    void SetUp() override {
        JournalBoxTest::SetUp();
        mViews = ObjectPool<CacheTrackerObject>::mAllocated;
    }

    // The journal's spill lets go of the views its committed sets still pinned.
    void TearDown() override {
        CATLookupTable::numberOfSectorsPerChunk = 0;
        EXPECT_EQ(j2->oldestOpenSet(), nullptr) << "a test left an atomic set open";
        j2->forceFlush(false);
        EXPECT_EQ(ObjectPool<CacheTrackerObject>::mAllocated, mViews) << "a view was left";
        JournalBoxTest::TearDown();
    }

    // Enters [base, end) of the set as freshly stamped data, under a transaction of its own.
    void cache(uint64_t base, uint64_t end, uint32_t set = 0) {
        auto const count = static_cast<uint32_t>(end - base);
        DataStore* const store = mCache.mMemPool->GetBlocks(count);
        DataWindow window(*store, 0, count * 512);
        TestCache::stamp(window, base);
        IOTracker iot(IOTracker::ReadWrite);
        ASSERT_EQ(mCache.AddRange(set, base, count, *store, iot), StatusCode::Success);
    }

    // The set's ranges in list order; the tree must hold the same, and the list be in order.
    Spans ranges(uint32_t set = 0) {
        mCache.mLock.LockExclusive();
        Spans listed;
        for (Range& range : *mCache.FindSet(set)) {
            listed.push_back({range.mRangeBase, range.GetRangeEnd()});
        }
        Spans inTree;
        walk(mCache.SplayRoot(set), inTree);
        mCache.ValidateSet(set);
        mCache.mLock.LockRelease();
        EXPECT_EQ(inTree, listed) << "tree and list differ";
        return listed;
    }

    // The view's ranges, in order.
    static Spans spans(CacheTrackerObject& cto) {
        Spans out;
        for (Range* range : cto.mCROs) {
            out.push_back({range->mRangeBase, range->GetRangeEnd()});
        }
        return out;
    }

    // The element numbers the view's window holds, one per element.
    static std::vector<uint64_t> stamps(CacheTrackerObject& cto) {
        std::vector<uint8_t> bytes(cto.mWindow.GetLength());
        DataBuffer flat{static_cast<uint32_t>(bytes.size()), bytes.data()};
        EXPECT_EQ(cto.mWindow.Read(flat), StatusCode::Success);
        std::vector<uint64_t> numbers;
        for (size_t at = 0; at + 8 <= bytes.size(); at += 512) {
            uint64_t number;
            std::memcpy(&number, &bytes[at], sizeof number);
            numbers.push_back(number);
        }
        return numbers;
    }

    static std::vector<uint64_t> sequence(uint64_t first, uint64_t end) {
        std::vector<uint64_t> numbers;
        for (uint64_t n = first; n < end; ++n) {
            numbers.push_back(n);
        }
        return numbers;
    }

    // The range of the set holding element `at` (null when none), looked up under the tracker lock.
    Range* rangeAt(uint64_t at, uint32_t set = 0) {
        LockObject::ExclusiveLockInstance hold(&mCache.mLock);
        for (Range& range : *mCache.FindSet(set)) {
            if (range.mRangeBase <= at && at < range.GetRangeEnd()) {
                return &range;
            }
        }
        return nullptr;
    }
    // The store of the range holding `at`; a failure when no range holds it.
    DataStore* storeAt(uint64_t at, uint32_t set = 0) {
        Range* const range = rangeAt(at, set);
        if (range == nullptr) {
            ADD_FAILURE() << "no range holds " << at;
            return nullptr;
        }
        return range->mStore;
    }

    static void walk(Range* node, Spans& out) {
        if (node != nullptr) {
            walk(node->mLeft, out);
            out.push_back({node->mRangeBase, node->GetRangeEnd()});
            walk(node->mRight, out);
        }
    }

    J2Manager* const j2 = J2Manager::GetInstance();
    TestCache mCache;
    uint32_t mViews = 0;
};

}  // namespace rangecache
