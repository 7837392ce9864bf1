// The range cache's internal consistency check: each clean, free cached range against a fresh read
// (the test cache's reads stamp each element with its number), what it skips, and that it leaves
// the cache as it found it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/journal/RangeCacheFixture.h"

namespace {

using namespace rangecache;
using testing::HasSubstr;
using testing::Not;

class CheckTest : public RangeCacheTest {
  protected:
    StatusCode check(bool verbose = true) {
        std::ostringstream out;
        StatusCode const result = mCache.internalConsistencyCheck(out, verbose);
        mOut = out.str();
        return result;
    }

    // Changes the first byte of the cached data of the range holding `at`, behind the cache's back.
    void spoil(uint64_t at) {
        Range& range = *rangeAt(at);
        DataWindow window(*range.mStore, (at - range.mStoredBase) * 512, 512);
        std::vector<uint8_t> bytes(512);
        DataBuffer flat{512, bytes.data()};
        EXPECT_EQ(window.Read(flat), StatusCode::Success);
        bytes[0] ^= 0xFF;
        EXPECT_EQ(window.Write(flat), StatusCode::Success);
    }

    std::string mOut;
};

TEST_F(CheckTest, CleanRangesOfEverySetCheckOkAndTheCheckLeavesNothingBehind) {
    cache(0x0, 0x8);
    cache(0x10, 0x14);
    cache(0x20, 0x28, 2);
    uint32_t const free = mCache.mMemPool->mAvailableEntries;
    mCache.clearReads();

    EXPECT_EQ(check(), StatusCode::Success);
    EXPECT_EQ(mOut,
              "Checking Set 0 \nRange 0x0000000000000000-0x0000000000000008 checked ok"
              "\nRange 0x0000000000000010-0x0000000000000014 checked ok\n"
              "Checking Set 2 \nRange 0x0000000000000020-0x0000000000000028 checked ok\n");
    EXPECT_EQ(mCache.reads(), (Spans{{0x0, 0x8}, {0x10, 0x14}, {0x20, 0x28}})) << "each read afresh";
    EXPECT_EQ(mCache.mMemPool->mAvailableEntries, free) << "the scratch copies' blocks are back";
    EXPECT_EQ(MemoryPool::LRU::Of(*mCache.mMemPool).mList.size(), 3u) << "no scratch copy left listed";
    EXPECT_EQ(ranges(), (Spans{{0x0, 0x8}, {0x10, 0x14}}));
    EXPECT_FALSE(rangeAt(0x0)->mLock.isLocked());

    EXPECT_EQ(check(false), StatusCode::Success);
    EXPECT_EQ(mOut,
              "Checking Set 0 \nRange 0x0000000000000000-0x0000000000000008."
              "\nRange 0x0000000000000010-0x0000000000000014.\n"
              "Checking Set 2 \nRange 0x0000000000000020-0x0000000000000028.\n");
}

TEST_F(CheckTest, ARangeThatDiffersFromTheDiskIsReportedAndTheOthersStillChecked) {
    cache(0x0, 0x8);
    cache(0x8, 0x10);
    spoil(0x2);
    EXPECT_EQ(check(), StatusCode::CLT_CachedDataNotConsistent);
    EXPECT_THAT(mOut, HasSubstr("\nRange 0x0000000000000000-0x0000000000000008 INCONSISTENT ERROR entries on "
                                "disk != cache (set, rangestart, length)=(0, 0x0000000000000000, 8) ERROR: "
                                "cache != disk\nDISK COPY\n"));
    EXPECT_THAT(mOut, HasSubstr("CACHE COPY\n"));
    EXPECT_THAT(mOut, HasSubstr("\nRange 0x0000000000000008-0x0000000000000010 checked ok\n"));

    EXPECT_EQ(check(false), StatusCode::CLT_CachedDataNotConsistent);
    EXPECT_THAT(mOut, Not(HasSubstr("DISK COPY"))) << "the copies are shown only in detail";
}

// Held ranges are skipped, not waited for; a changed range the disk does not have yet, or one
// without data, is not compared.
TEST_F(CheckTest, HeldChangedPinnedAndEmptyRangesAreSkipped) {
    cache(0x0, 0x8);
    cache(0x8, 0x10);
    cache(0x10, 0x18);
    IOTracker holder(IOTracker::ReadWrite);
    CacheTrackerObject* held = nullptr;
    ASSERT_EQ(mCache.LockRange(0, 0x0, 0x8, held, holder, 0), StatusCode::Success);
    rangeAt(0x8)->mDirtyCount = 1;
    auto* const pinning = new CacheTrackerObject(0, 0x10, 0x8, *new IOTracker(IOTracker::ReadOnly));
    IOTracker* const pinner = pinning->mIOTracker;
    pinning->AddRange(*rangeAt(0x10));
    pinning->PreventEviction();
    mCache.mLock.LockExclusive();
    mCache.MakeCRO(0, 0x20, 0x4, nullptr, 0);
    mCache.mLock.LockRelease();
    spoil(0x0);
    spoil(0x8);
    spoil(0x10);
    mCache.clearReads();

    EXPECT_EQ(check(), StatusCode::Success);
    EXPECT_EQ(mOut,
              "Checking Set 0 \nRange 0x0000000000000000-0x0000000000000008 is LOCKED... skipping"
              "\nRange 0x0000000000000008-0x0000000000000010 is dirty"
              "\nRange 0x0000000000000010-0x0000000000000018 is dirty"
              "\nRange 0x0000000000000020-0x0000000000000024 has no store\n");
    EXPECT_TRUE(mCache.reads().empty());

    rangeAt(0x8)->mDirtyCount = 0;
    pinning->AllowEviction();
    delete pinner;
    mCache.UnlockRange(*held);
}

// A failed read ends the check of its set; the first failure is the answer.
TEST_F(CheckTest, AFailedReadEndsItsSetsCheck) {
    cache(0x0, 0x8);
    cache(0x8, 0x10);
    cache(0x0, 0x8, 1);
    spoil(0x8);
    mCache.mFailingRead = 0x0;
    EXPECT_EQ(check(), StatusCode::MediaError);
    EXPECT_EQ(mOut,
              "Checking Set 0 \nRange 0x0000000000000000-0x0000000000000008ERROR: reading range "
              "0x0000000000000000-0x0000000000000008 from disk\n"
              "Checking Set 1 \nRange 0x0000000000000000-0x0000000000000008ERROR: reading range "
              "0x0000000000000000-0x0000000000000008 from disk\n");
    EXPECT_EQ(ranges(), (Spans{{0x0, 0x8}, {0x8, 0x10}}));
    EXPECT_NE(storeAt(0x0), nullptr) << "the cached data stays";
}

// The scratch copy's blocks come from a full pool: the eviction frees other idle ranges, never the
// range being checked nor the scratch copy, which is in no set.
using CacheRangeCheck = RangeCacheTest;

TEST_F(CacheRangeCheck, AFullPoolEvictsOtherRangesForTheScratchCopy) {
    {
        TestCache cache(4);
        for (uint64_t base = 0; base < 4; ++base) {
            DataStore* const store = cache.mMemPool->GetBlocks(1);
            DataWindow window(*store, 0, 512);
            TestCache::stamp(window, base);
            IOTracker iot(IOTracker::ReadWrite);
            ASSERT_EQ(cache.AddRange(0, base, 1, *store, iot), StatusCode::Success);
        }
        ASSERT_EQ(cache.mMemPool->mAvailableEntries, 0u);
        std::ostringstream out;
        EXPECT_EQ(cache.internalConsistencyCheck(out, true), StatusCode::Success);
        EXPECT_THAT(out.str(), HasSubstr("Range 0x0000000000000000-0x0000000000000001 checked ok"));
        EXPECT_THAT(out.str(), Not(HasSubstr("INCONSISTENT")));
        cache.mLock.LockExclusive();
        size_t listed = 0;
        for (Range& range : *cache.FindSet(0)) {
            EXPECT_NE(range.mStore, nullptr);
            ++listed;
        }
        cache.mLock.LockRelease();
        EXPECT_LT(listed, 4u) << "ranges were evicted for the scratch copies";
        EXPECT_EQ(MemoryPool::LRU::Of(*cache.mMemPool).mList.size(), listed);
    }
}

}  // namespace
