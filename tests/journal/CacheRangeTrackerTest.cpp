#include "journal/CacheRangeTracker.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <random>
#include <vector>

namespace {

using Range = CacheRangeTracker::CacheRangeObject;

// The tree's ranges in order, checked for order on the way.
void inOrder(Range* node, std::vector<uint64_t>& starts) {
    if (node == nullptr) {
        return;
    }
    inOrder(node->pLeft, starts);
    EXPECT_TRUE(starts.empty() || starts.back() < node->mStart);
    starts.push_back(node->mStart);
    inOrder(node->pRight, starts);
}

class CacheRangeTrackerTest : public ::testing::Test {
  protected:
    Range* add(uint64_t start, uint32_t length) {
        return new Range(cache, root, ranges, start, length, nullptr, nullptr);
    }
    void drop(Range* range) {
        eraseAndSplay(root, range->mStart, range->End());
        ranges.erase(range->mLRUNode.mCRO);
        delete range;
    }

    CacheRangeTracker cache{"lTestLock"};
    Range* root = nullptr;
    dList<Range> ranges;
};

TEST_F(CacheRangeTrackerTest, ErasingRangesInAnyOrderKeepsTheRestOfTheTree) {
    std::vector<Range*> all;
    std::vector<uint64_t> starts;
    for (uint64_t i = 0; i < 200; ++i) {
        starts.push_back(i * 16);
    }
    std::mt19937 rng(7);
    std::shuffle(starts.begin(), starts.end(), rng);
    for (uint64_t start : starts) {
        all.push_back(add(start, 8));
    }
    EXPECT_EQ(ranges.size(), 200u);
    EXPECT_EQ(cache.GetElementSize(), 512u);

    std::shuffle(all.begin(), all.end(), rng);
    std::vector<uint64_t> left;
    for (Range* range : all) {
        left.push_back(range->mStart);
    }
    while (!all.empty()) {
        Range* const range = all.back();
        all.pop_back();
        left.pop_back();
        drop(range);
        std::vector<uint64_t> tree;
        inOrder(root, tree);
        std::vector<uint64_t> expected = left;
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(tree, expected);
    }
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(ranges.pHead, nullptr);
}

TEST_F(CacheRangeTrackerTest, ErasingARangeThatIsNotThereIsFatal) {
    Range* range = add(0x40, 0x10);
    EXPECT_DEATH(
        {
            ::dup2(2, 1);
            eraseAndSplay(root, 0x10, 0x20);
        },
        "couldn't find range to delete \\[0x00000010-0x00000020\\) instead found [0-9a-f]{8,} "
        "\\[0x00000040-0x00000050 IOT 0x00000000\\)");
    EXPECT_DEATH(
        {
            ::dup2(2, 1);
            eraseAndSplay(root, 0x40, 0x48);  // the start alone does not match
        },
        "couldn't find range to delete \\[0x00000040-0x00000048\\)");
    drop(range);
}

}  // namespace
