#include "util/LbaRange.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <vector>

#include "platform/Process.h"

namespace {

struct PairCase {
    LbaRange a;
    LbaRange b;
    bool overlaps;    // a.Overlaps(b)
    bool before;      // a < b
    bool superset;    // a.IsSuperset(b)
    bool subset;      // a.IsSubset(b)
    LbaRange merged;  // a after a.Merge(b)
};

// [start, end) written as start and count.
LbaRange R(uint64_t start, uint64_t end) {
    return LbaRange(start, end - start);
}

}  // namespace

TEST(LbaRange, RelationsAndMerge) {
    PairCase const cases[] = {
        // touching: disjoint, ordered, merge joins them
        {R(10, 15), R(15, 20), false, true, false, false, R(10, 20)},
        {R(15, 20), R(10, 15), false, false, false, false, R(10, 20)},
        // overlapping by one block: neither before the other
        {R(10, 15), R(14, 20), true, false, false, false, R(10, 20)},
        // strict containment both ways; equal ranges are neither superset nor subset
        {R(10, 20), R(12, 15), true, false, true, false, R(10, 20)},
        {R(12, 15), R(10, 20), true, false, false, true, R(10, 20)},
        {R(10, 20), R(10, 20), true, false, false, false, R(10, 20)},
        {R(10, 20), R(10, 15), true, false, true, false, R(10, 20)},
        {R(10, 20), R(15, 20), true, false, true, false, R(10, 20)},
        // disjoint with a gap: merge covers the gap, whichever order
        {R(100, 101), R(5, 6), false, false, false, false, R(5, 101)},
        {R(5, 6), R(100, 101), false, true, false, false, R(5, 101)},
        // empty ranges: one at b's start overlaps b, one at b's end does not; two never do
        {R(10, 10), R(10, 20), true, true, false, true, R(10, 20)},
        {R(20, 20), R(10, 20), false, false, false, true, R(10, 20)},
        {R(10, 20), R(20, 20), false, true, true, false, R(10, 20)},
        {R(5, 5), R(5, 5), false, true, false, false, R(5, 5)},
        {R(5, 5), R(7, 7), false, true, false, false, R(5, 7)},
        // an empty range at 0 is before nothing
        {R(0, 0), R(0, 10), true, false, false, true, R(0, 10)},
        {R(0, 0), R(100, 200), false, false, false, false, R(0, 200)},
    };
    for (PairCase const& c : cases) {
        SCOPED_TRACE(testing::Message() << "a=[" << c.a.start << "," << c.a.GetEnd() << ") b=[" << c.b.start
                                        << "," << c.b.GetEnd() << ")");
        EXPECT_EQ(c.a.Overlaps(c.b), c.overlaps);
        EXPECT_EQ(c.a < c.b, c.before);
        EXPECT_EQ(c.a.IsSuperset(c.b), c.superset);
        EXPECT_EQ(c.a.IsSubset(c.b), c.subset);
        LbaRange merged = c.a;
        merged.Merge(c.b);
        EXPECT_EQ(merged, c.merged);
    }
}

TEST(LbaRange, LastBlockEqualityAndReset) {
    EXPECT_EQ(R(10, 15).GetLastBlock(), 14u);
    EXPECT_EQ(LbaRange().GetLastBlock(), std::numeric_limits<uint64_t>::max());
    EXPECT_NE(R(5, 5), R(6, 6));
    LbaRange r(7, 9);
    r.Reset();
    EXPECT_EQ(r, LbaRange());
    LbaRange32 n{3, 4};
    n.Reset();
    EXPECT_EQ(n.start, 0u);
    EXPECT_EQ(n.numBlocks, 0u);
}

TEST(LbaRange, NarrowsAndWidens) {
    LbaRange32 narrow;
    narrow = LbaRange(0xFFFFFFFF, 1);
    EXPECT_EQ(narrow.start, 0xFFFFFFFFu);
    EXPECT_EQ(narrow.numBlocks, 1u);
    EXPECT_EQ(LbaRange(narrow), LbaRange(0xFFFFFFFF, 1));
}

TEST(LbaRangeDeathTest, NarrowingAValueBeyond32BitsIsFatal) {
    LbaRange32 narrow;
    // The report goes to standard output; the death test reads standard error.
    EXPECT_EXIT(
        {
            ::dup2(2, 1);
            narrow = LbaRange(uint64_t{1} << 32, 1);
        },
        testing::ExitedWithCode(kExitFatal), "GetHlbaAsUintX\\(rhs.start >> 32\\) \\(1\\)");
    EXPECT_EXIT(
        {
            ::dup2(2, 1);
            narrow = LbaRange(0, uint64_t{3} << 32);
        },
        testing::ExitedWithCode(kExitFatal), "GetHlbaAsUintX\\(rhs.numBlocks >> 32\\) \\(3\\)");
}

TEST(LbaRange, PacksAsSixteenLittleEndianBytesAtAnyAlignment) {
    PackedLbaRange packed = LbaRange(1, 2);
    std::vector<uint8_t> const expected = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> bytes(sizeof packed);
    std::memcpy(bytes.data(), &packed, sizeof packed);
    EXPECT_EQ(bytes, expected);

    // Unpacked in place from an odd offset of a buffer.
    alignas(8) uint8_t buffer[1 + sizeof(PackedLbaRange)] = {};
    PackedLbaRange const wide = LbaRange(0x0102030405060708, 0x1112131415161718);
    std::memcpy(buffer + 1, &wide, sizeof wide);
    auto const* stored = reinterpret_cast<PackedLbaRange const*>(buffer + 1);
    EXPECT_EQ(LbaRange(*stored), LbaRange(0x0102030405060708, 0x1112131415161718));
    EXPECT_EQ(buffer[1], 0x08);
    EXPECT_EQ(buffer[16], 0x11);
}
