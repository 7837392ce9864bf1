/*
 * Checks the exact text printed by the time, size, hexadecimal and bitmap dumpers, and the time
 * stamp set when statistics are cleared. Small helpers render one value through a new stream, so
 * those checks start from default formatting. Other tests reuse one stream, because the printers
 * differ in what they leave behind: the time and size dumpers restore its formatting, HexPrint and
 * hexDump leave it decimal, and byteDump leaves it hexadecimal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>

#include "platform/Clock.h"
#include "util/DrivePackInfo.h"
#include "util/ExposedBoolVector.h"
#include "util/HexPrint.h"
#include "util/Stats.h"
#include "util/TimeDumper.h"

namespace {

// A maxUnits of 0 sets no limit on the number of units printed.
std::string timeText(uint64_t microseconds, unsigned int maxUnits) {
    std::ostringstream out;
    TimeDumper(microseconds).dump(out, maxUnits);
    return out.str();
}

// A decimals value of 0 still prints one digit for anything above plain bytes, so 1536 gives
// 1.0KiB.
std::string sizeText(uint64_t bytes, unsigned int decimals) {
    std::ostringstream out;
    SizeDumper(bytes).dump(out, decimals);
    return out.str();
}

template <typename T>
std::string text(T const& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

// 3725000250 is 3600 s + 120 s + 5 s + 250 us. Its milliseconds are zero and take up no place, so
// a limit of 4 still reaches the microseconds. Units beyond the limit are cut off, not rounded.
TEST(TimeDumper, PrintsTheLargestNonZeroUnits) {
    struct Case {
        uint64_t microseconds;
        unsigned int maxUnits;
        char const* expected;
    } const cases[] = {
        {0, 0, "0us"},
        {0, 3, "0us"},
        {86'400'000'000, 1, "1Days"},
        {3'725'000'250, 2, "1Hrs:2Mins"},
        {3'725'000'250, 4, "1Hrs:2Mins:5Secs:250us"},  // zero units are skipped, not counted
        {3'725'000'250, 0, "1Hrs:2Mins:5Secs:250us"},
        {90'061'001'001, 0, "1Days:1Hrs:1Mins:1Secs:1ms:1us"},
        {999, 1, "999us"},
        {1'500'000, 1, "1Secs"},
        {uint64_t{1} << 63, 1, "106751991Days"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(timeText(c.microseconds, c.maxUnits), c.expected) << c.microseconds << " " << c.maxUnits;
    }
}

TEST(TimeDumper, RestoresTheStreamSoItsWidthPadsTheNextItemToo) {
    std::ostringstream out;
    // The width of 8 pads just the number 1, giving seven spaces before it. Once restored it pads
    // the x in the same way, and 255 then prints as ff because the hexadecimal base came back too.
    out << std::hex << std::setw(8);
    TimeDumper(1'000'000).dump(out, 1);
    out << "x" << 255;
    EXPECT_EQ(out.str(), "       1Secs       xff");
}

// 1048575 is one byte short of 1 MiB and stays 1023.999KiB. Adding 2^59 to twelve units of 2^60
// gives the half in 12.50, and the single extra byte in the last case is 1/2^60, which first shows
// at the 19th decimal.
TEST(SizeDumper, PrintsTruncatedDecimalsInUnitsOf1024) {
    struct Case {
        uint64_t bytes;
        unsigned int decimals;
        char const* expected;
    } const cases[] = {
        {0, 2, "0B"},
        {1023, 2, "1023B"},  // no fraction for plain bytes
        {1024, 2, "1.00KiB"},
        {1536, 2, "1.50KiB"},
        {1536, 0, "1.0KiB"},
        {1'048'575, 3, "1023.999KiB"},  // truncated, never rounded up
        {(uint64_t{1} << 31) * 512 - 512, 2, "1023.99GiB"},
        {uint64_t{5} << 40, 1, "5.0TiB"},
        {uint64_t{3} << 50, 2, "3.00PiB"},
        {~uint64_t{0}, 2, "15.99XiB"},
        // The remainder times the decimals' power of ten passes 64 bits here; the digits stay right.
        {(uint64_t{12} << 60) + (uint64_t{1} << 59), 2, "12.50XiB"},
        {(uint64_t{1} << 61) + 1, 20, "2.00000000000000000086XiB"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(sizeText(c.bytes, c.decimals), c.expected) << c.bytes;
    }
}

TEST(SizeDumper, RestoresTheStreamSoItsWidthPadsTheNextItemToo) {
    std::ostringstream out;
    // The fraction must be printed in decimal although the stream is hexadecimal: 512 * 100 / 1024
    // = 50, which would otherwise read 32.
    out << std::hex << std::setfill('*') << std::setw(6);
    SizeDumper(1536).dump(out, 2);
    out << "x" << 255;
    EXPECT_EQ(out.str(), "*****1.50KiB*****xff");
}

// The digit count follows the argument's type, 8 for 32 bits and 16 for 64 bits, unless the second
// argument chooses: true narrows and false widens.
TEST(HexPrint, FixedWidthDigits) {
    EXPECT_EQ(text(HexPrint(uint32_t{0x12})), "0x00000012");
    EXPECT_EQ(text(HexPrint(-1)), "0xffffffff");
    EXPECT_EQ(text(HexPrint(uint64_t{0x12})), "0x0000000000000012");
    EXPECT_EQ(text(HexPrint(uint64_t{0x123456789ABCDEF0})), "0x123456789abcdef0");
    EXPECT_EQ(text(HexPrint(0x123456789ABCDEF0, true)), "0x9abcdef0");  // narrow: the low 32 bits
    EXPECT_EQ(text(HexPrint(0x12, false)), "0x0000000000000012");
}

TEST(HexPrint, LeavesDecimalWithZeroFill) {
    std::ostringstream out;
    // The caller's showbase must not double the 0x prefix, and its left alignment must be gone
    // afterwards, or the 7 would be padded on the right.
    out << std::showbase << std::left << HexPrint(uint32_t{0xAB}) << " " << std::setw(4) << 7;
    EXPECT_EQ(out.str(), "0x000000ab 0007");
}

TEST(HexDump, WordsAndCharactersEightWordsALine) {
    // Only whole words are printed as numbers, so the six bytes give one word, while all six
    // appear as characters. The word reads 0x44434241 because the lowest address holds its lowest
    // byte. Each absent word leaves 11 blanks, the width of 0x, eight digits and a space.
    alignas(4) unsigned char six[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'x', 'x'};
    std::ostringstream out;
    hexDump(six, 6, out);
    EXPECT_EQ(out.str(), "0x00000000: 0x44434241 " + std::string(7 * 11, ' ') + " |ABCDEF" +
                             std::string(26, ' ') + "|\n");

    alignas(4) unsigned char bytes[40];
    for (int i = 0; i < 40; ++i) {
        // The first 32 bytes are letters and fill one line. The last eight hold 0 to 7, which are
        // unprintable and show as dots.
        bytes[i] = static_cast<unsigned char>(i < 32 ? 'a' + i % 26 : i - 32);
    }
    bytes[3] = 0x7F;  // not printable
    out.str("");
    out << std::hex;
    hexDump(bytes, 40, out);
    std::string chars1(reinterpret_cast<char*>(bytes), 32);
    chars1[3] = '.';
    EXPECT_EQ(out.str(),
              "0x00000000: 0x7f636261 0x68676665 0x6c6b6a69 0x706f6e6d 0x74737271 0x78777675 0x62617a79 "
              "0x66656463  |" +
                  chars1 + "|\n" + "0x00000020: 0x03020100 0x07060504 " + std::string(6 * 11, ' ') + " |" +
                  std::string(8, '.') + std::string(24, ' ') + "|\n");
    out << 10;
    EXPECT_EQ(out.str().substr(out.str().size() - 2), "10");  // left in decimal

    out.str("");
    // Three bytes do not make one word, so not even an offset is printed.
    hexDump(bytes, 3, out);
    EXPECT_EQ(out.str(), "");
}

TEST(ByteDump, SixteenBytesALineUnpadded) {
    std::ostringstream out;
    // Null data is fine with a length of 0, and the heading is printed all the same.
    byteDump(nullptr, 0, out);
    EXPECT_EQ(out.str(), "all values in hex\n");

    unsigned char bytes[20];
    for (int i = 0; i < 20; ++i) {
        bytes[i] = static_cast<unsigned char>('A' + i);
    }
    bytes[1] = 0x00;
    bytes[17] = 0xFF;
    out.str("");
    byteDump(bytes, 20, out);
    EXPECT_EQ(out.str(),
              "all values in hex\n"
              "00000000: 41 00 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 A.CDEFGHIJKLMNOP\n"
              "00000010: 51 ff 53 54 Q.ST\n");
    // The zero fill stays behind as well as the base, hence 0ff.
    out << std::setw(3) << 255;
    EXPECT_EQ(out.str().substr(out.str().size() - 3), "0ff");  // left in hexadecimal
}

TEST(ExposedBoolVector, DumpsOneBlockAtMost) {
    // Bit n lies in byte n / 8 at position n % 8: bit 9 sets 02 in byte 1, and bit 4095 sets 80 in
    // byte 511, the last one dumped.
    ExposedBoolVector bits(4096);
    bits.set(0);
    bits.set(9);
    bits.set(4095);
    EXPECT_TRUE(bits.test(9));
    EXPECT_FALSE(bits.test(8));
    std::string const dumped = text(bits);
    std::string const head =
        "dumping the 4096 bits 1 blocks of the bitmap\n"
        "block 0:\n"
        "all values in hex\n"
        "00000000: 01 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ................\n";
    EXPECT_EQ(dumped.substr(0, head.size()), head);
    // 4096 bits are 512 bytes, or 32 lines of 16, after three heading lines.
    EXPECT_EQ(std::count(dumped.begin(), dumped.end(), '\n'), 3 + 32);
    std::string const tail = "000001f0: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 80 ................\n";
    EXPECT_EQ(dumped.substr(dumped.size() - tail.size()), tail);

    EXPECT_EQ(text(ExposedBoolVector(4097)), "bitmap is 4097 bits 2 blocks, not dumping\n");

    std::ostringstream hex;
    // In a hexadecimal stream the bit count 12 prints as c. Only whole bytes are dumped, so 12
    // bits show one byte and the 7 bits further down show none.
    hex << std::hex << ExposedBoolVector(12);
    EXPECT_EQ(hex.str(),
              "dumping the c bits 1 blocks of the bitmap\nblock 0:\nall values in hex\n00000000: 00 .\n");
    hex.str("");
    hex << ExposedBoolVector(8193);  // reported in decimal whatever the stream's base
    EXPECT_EQ(hex.str(), "bitmap is 8193 bits 3 blocks, not dumping\n");

    EXPECT_EQ(text(ExposedBoolVector(7)), "dumping the 7 bits 1 blocks of the bitmap\n");
}

TEST(Stats, ClearStampsTheWallClock) {
    struct Counters : Stats {};
    Counters stats;
    // Reading the clock before and after the call brackets the stamp, so the test holds even if
    // the second changes in between.
    std::time_t const before = os::time(nullptr);
    stats.clear();
    std::time_t const after = os::time(nullptr);
    EXPECT_GE(stats.GetLastClearTime(), before);
    EXPECT_LE(stats.GetLastClearTime(), after);
}
