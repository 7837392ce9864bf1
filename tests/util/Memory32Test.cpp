/*
 * Checks that the 32-bit copy, compare and fill routines handle whole four-byte words first and
 * then the one to three bytes left over. Compare answers differently for the two parts: 1 for any
 * difference in a word, a signed result for one in the tail.
 */
#include "util/Memory32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(Memory32Test, CopyFillAndCompareWordsThenTheTail) {
    alignas(4) unsigned char a[8] = {1, 2, 3, 4, 5, 6, 7, 0};
    alignas(4) unsigned char b[8] = {};
    EXPECT_EQ(memcpy32(b, a, 7), b);
    EXPECT_EQ(0, std::memcmp(a, b, 8));
    EXPECT_EQ(memcmp32(a, b, 7), 0);

    struct Case {
        unsigned char x[8];
        unsigned char y[8];
        unsigned length;
        int sign;  // of the answer; words answer exactly 1
    };
    // With length 7 the difference at index 6 lies in the tail and 2 against 3 gives a negative
    // answer; length 6 stops before it, so the answer is 0.
    Case const cases[] = {
        {{1, 0, 0, 0}, {2, 0, 0, 0}, 4, 1},
        {{2, 0, 0, 0}, {1, 0, 0, 0}, 4, 1},  // no ordering: still 1
        {{0, 0, 0, 9}, {0, 0, 0, 1}, 8, 1},
        {{1, 1, 1, 1, 1, 1, 2}, {1, 1, 1, 1, 1, 1, 3}, 7, -1},  // the tail compares as bytes
        {{1, 1, 1, 1, 1, 1, 2}, {1, 1, 1, 1, 1, 1, 3}, 6, 0},
        {{9}, {8}, 0, 0},
    };
    for (Case const& c : cases) {
        alignas(4) unsigned char x[8], y[8];
        std::memcpy(x, c.x, 8);
        std::memcpy(y, c.y, 8);
        int const answer = memcmp32(x, y, c.length);
        // A length divisible by 4 has no tail, so a difference must answer exactly 1. Otherwise
        // only the sign is compared.
        if (c.sign > 0 && c.length % 4 == 0) {
            EXPECT_EQ(answer, 1);
        } else {
            EXPECT_EQ((answer > 0) - (answer < 0), c.sign) << c.length;
        }
    }

    alignas(4) unsigned char filled[8] = {};
    uint32_t const word = 0x11223344;
    // Six bytes are one word plus two tail bytes. Each tail byte gets the low byte 0x44, and index
    // 6 must stay 0.
    EXPECT_EQ(memset32(filled, static_cast<int>(word), 6), filled);
    EXPECT_EQ(0, std::memcmp(filled, &word, 4));
    EXPECT_EQ(filled[4], 0x44);
    EXPECT_EQ(filled[5], 0x44);
    EXPECT_EQ(filled[6], 0);
}

}  // namespace
