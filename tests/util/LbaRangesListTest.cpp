/*
 * Checks a sorted list of block ranges that merges on insert, trims or splits on erase, and
 * translates between a block address and its position among the held blocks. Tables of cases build
 * a list, apply one operation and compare the printed ranges with the expected ones. A randomized
 * test then runs inserts and erases against a bitmap and compares blocks, order and positions
 * after each step.
 */
#include "util/LbaRangesList.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <sstream>
#include <vector>

namespace {

using Ranges = std::vector<LbaRange>;

// [start, end) written as start and count.
LbaRange R(uint64_t start, uint64_t end) {
    // The end is exclusive and must not be below the start, or the unsigned difference wraps.
    // R(40, 40) is an empty range at 40.
    return LbaRange(start, end - start);
}

// push_back stores ranges as given, without merging or sorting, so a table can also describe lists
// that insert would not produce.
LbaRangesList listOf(Ranges const& ranges) {
    LbaRangesList list;
    for (LbaRange const& r : ranges) {
        list.push_back(r);
    }
    return list;
}

// Empty ranges show up too, as in "[40,40)", so a comparison of texts also notices a range that
// holds no block.
std::string show(LbaRangesList const& list) {
    std::ostringstream out;
    for (LbaRange const& r : list) {
        out << "[" << r.start << "," << r.GetEnd() << ")";
    }
    return out.str();
}

// Negative, so it cannot collide with an index or with size(), which stands for the end.
constexpr int kNoHint = -1;

struct EraseCase {
    Ranges before;
    LbaRange erased;
    int hint;  // index of the hint range, size() for the end, kNoHint for none
    bool answer;
    Ranges after;
};

}  // namespace

// Inserting [1,9) into [0,2) [4,6) [8,10) [20,30) meets the first three ranges. They become one,
// from the lowest start 0 to the highest end 10, and [20,30) stays as it is.
TEST(LbaRangesList, InsertMergesOverlappingAndTouchingRanges) {
    struct Case {
        Ranges before;
        LbaRange inserted;
        Ranges after;
    } const cases[] = {
        {{}, R(5, 10), {R(5, 10)}},
        {{R(0, 10), R(15, 20)}, R(10, 15), {R(0, 20)}},    // touches both sides
        {{R(10, 20)}, R(12, 13), {R(10, 20)}},             // already held
        {{R(10, 20)}, R(5, 12), {R(5, 20)}},               // overlaps the front
        {{R(10, 20)}, R(20, 25), {R(10, 25)}},             // touches the end
        {{R(10, 20)}, R(21, 25), {R(10, 20), R(21, 25)}},  // a gap of one block
        {{R(10, 20)}, R(0, 9), {R(0, 9), R(10, 20)}},      // before, with a gap
        {{R(0, 2), R(4, 6), R(8, 10), R(20, 30)}, R(1, 9), {R(0, 10), R(20, 30)}},
        {{R(0, 10), R(20, 30)}, R(40, 40), {R(0, 10), R(20, 30), R(40, 40)}},  // empty: kept in place
        {{R(0, 10), R(20, 30)}, R(15, 15), {R(0, 10), R(15, 15), R(20, 30)}},
        {{R(0, 10), R(20, 30)}, R(10, 10), {R(0, 10), R(20, 30)}},  // empty, touching: absorbed
    };
    for (auto const& c : cases) {
        LbaRangesList list = listOf(c.before);
        list.insert(c.inserted);
        EXPECT_EQ(show(list), show(listOf(c.after)))
            << "inserting [" << c.inserted.start << "," << c.inserted.GetEnd() << ") into "
            << show(listOf(c.before));
    }
}

// Erasing [5,25) from [0,10) [12,14) [20,30) cuts the first range to [0,5), drops the second whole
// and leaves [25,30) of the third.
TEST(LbaRangesList, EraseTrimsSplitsAndRemoves) {
    EraseCase const cases[] = {
        {{R(10, 20)}, R(12, 13), kNoHint, true, {R(10, 12), R(13, 20)}},
        {{R(0, 10), R(12, 14), R(20, 30)}, R(5, 25), kNoHint, true, {R(0, 5), R(25, 30)}},
        {{R(0, 10)}, R(40, 50), kNoHint, false, {R(0, 10)}},
        {{R(0, 10), R(20, 30)}, R(12, 18), kNoHint, false, {R(0, 10), R(20, 30)}},  // in the gap
        {{}, R(0, 10), kNoHint, false, {}},
        {{R(0, 10)}, R(0, 10), kNoHint, true, {}},
        {{R(0, 10)}, R(0, 4), kNoHint, true, {R(4, 10)}},
        {{R(0, 10)}, R(6, 10), kNoHint, true, {R(0, 6)}},
        {{R(5, 10)}, R(0, 7), kNoHint, true, {R(7, 10)}},  // covers the front
        {{R(0, 10), R(20, 30)}, R(5, 22), kNoHint, true, {R(0, 5), R(22, 30)}},
        {{R(0, 10), R(20, 30)}, R(0, 30), kNoHint, true, {}},
        {{R(0, 10), R(20, 30), R(40, 50)}, R(0, 100), kNoHint, true, {}},  // removes every range
        // A hint past the range searches again from the first range.
        {{R(0, 10)}, R(5, 8), 1, true, {R(0, 5), R(8, 10)}},
        {{R(0, 10), R(20, 30)}, R(2, 4), 1, true, {R(0, 2), R(4, 10), R(20, 30)}},
        {{R(0, 10), R(20, 30)}, R(22, 24), 1, true, {R(0, 10), R(20, 22), R(24, 30)}},
        {{R(0, 10), R(20, 30)}, R(12, 18), 1, false, {R(0, 10), R(20, 30)}},
    };
    for (auto const& c : cases) {
        LbaRangesList list = listOf(c.before);
        // Left default-constructed when the case has no hint, which erase takes as a search from
        // the start.
        LbaRangesList::iterator hint;
        if (c.hint != kNoHint) {
            // Index 1 in a list of one range gives end(), so the end is covered as a hint as well.
            hint = std::next(list.begin(), c.hint);
        }
        // The hint may change where the search begins, but neither the answer nor the resulting
        // list.
        EXPECT_EQ(list.erase(c.erased, hint), c.answer);
        EXPECT_EQ(show(list), show(listOf(c.after)))
            << "erasing [" << c.erased.start << "," << c.erased.GetEnd() << ") from "
            << show(listOf(c.before));
    }
}

TEST(LbaRangesList, PositionsInTheOverallRange) {
    // The two ranges hold 10 and 5 blocks, so positions 0 to 9 lie in the first and 10 to 14 in
    // the second. Address 198 is 2 blocks short of 200, whose position is 10, which gives 8.
    LbaRangesList const list = listOf({R(100, 110), R(200, 205)});
    EXPECT_EQ(list.GetPositionOfLbaInOverallRange(100), 0u);
    EXPECT_EQ(list.GetPositionOfLbaInOverallRange(105), 5u);
    // The end of a range answers its first position plus its length, 0 + 10, and not the value for
    // an address in a gap.
    EXPECT_EQ(list.GetPositionOfLbaInOverallRange(110), 10u);  // just past a range
    EXPECT_EQ(list.GetPositionOfLbaInOverallRange(200), 10u);
    EXPECT_EQ(list.GetPositionOfLbaInOverallRange(205), 15u);
    EXPECT_EQ(list.GetPositionOfLbaInOverallRange(300), 4294967295u);
    // In a gap: the next range's first position less the gap's remaining length.
    EXPECT_EQ(list.GetPositionOfLbaInOverallRange(198), 8u);

    EXPECT_EQ(list.GetLBAFromPositionInRange(0), 100u);
    EXPECT_EQ(list.GetLBAFromPositionInRange(9), 109u);
    EXPECT_EQ(list.GetLBAFromPositionInRange(10), 200u);
    EXPECT_EQ(list.GetLBAFromPositionInRange(14), 204u);
    // Position 15 equals the total number of blocks, so it is the first one without an address.
    EXPECT_EQ(list.GetLBAFromPositionInRange(15), 4294967295u);
    EXPECT_EQ(list.GetTotalLogicalBlocksInOverallRange(), 15u);

    LbaRangesList const empty;
    EXPECT_EQ(empty.GetPositionOfLbaInOverallRange(0), 0xFFFFFFFFu);
    EXPECT_EQ(empty.GetLBAFromPositionInRange(0), 0xFFFFFFFFu);
    EXPECT_EQ(empty.GetTotalLogicalBlocksInOverallRange(), 0u);

    // Beyond 32 bits the lookups still answer the 32-bit "beyond" value, not 2^64 - 1.
    LbaRangesList const high = listOf({R(uint64_t{1} << 40, (uint64_t{1} << 40) + 8)});
    EXPECT_EQ(high.GetLBAFromPositionInRange(3), (uint64_t{1} << 40) + 3);
    // The range ends at 2^40 + 8, and an end still has a position, so 2^40 + 9 is the first
    // address beyond.
    EXPECT_EQ(high.GetPositionOfLbaInOverallRange((uint64_t{1} << 40) + 9), LbaRangesList::kBeyond);
}

// Random inserts and erases against a bitmap of the same blocks: the list always holds exactly the
// model's blocks in normal form, and erase answers whether any block was there.
TEST(LbaRangesList, AgreesWithABitmapModel) {
    constexpr uint64_t kBlocks = 300;
    // The fixed seed gives the same sequence on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (int run = 0; run < 20; ++run) {
        LbaRangesList list;
        // A range starts at 299 at most and has up to 40 blocks, so it ends by 339, within the 364
        // entries.
        std::vector<bool> model(kBlocks + 64, false);
        for (int step = 0; step < 300; ++step) {
            uint64_t const start = rng() % kBlocks;
            // At least one block long, because an empty range may be kept in the list and would
            // break the check for non-empty ranges.
            LbaRange const r(start, 1 + rng() % 40);
            if (rng() % 2 == 0) {
                list.insert(r);
                for (uint64_t b = r.start; b < r.GetEnd(); ++b) {
                    model[b] = true;
                }
            } else {
                bool held = false;
                for (uint64_t b = r.start; b < r.GetEnd(); ++b) {
                    // Each bit is read before it is cleared, so held tells whether the erase had
                    // anything to remove.
                    held = held || model[b];
                    model[b] = false;
                }
                ASSERT_EQ(list.erase(r), held);
            }
            std::vector<bool> fromList(model.size(), false);
            uint64_t previousEnd = 0;
            bool first = true;
            for (LbaRange const& range : list) {
                ASSERT_GT(range.numBlocks, 0u);
                // The comparison is strict: [0,5) followed by [5,8) fails, since touching ranges
                // should have been merged. The first range has no predecessor and is exempt.
                ASSERT_TRUE(first || range.start > previousEnd) << show(list);
                for (uint64_t b = range.start; b < range.GetEnd(); ++b) {
                    fromList[b] = true;
                }
                previousEnd = range.GetEnd();
                first = false;
            }
            ASSERT_EQ(fromList, model) << show(list);
            // The n-th held block sits at position n, both ways.
            uint64_t position = 0;
            // position counts the held blocks seen so far, so it ends as the total that the list
            // must report.
            for (uint64_t b = 0; b < model.size(); ++b) {
                if (model[b]) {
                    ASSERT_EQ(list.GetPositionOfLbaInOverallRange(b), position);
                    ASSERT_EQ(list.GetLBAFromPositionInRange(position), b);
                    ++position;
                }
            }
            ASSERT_EQ(list.GetTotalLogicalBlocksInOverallRange(), position);
        }
    }
}

TEST(LbaRangesList, ConstructionComparisonAndPrinting) {
    // Equal ranges stay separate here, as construction from a count does not merge them.
    LbaRangesList const copies(2, R(3, 5));
    EXPECT_EQ(copies.size(), 2u);
    EXPECT_TRUE(copies == listOf({R(3, 5), R(3, 5)}));
    EXPECT_FALSE(copies == listOf({R(3, 5)}));
    EXPECT_TRUE(LbaRangesList(0, R(3, 5)).empty());

    LbaRangesList list = listOf({R(0, 2), R(4, 6), R(8, 10)});
    EXPECT_EQ(show(LbaRangesList(list)), "[0,2)[4,6)[8,10)");
    // Removes the second and third ranges; the returned iterator follows the last one removed,
    // here end().
    auto after = list.erase(std::next(list.begin()), list.end());
    EXPECT_TRUE(after == list.end());
    EXPECT_EQ(show(list), "[0,2)");

    std::ostringstream out;
    // The stream is set to hex, yet the ranges must print in decimal: 10 and 20, not a and 14.
    out << std::hex << listOf({R(10, 30), R(100, 101)});
    EXPECT_EQ(out.str(), "LBA 10 numBlocks 20\nLBA 100 numBlocks 1\n");
    out << 255;
    EXPECT_EQ(out.str().substr(out.str().size() - 2), "ff");  // the caller's format is kept

    std::ostringstream none;
    none << LbaRangesList();
    EXPECT_EQ(none.str(), "");
}
