#include <gtest/gtest.h>

#include <cstdint>

#include "util/ExposedBoolVector.h"

namespace {

// Bits on both sides of word boundaries, and ranges that start, end or lie inside one word.
TEST(ExposedBoolVector, CountsAndFindsAcrossWordBoundaries) {
    ExposedBoolVector bits(130);
    for (uint32_t n : {0u, 31u, 32u, 63u, 64u, 100u, 129u}) {
        bits.set(n);
    }
    struct Case {
        uint32_t first;
        uint32_t end;
        uint32_t count;
        uint32_t found;
    } const cases[] = {
        {0, 130, 7, 0},     {1, 31, 0, 31},     {31, 33, 2, 31},   {32, 32, 0, 32},
        {33, 63, 0, 63},    {33, 64, 1, 63},    {65, 100, 0, 100}, {65, 101, 1, 100},
        {101, 129, 0, 129}, {101, 130, 1, 129}, {64, 65, 1, 64},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(bits.count(c.first, c.end), c.count) << c.first << "-" << c.end;
        EXPECT_EQ(bits.findSet(c.first, c.end), c.found) << c.first << "-" << c.end;
    }
}

// The storage can be copied out whole: nothing past size() is ever set there.
TEST(ExposedBoolVector, StoragePastTheBitsStaysClear) {
    ExposedBoolVector bits(40);
    bits.reserve(4096);
    EXPECT_EQ(bits.capacity(), 128u);
    bits.setAll();
    EXPECT_EQ(bits.data()[0], 0xFFFFFFFFu);
    EXPECT_EQ(bits.data()[1], 0xFFu);
    EXPECT_EQ(bits.data()[2], 0u);

    bits.resize(36);
    EXPECT_EQ(bits.data()[1], 0xFu) << "the cut bits are cleared";
    bits.resize(40);
    EXPECT_EQ(bits.count(0, 40), 36u) << "and come back clear";
    bits.reserve(64);
    EXPECT_EQ(bits.capacity(), 128u) << "storage is never given back";

    bits.data()[3] = 0xFFFFFFFF;  // filled from outside
    bits.data()[1] = 0xFFFFFFFF;
    bits.clearTail();
    EXPECT_EQ(bits.data()[1], 0xFFu);
    EXPECT_EQ(bits.data()[3], 0u);
    bits.clearAll();
    EXPECT_EQ(bits.count(0, 40), 0u);
}

}  // namespace
