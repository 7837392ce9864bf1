// The range cache's structure: sets, the per-set splay tree and ordered list, the overlap tests,
// lock names, pins, the tracker's end and the diagnostic prints.
#include "journal/CacheRangeTracker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "journal/MemoryPoolLRU.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "support/Helpers.h"
#include "util/DataStore.h"
#include "util/HexPrint.h"
#include "util/MemoryPool.h"
#include "util/SharedMemoryPool.h"

namespace {

using Range = CacheRangeTracker::CacheRangeObject;
using Ranges = std::vector<Range*>;

// A tracker with a kind name of its own, so that the tests can tell the overridden name in lock
// names and reports from the base's "Base". Its elements are 512 bytes, as in the base trackers
// made below.
class ZmdtNamedCache : public CacheRangeTracker {
  public:
    ZmdtNamedCache() : CacheRangeTracker("lTestLock", 16, 512) {}
    char const* CacheName() override { return "ZMDT"; }
};

// Left subtree, node, right subtree: the ranges come out in ascending order, ready to compare with
// the set's list. The walk does not splay, so looking at the tree leaves its shape as it was.
void inOrder(Range* node, Ranges& out) {
    if (node != nullptr) {
        inOrder(node->mLeft, out);
        out.push_back(node);
        inOrder(node->mRight, out);
    }
}

// Steps on set 0 of one tracker, seen through both of its structures, the tree and the list. Tests
// may leave ranges behind, since the tracker deletes them at its end, but not a locked one: that
// end would wait for it.
class CacheRangeTrackerTest : public ::testing::Test {
  protected:
    // The tracker lock is held from SetUp to TearDown, as the steps under test require.
    void SetUp() override NO_THREAD_SAFETY_ANALYSIS { cache.mLock.LockExclusive(); }
    // The release has to come here, before the fixture and its cache member are destroyed.
    void TearDown() override NO_THREAD_SAFETY_ANALYSIS { cache.mLock.LockRelease(); }
    // The hold SetUp took, checked and told to the analysis, which does not follow it into the test.
    void holding() ASSERT_CAPABILITY(cache.mLock) { cache.mLock.assertHeld(); }

    // A range of set 0 without data, made by transaction `trans`.
    Range* add(uint64_t base, uint32_t count, uint32_t trans = 0) {
        holding();
        return cache.MakeCRO(0, base, count, nullptr, trans);
    }
    // RemoveFromSet takes the range out of the tree and the list while the object still exists;
    // deleting it first would leave both pointing at freed memory. The caller's pointer is dead
    // afterwards.
    void drop(Range* range) {
        range->RemoveFromSet();
        delete range;
    }
    // Returned by reference because findAndSplay and eraseAndSplay write the new root back through
    // it; with a copy of the pointer the set would keep a stale root.
    Range*& root() {
        holding();
        return cache.SplayRoot(0);
    }
    Ranges tree() {
        Ranges ranges;
        inOrder(root(), ranges);
        return ranges;
    }
    Ranges list() {
        holding();
        Ranges ranges;
        for (Range& range : *cache.FindSet(0)) {
            ranges.push_back(&range);
        }
        return ranges;
    }

    ZmdtNamedCache cache;
};

// Asking for set 7 makes sets 0 to 7, each with its splay root, so the later call for set 3 finds
// an existing one and adds nothing.
TEST_F(CacheRangeTrackerTest, SetsAreMadeDenseAndNamesCarryTheRange) {
    holding();
    dList<Range>* const seventh = cache.FindSet(7);
    EXPECT_EQ(cache.mSets.size(), 8u);
    EXPECT_EQ(cache.mSplayRoots.size(), 8u);
    EXPECT_EQ(seventh, &cache.mSets[7]);
    EXPECT_EQ(cache.FindSet(3), &cache.mSets[3]);
    EXPECT_EQ(cache.mSets.size(), 8u);

    char name[CacheRangeTracker::kSemNameSize];
    cache.buildSemName(name, 2, 0x100, 8, 0x2A);
    // The printed end is the last element, not the one after it: 0x100 + 8 - 1 = 0x107. The number
    // in brackets is the creating transaction.
    EXPECT_STREQ(name, "ZMDT 2 0x0000000000000100 - 0x0000000000000107 (0x0000002a)");
    Range* const range = cache.MakeCRO(2, 0x100, 8, nullptr, 0x2A);
    EXPECT_STREQ(range->mLock.GetName(), name);
    EXPECT_EQ(range->mCreatingTransID, 0x2Au);
    CacheRangeTracker base("lBaseLock", 1, 512);
    EXPECT_STREQ(base.CacheName(), "Base");
    EXPECT_EQ(base.GetElementSize(), 512u);
    EXPECT_EQ(base.CacheSetLockLevel(), 44u);
}

// The name is written by hand; it reads as the formatted print of the same fields, at the limits
// of each field and when the kind leaves too little room.
TEST_F(CacheRangeTrackerTest, RangeNamesReadAsTheirFormattedPrint) {
    // As long as the whole name buffer, so with its terminator it cannot fit. Used from its start
    // it crowds out every other field; used from offset 40 it leaves some room for them.
    std::string const longKind(CacheRangeTracker::kSemNameSize, 'k');
    // A null kind stands for the tracker's own CacheName, here "ZMDT", while an empty kind stays
    // empty and the name begins with the space. The range at UINT64_MAX - 7 with 8 elements ends
    // on the highest number: the sum wraps to 0 and the subtraction brings it back to UINT64_MAX.
    struct Case {
        char const* kind;
        uint32_t set;
        uint64_t lba;
        uint32_t count;
        uint32_t trans;
    } const cases[] = {
        {nullptr, 0, 0, 1, 0},
        {"HLBA", 4294967295u, 0xFEDCBA9876543210ull, 0x10, 0xFFFFFFFFu},
        {"stripe", 10, UINT64_MAX - 7, 8, 1},
        {"", 9, 1, 0xFFFFFFFFu, 0x80000000u},
        {longKind.c_str() + 40, 123456, 0xABCDEF, 0x20, 0x1234},
        {longKind.c_str(), 1, 2, 3, 4},
    };
    for (Case const& c : cases) {
        char made[CacheRangeTracker::kSemNameSize];
        char printed[CacheRangeTracker::kSemNameSize];
        cache.buildSemName(made, c.set, c.lba, c.count, c.trans, c.kind);
        // snprintf cuts the text at the buffer's size and still terminates it, so the handwritten
        // name has to be cut at the same character to compare equal.
        std::snprintf(printed, sizeof printed, "%s %lu 0x%16.16llx - 0x%16.16llx (0x%8.8lx)",
                      c.kind != nullptr ? c.kind : "ZMDT", static_cast<unsigned long>(c.set),
                      static_cast<unsigned long long>(c.lba),
                      static_cast<unsigned long long>(c.lba + c.count - 1),
                      static_cast<unsigned long>(c.trans));
        EXPECT_STREQ(made, printed) << "set " << c.set << " lba " << c.lba;
    }
}

TEST(CacheRangeTracker, TheSharedFormTakesItsBlocksFromTheRegion) {
    CacheRangeTracker cache("lSharedCacheLock", "/kovTestCacheRegion", 4, 512);
    // The cast yields null for any other kind of pool, so it proves which one this constructor
    // made as well as giving access to the region's address.
    auto* const pool = dynamic_cast<SharedMemoryPool*>(cache.mMemPool);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(cache.mOwnsMemPool, 1u);
    cache.mLock.LockExclusive();
    // Made without a store, so that the read below has to fetch the blocks itself. Four elements
    // use up the pool of four, which is why no entry is available afterwards, and the first block
    // lies at the very start of the region.
    Range* const range = cache.MakeCRO(0, 0, 4, nullptr, 0);
    cache.mLock.LockRelease();
    IOTracker iot(IOTracker::ReadOnly);
    ASSERT_EQ(cache.ReadRangeNotPresent(0, *range, iot, false), StatusCode::Success);
    EXPECT_EQ(range->mStore->mStore.front().GetData(), pool->pVirtAddress);
    EXPECT_EQ(pool->mAvailableEntries, 0u);
}

TEST(CacheRangeTracker, TheOverlapTestsAndTheRangeCheckAnswerByTheirTables) {
    struct Overlap {
        uint64_t a, b, c, d;
        int inclusive;  // CheckRangesOverlap
        int exact;      // CheckRangesOverlap2
    };
    // The answer is -1 when [a, b) lies after the second range, 1 when it lies before it and 0
    // when they meet. The two tests differ in d: the first counts it as the last element, the
    // second as the end. For [0x10, 0x20) against 0x0 and 0x10, the first sees element 0x10 in
    // both and answers 0, the second answers -1.
    Overlap const overlaps[] = {
        {0x10, 0x20, 0x0, 0x10, 0, -1},   // touching at d
        {0x10, 0x20, 0x0, 0xF, -1, -1},   // wholly after Y's last element
        {0x0, 0x10, 0x10, 0x1F, 1, 1},    // wholly before
        {0x18, 0x20, 0x10, 0x1F, 0, 0},   // starts inside
        {0x8, 0x18, 0x10, 0x1F, 0, 0},    // ends inside
        {0x8, 0x30, 0x10, 0x1F, 0, 0},    // covers
        {0x18, 0x18, 0x10, 0x20, 0, 0},   // empty, inside
        {0x20, 0x30, 0x10, 0x20, 0, -1},  // starts at d
    };
    for (Overlap const& o : overlaps) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << "[" << o.a << ", " << o.b << ") [" << o.c << ", " << o.d << ")");
        EXPECT_EQ(CacheRangeTracker::CheckRangesOverlap(o.a, o.b, o.c, o.d), o.inclusive);
        EXPECT_EQ(CacheRangeTracker::CheckRangesOverlap2(o.a, o.b, o.c, o.d), o.exact);
    }

    CacheRangeTracker cache("lRangeCheckLock", 1, 512);
    struct Valid {
        uint64_t lba;
        uint32_t count;
        StatusCode answer;
    };
    // The end, lba + count, must itself fit in 64 bits. UINT64_MAX - 31 plus 0x20 is 2^64, which
    // wraps to 0 and is refused, although the last element would still have a number; one lower,
    // the end is UINT64_MAX and passes. A count of zero passes even at UINT64_MAX.
    Valid const ranges[] = {
        {UINT64_MAX - 31, 0x20, StatusCode::CACHE_InvalidRange},  // ends exactly at 2^64
        {UINT64_MAX - 32, 0x20, StatusCode::Success},
        {UINT64_MAX, 1, StatusCode::CACHE_InvalidRange},
        {UINT64_MAX, 0, StatusCode::Success},
        {0, UINT32_MAX, StatusCode::Success},
    };
    for (Valid const& v : ranges) {
        EXPECT_EQ(cache.IsSetAndRangeValid(123, v.lba, v.count), v.answer)
            << std::hex << v.lba << " + " << v.count;
    }
}

TEST_F(CacheRangeTrackerTest, SplayingFindsTheHoldingRangeOrANeighbour) {
    Range* const r0 = add(0x0, 0x10);
    Range* const r2 = add(0x20, 0x10);
    Range* const empty = add(0x40, 0);
    Range* const r5 = add(0x50, 0x10);
    Ranges const all{r0, r2, empty, r5};
    struct Case {
        uint64_t key, keyEnd;
        Ranges answers;
    };
    // A key in a hole may bring up either neighbour, depending on the tree's shape: 0x18 lies
    // between [0x0, 0x10) and [0x20, 0x30), so both are accepted. An empty range is found by an
    // empty key at its base, and a key past the end gives the last range. Each case starts from
    // the shape the previous one left.
    Case const cases[] = {
        {0x25, 0x26, {r2}}, {0x18, 0x19, {r0, r2}}, {0x40, 0x40, {empty}},
        {0x70, 0x71, {r5}}, {0x0, 0x1, {r0}},
    };
    for (Case const& c : cases) {
        Range* const found = findAndSplay(root(), c.key, c.keyEnd);
        EXPECT_EQ(found, root());
        EXPECT_NE(std::find(c.answers.begin(), c.answers.end(), found), c.answers.end()) << std::hex << c.key;
        EXPECT_EQ(tree(), all) << "splaying keeps the order";
    }
    Range* none = nullptr;
    EXPECT_EQ(findAndSplay(none, 5, 6), nullptr);
}

// Inserts, lookups and erases in any order keep the tree and the list holding the same ranges, in
// order, and the list's order is what ValidateSet checks.
TEST_F(CacheRangeTrackerTest, RandomInsertsAndErasesKeepTheTreeAndTheListEqualAndOrdered) {
    holding();
    // The fixed seed makes each run take the same steps, so a failing step number can be
    // reproduced.
    std::mt19937 random(16);
    std::map<uint64_t, Range*> model;
    // Whether a new range would overlap nothing in the model; add() on an overlap would end the
    // process. The next range must not start before the new end, and the previous one must have
    // ended by the new base. Beside [0x10, 0x20), a base of 0x20 fits and 0x1F does not; base 0x8
    // fits with 8 elements but not with 9.
    auto fits = [&](uint64_t base, uint32_t count) {
        auto after = model.lower_bound(base);
        if (after != model.end() && after->first < base + count) {
            return false;
        }
        return after == model.begin() || std::prev(after)->second->GetRangeEnd() <= base;
    };
    for (int step = 0; step < 10000; ++step) {
        unsigned const action = random() % 10;
        // Half of the draws try an insert, three in ten erase and the rest look up. With 300
        // ranges in the model an insert draw falls through to an erase, and with none an erase
        // draw falls through to a lookup, so the model stays bounded and an empty one is never
        // indexed.
        if (action < 5 && model.size() < 300) {
            uint64_t const base = random() % 20000;
            auto const count = uint32_t(1 + random() % 64);
            if (fits(base, count)) {
                model[base] = add(base, count, step);
            }
        } else if (action < 8 && !model.empty()) {
            auto victim = std::next(model.begin(), long(random() % model.size()));
            drop(victim->second);
            model.erase(victim);
        } else {
            uint64_t const key = random() % 20000;
            // A lookup changes the tree's shape but must not change its order, which the
            // comparison after this step checks.
            findAndSplay(root(), key, key + 1);
        }
        Ranges expected;
        for (auto const& [base, range] : model) {
            expected.push_back(range);
        }
        ASSERT_EQ(tree(), expected) << "step " << step;
        ASSERT_EQ(list(), expected) << "step " << step;
        // Does its own fatal check of the list's order, so a false alarm from it would end the
        // test here.
        cache.ValidateSet(0);
    }
    for (auto const& [base, range] : model) {
        drop(range);
    }
    EXPECT_EQ(root(), nullptr);
    EXPECT_EQ(cache.FindSet(0)->pHead, nullptr);
}

TEST_F(CacheRangeTrackerTest, InsertingOverARangeIsFatalButTouchingIsNot) {
    add(0x0, 0x10);
    add(0x10, 0x10, 0x7);  // touching
    add(0x28, 0x10);
    EXPECT_EQ(list().size(), 3u);
    struct Case {
        uint64_t base;
        uint32_t count;
        char const* report;
    };
    // The ranges present are [0x0, 0x10), [0x10, 0x20) and [0x28, 0x38). The second and third
    // cases both end at 0x29 and so overlap the last one by the single element 0x28. The fourth is
    // empty but lies inside [0x0, 0x10), which is refused too.
    Case const cases[] = {
        {0x18, 0x10,
         "CacheManager:[0-9]+ inserting range that already exists \\[0x00000018-0x00000028 IOT 0x0000002a\\) "
         "over "
         "node [0-9a-f]{8,} \\[0x00000010-0x00000020 IOT 0x00000007\\)(.|\n)*Assertion failed: false"},
        // Clear of the range the splay brings up, but not of its neighbour.
        {0x20, 0x9, "over node [0-9a-f]{8,} \\[0x00000028-0x00000038"},
        {0x27, 0x2, "inserting range that already exists \\[0x00000027-0x00000029"},
        {0x8, 0x0, "over node [0-9a-f]{8,} \\[0x00000000-0x00000010"},
    };
    for (Case const& c : cases) {
        // The statement runs in a child process, so the failed insert never reaches this tree and
        // every case meets the same three ranges. The dup2 sends the child's standard output to
        // standard error, the only stream the death test matches.
        EXPECT_DEATH(
            {
                ::dup2(2, 1);
                add(c.base, c.count, 0x2A);
            },
            c.report);
    }
}

TEST_F(CacheRangeTrackerTest, ErasingNeedsTheRangesBaseOrEnd) {
    holding();
    Range* const range = add(0x40, 0x10, 0x2A);
    // The splay brings up [0x40, 0x50), the only range, and neither its base nor its end matches
    // [0x10, 0x20). Erasing what was found regardless would remove the wrong range, hence the
    // fatal report.
    EXPECT_DEATH(
        {
            ::dup2(2, 1);
            eraseAndSplay(root(), 0x10, 0x20);
        },
        "CacheManager:[0-9]+ couldn't find range to delete \\[0x00000010-0x00000020\\) instead found "
        "[0-9a-f]{8,} "
        "\\[0x00000040-0x00000050 IOT 0x0000002a\\)(.|\n)*Function   : eraseAndSplay");
    eraseAndSplay(root(), 0x40, 0x48);  // the base alone names it
    EXPECT_EQ(root(), nullptr);
    // eraseAndSplay changed only the tree, so the list entry is taken out by hand before the range
    // is deleted.
    cache.FindSet(0)->erase(range->mSelf);
    delete range;
}

TEST_F(CacheRangeTrackerTest, ValidateSetCatchesAListOutOfOrder) {
    holding();
    add(0x0, 0x10);
    Range* const later = add(0x20, 0x10);
    // The child moves the range at 0x20 to the front of the list and leaves the tree alone. The
    // walk then meets base 0 after base 32, which is the pair of numbers in the expected message.
    // The list in this process stays in order.
    EXPECT_DEATH(
        {
            ::dup2(2, 1);
            dList<Range>& set = *cache.FindSet(0);
            set.erase(later->mSelf);
            set.insert(set.begin(), *later);
            cache.ValidateSet(0);
        },
        "itStart->GetRangeBase\\(\\) \\(0\\) asserted to be  >= lastRangeStart \\(32\\)");
}

TEST_F(CacheRangeTrackerTest, ARangeHeldOnlyByTheLRUListIsEvictableUntilPinned) {
    holding();
    DataStore* const store = cache.mMemPool->GetBlocks(2);
    Range* const range = cache.MakeCRO(0, 0x10, 2, store, 1);
    // Gives up the reference that came with GetBlocks. The one reference left is the one counted
    // for the LRU list, which is what makes the range evictable; keeping ours would pin it.
    store->DecRef();
    EXPECT_EQ(range->mOnLRU, 1u);
    EXPECT_EQ(store->mRefCount, 1);
    EXPECT_EQ(store->mLRUCount, 1);
    EXPECT_TRUE(range->IsEvictable());
    range->PreventEviction();
    EXPECT_FALSE(range->IsEvictable());
    range->AllowEviction();
    EXPECT_TRUE(range->IsEvictable());
    {
        DataWindow client(*store, 0, 512);
        EXPECT_FALSE(range->IsEvictable()) << "a window over its data holds it";
    }

    // A copy shares the store under a lock of its own, off the LRU list and out of the set.
    {
        // Each copy takes a reference of its own on the store, and the closing brace gives them
        // back, so the count is 1 again below. The copy made without a name takes over the
        // original's lock name.
        Range copy(*range, "copied");
        EXPECT_STREQ(copy.mLock.GetName(), "copied");
        EXPECT_EQ(copy.mStore, store);
        EXPECT_EQ(store->mRefCount, 2);
        EXPECT_EQ(copy.mOnLRU, 0u);
        EXPECT_EQ(copy.mCreatingTransID, 1u);
        Range sameName(*range);
        EXPECT_STREQ(sameName.mLock.GetName(), range->mLock.GetName());
    }
    EXPECT_EQ(store->mRefCount, 1);

    // Without data it is evictable; the base's read gives it fresh blocks and lists it.
    Range* const gap = add(0x40, 3);
    EXPECT_TRUE(gap->IsEvictable());
    IOTracker iot(IOTracker::ReadOnly);
    // Allocates the missing blocks, one per element, and puts the range on the LRU list, so from
    // here on it is subject to the same eviction rules as the first range.
    EXPECT_EQ(cache.ReadRangeNotPresent(0, *gap, iot, false), StatusCode::Success);
    ASSERT_NE(gap->mStore, nullptr);
    EXPECT_EQ(gap->mStore->GetLength(), 3u * 512);
    EXPECT_EQ(gap->mOnLRU, 1u);
}

TEST_F(CacheRangeTrackerTest, AViewsLastUnpinEndsItAndItsMarksFollowTheJournal) {
    Range* const first = add(0x0, 4);
    Range* const second = add(0x4, 4);
    IOTracker iot(IOTracker::ReadWrite);
    uint32_t const views = ObjectPool<CacheTrackerObject>::mAllocated;
    // Must come from the heap, because the last AllowEviction deletes the view. It covers [0x2,
    // 0x6), the end of the first range and the start of the second; its range list is filled by
    // hand, without taking their locks.
    auto* const cto = new CacheTrackerObject(0, 0x2, 4, iot);
    cto->mCROs = {first, second};

    // Two marks leave the view's mDirty at 1 but count twice in each range, so it takes two
    // cleanings to bring a range's count back to zero.
    cto->MarkRangeDirty();
    cto->MarkRangeDirty();
    EXPECT_EQ(cto->mDirty, 1u);
    EXPECT_EQ(first->mDirtyCount.load(), 2u);
    // Pins and marks are counted apart: the cleanings below clear the marks and leave both pins in
    // place, so the view outlives its last MarkRangeClean.
    cto->PreventEviction();
    cto->MarkRangeClean();
    cto->PreventEviction();
    cto->MarkRangeClean();
    EXPECT_EQ(cto->mDirty, 0u);
    EXPECT_EQ(second->mDirtyCount.load(), 0u);
    EXPECT_EQ(cto->mEvictionLocks.load(), 2u);
    cto->AllowEviction();
    EXPECT_EQ(ObjectPool<CacheTrackerObject>::mAllocated, views + 1) << "one pin left";
    // Drops the last pin and with it the view; cto must not be used after this call.
    cto->AllowEviction();
    EXPECT_EQ(ObjectPool<CacheTrackerObject>::mAllocated, views);
}

TEST_F(CacheRangeTrackerTest, TheDumpsShowTheViewItsRangesAndTheTree) {
    Range* const left = add(0x0, 0x10);
    Range* const range = add(0x20, 0x10, 0x2A);
    add(0x40, 0x10);
    IOTracker iot(IOTracker::ReadWrite);
    // This view lives on the stack, so it must not go through a pin and unpin, whose last step
    // deletes the view.
    CacheTrackerObject cto(3, 0x24, 4, iot);
    cto.mCROs = {range};
    range->mDirtyCount = 2;
    std::ostringstream printed;
    printed << cto;
    std::ostringstream expected;
    // The addresses differ from run to run and are therefore printed into the expected text with
    // the same HexPrint. The view's line shows the end after its last element, 0x24 + 4 = 0x28,
    // while the range's line shows the last element itself, 0x20 + 16 - 1 = 0x2f.
    expected << "CTO 0x" << HexPrint(reinterpret_cast<uintptr_t>(&cto))
             << " STATE set: 3 range: 0x0000000000000024 - 0x0000000000000028 (4 entries) mLen = 4 # "
                "evictionLocks 0\n"
             << "CRO " << HexPrint(reinterpret_cast<uintptr_t>(range))
             << " STATE stored: 0x0000000000000020 - 0x000000000000002f (16 entries) range: = "
                "0x0000000000000020 - "
                "0x000000000000002f (16 entries)\n"
                "Status: DIRTY (count = 2) Not on an LRU list. Unlocked. Creating transID 0x0000002a\n"
                "no store allocated\n";
    EXPECT_EQ(printed.str(), expected.str());

    (void)range->mLock.LockExclusiveExtending(iot);
    std::ostringstream locked;
    locked << *range;
    EXPECT_NE(locked.str().find(" LOCKED by transactionID " +
                                [&] {
                                    std::ostringstream id;
                                    id << HexPrint(iot.getID());
                                    return id.str();
                                }()),
              std::string::npos);
    // The range has to be unlocked before the fixture goes, since the tracker's end waits for held
    // ranges.
    range->mLock.LockReleaseExtending();
    iot.lockRelease();
    range->mDirtyCount = 0;

    cto.mDeleted = 1;
    std::ostringstream deleted;
    deleted << cto;
    EXPECT_NE(deleted.str().find("\n BAD CTO - DELETED FLAG SET\n"), std::string::npos);
    cto.mCROs.clear();

    // Splaying the middle one of three ranges to the root leaves one on each side, so the shape
    // printed below is fixed whatever the tree looked like before.
    findAndSplay(root(), 0x20, 0x21);  // [0x20, 0x30) at the root, a child on each side
    EXPECT_EQ(root(), range);
    EXPECT_EQ(range->mLeft, left);
    std::ostringstream shape;
    displaySplay(shape, root(), 0);
    // A node with children is printed once before each descent, hence the root's two lines; the
    // bounds are decimal, so [32, 48) is [0x20, 0x30).
    EXPECT_EQ(shape.str(),
              "node: depth 0[32, 48) going left\n"
              "node: depth 1[0, 16) no children\n"
              "node: depth 0[32, 48) going right\n"
              "node: depth 1[64, 80) no children\n");
    std::ostringstream none;
    displaySplay(none, nullptr, 0);
    EXPECT_EQ(none.str(), "empty splay list\n");
}

// The tracker's end waits while a task holds one of its ranges, then deletes them all.
TEST(CacheRangeTrackerEnd, WaitsForAHeldRangeThenDeletesEverything) {
    // On the heap because a task deletes it while this test goes on watching. Its ranges lie in
    // sets 1 and 4, one with data and two without, so the end has more than one set to empty.
    auto* const cache = new CacheRangeTracker("lEndingLock", 4, 512);
    cache->mLock.LockExclusive();
    DataStore* const store = cache->mMemPool->GetBlocks(1);
    cache->MakeCRO(1, 0, 1, store, 0);
    store->DecRef();
    Range* const held = cache->MakeCRO(1, 8, 1, nullptr, 0);
    cache->MakeCRO(4, 8, 1, nullptr, 0);
    cache->mLock.LockRelease();

    std::atomic<bool> holding{false}, release{false}, started{false}, ended{false};
    kovtest::spawnTask("tHolder", [&] {
        (void)held->mLock.LockExclusive();
        holding = true;
        while (!release) {
            taskDelay(1);
        }
        // The holder's last use of the range: once it is released, the other task may delete it at
        // any moment.
        held->mLock.LockRelease();
    });
    // Without this wait the tracker could be deleted before the holder has its lock, and the
    // holder would then lock a deleted range.
    ASSERT_TRUE(kovtest::eventually([&] { return holding.load(); }));
    kovtest::spawnTask("tEnder", [&] {
        started = true;
        delete cache;
        ended = true;
    });
    ASSERT_TRUE(kovtest::eventually([&] { return started.load(); }));
    // Gives the deleting task time to reach its wait, as started is set before the delete begins.
    // On a slow machine the check below could pass too early, but it cannot fail wrongly.
    taskDelay(6);
    EXPECT_FALSE(ended.load()) << "the end waits for the held range";
    release = true;
    // Also keeps this function from returning while the tasks still use its local flags, which
    // they hold by reference.
    EXPECT_TRUE(kovtest::eventually([&] { return ended.load(); }));
}

}  // namespace
