#include <gtest/gtest.h>

#include <cstdlib>

#include "services/Strtoull.h"

TEST(Strtoull, ParsesTheConsolesNumberForms) {
    struct Case {
        const char* text;
        unsigned long long value;
        size_t used;
    } cases[] = {
        {"0x1F", 31, 4},
        {"0XffffFFFFffffFFFF", ~0ull, 18},
        {"0x123456789abcdef01", 0x123456789abcdef0ull, 18},  // a 17th digit is not read
        {"0x", 0, 2},
        {"0xg", 0, 2},
        {"123abc", 123, 3},
        {"abc", 0, 0},
        {" 12", 0, 0},  // no blanks skipped
        {"-5", 0, 0},   // no sign
        {"+5", 0, 0},
        {"18446744073709551616", 0, 20},  // decimal wraps modulo 2^64
        {"18446744073709551615", ~0ull, 20},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(kov::strtoull(c.text, &end, 0), c.value) << c.text;
        EXPECT_EQ(size_t(end - c.text), c.used) << c.text;
        EXPECT_EQ(kov::strtoull(c.text, nullptr, 0), c.value) << c.text;
    }
    // The C library's function is untouched: it still skips blanks and takes a sign.
    EXPECT_EQ(std::strtoull(" 12", nullptr, 0), 12ull);
}
