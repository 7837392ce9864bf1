/*
 * Reads an unsigned 64-bit number, choosing hexadecimal or decimal by the text's prefix alone.
 */
#include "services/Strtoull.h"

#include "util/HexDigit.h"

namespace kov {

namespace {

constexpr int kMaxHexDigits = 16;

}  // namespace

unsigned long long strtoull(char const* text, char** end, int /*base*/) {
    char const* p = text;
    unsigned long long value = 0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        for (int digits = 0; digits < kMaxHexDigits && hexDigitValue(*p) >= 0; ++digits, ++p) {
            // Each digit shifts in four bits: "0x1F" gives 1, then 31.
            value = (value << 4) | unsigned(hexDigitValue(*p));
        }
    } else {
        for (; *p >= '0' && *p <= '9'; ++p) {
            value = value * 10 + unsigned(*p - '0');
        }
    }
    // Text with no leading digit leaves `end` equal to `text`.
    if (end != nullptr) {
        *end = const_cast<char*>(p);
    }
    return value;
}

}  // namespace kov
