/*
 * Converts GUIDs between their text form and the 16 stored bytes, and makes new ones. The text
 * constructor and Dump apply the same mixed byte order in opposite directions, so dumping a parsed
 * value gives its text back in lower case. For example, C12A7328-F81F-11D2-BA4B-00A0C93EC93B is
 * stored as 28 73 2A C1, 1F F8, D2 11, BA 4B, 00 A0 C9 3E C9 3B.
 */
#include "hostfs/Guid.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <ostream>

#include "platform/Clock.h"
#include "util/HexDigit.h"
#include "util/StreamFormatGuard.h"
#include "util/TimeBase.h"

namespace {

// Reads `digits` hexadecimal digits from `text` as one number, then expects `end` ('-' or the
// terminating zero). Advances `text` past both; false on any other shape. Reads no character past
// the first one that fails, so never past the terminating zero.
bool readGroup(char const*& text, int digits, char end, uint64_t& value) {
    value = 0;
    for (int i = 0; i < digits; ++i) {
        int const digit = hexDigitValue(*text);
        if (digit < 0) {
            return false;
        }
        value = value << 4 | uint64_t(digit);
        ++text;
    }
    if (*text != end) {
        return false;
    }
    // At the end of the string the pointer stays on the terminating zero.
    if (end != '\0') {
        ++text;
    }
    return true;
}

void storeLittleEndian(uint8_t* bytes, uint64_t value, int count) {
    for (int i = 0; i < count; ++i) {
        bytes[i] = uint8_t(value >> (8 * i));
    }
}

void storeBigEndian(uint8_t* bytes, uint64_t value, int count) {
    for (int i = 0; i < count; ++i) {
        bytes[count - 1 - i] = uint8_t(value >> (8 * i));
    }
}

}  // namespace

Guid::Guid(char const* text) {
    std::memset(mBytes, 0, sizeof mBytes);
    if (text == nullptr) {
        return;
    }
    uint8_t parsed[16];
    uint64_t group1, group2, group3, group4, group5;
    // The groups must be read left to right, as each call leaves the pointer at the start of the
    // next group. The || stops at the first failure, and mBytes is still all zero then because the
    // result is built in a separate buffer.
    if (!readGroup(text, 8, '-', group1) || !readGroup(text, 4, '-', group2) ||
        !readGroup(text, 4, '-', group3) || !readGroup(text, 4, '-', group4) ||
        !readGroup(text, 12, '\0', group5)) {
        return;
    }
    storeLittleEndian(parsed, group1, 4);
    storeLittleEndian(parsed + 4, group2, 2);
    storeLittleEndian(parsed + 6, group3, 2);
    storeBigEndian(parsed + 8, group4, 2);
    storeBigEndian(parsed + 10, group5, 6);
    std::memcpy(mBytes, parsed, sizeof mBytes);
}

void Guid::Generate() {
    struct timespec now {};
    os::clock_gettime(CLOCK_REALTIME, &now);
    storeLittleEndian(mBytes, uint64_t(now.tv_sec), 4);
    storeLittleEndian(mBytes + 4, uint64_t(now.tv_nsec), 4);
    uint64_t const r1 = uint32_t(std::rand());
    uint64_t const r2 = uint32_t(std::rand());
    // r1 is widened to 64 bits beforehand, so the shift keeps it whole in the upper half.
    storeLittleEndian(mBytes + 8, (r1 << 32 | r2) ^ getTimebase(), 8);
    // Byte 7 is printed as the first pair of group 3, so that group begins with the digit 0.
    mBytes[7] &= 0x0F;
    mBytes[9] &= 0x8F;
}

bool Guid::IsNull() const {
    for (uint8_t byte : mBytes) {
        if (byte != 0) {
            return false;
        }
    }
    return true;
}

void Guid::Dump(std::ostream& out) const {
    StreamFormatGuard restore(out);
    // Position i of the text shows byte kOrder[i]: the first three groups are reversed, the rest
    // run straight.
    static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    out << std::hex << std::noshowbase << std::right << std::setfill('0');
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out << '-';
        }
        // The width lapses after each output, so it is set for every byte; without the cast the
        // byte would print as a character.
        out << std::setw(2) << unsigned(mBytes[kOrder[i]]);
    }
}

bool operator==(Guid const& lhs, Guid const& rhs) {
    return std::memcmp(lhs.mBytes, rhs.mBytes, sizeof lhs.mBytes) == 0;
}

std::ostream& operator<<(std::ostream& out, Guid const& guid) {
    guid.Dump(out);
    return out;
}
