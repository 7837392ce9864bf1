#include "util/CRC.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

uint32_t crcOf(char const* text) {
    return GetCRC(text, std::strlen(text));
}
uint32_t gptCrcOf(char const* text) {
    return GetGPTCRC(reinterpret_cast<unsigned char const*>(text), std::strlen(text));
}

// A buffer of random bytes with room to start at any offset up to 15.
std::vector<unsigned char> randomBytes(std::size_t length, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> bytes(length + 16);
    for (auto& b : bytes) {
        b = static_cast<unsigned char>(rng());
    }
    return bytes;
}

}  // namespace

TEST(CRC, PublicVectors) {
    InitCRC();
    EXPECT_EQ(crcOf("123456789"), 0x2DFD2D88u);
    EXPECT_EQ(crcOf("abc"), 0xCA6598D0u);
    EXPECT_EQ(crcOf("a"), 0x3AB551CEu);
    EXPECT_EQ(gptCrcOf("123456789"), 0xCBF43926u);
    EXPECT_EQ(gptCrcOf("abc"), 0x352441C2u);
    EXPECT_EQ(GetCRC(nullptr, 0), 0u);
    EXPECT_EQ(GetGPTCRC(nullptr, 0), 0u);
}

TEST(CRC, TableIsTheReflectedPolynomialsTable) {
    EXPECT_EQ(CRCTable[0], 0u);
    EXPECT_EQ(CRCTable[1], 0x77073096u);
    EXPECT_EQ(CRCTable[128], 0xEDB88320u);
    EXPECT_EQ(CRCTable[255], 0x2D02EF8Du);
}

// Every length from 0 to 4096, at shifting alignments: both checksums agree with zlib's CRC-32 (the
// system's checksum is zlib's with the start and end inversions undone).
TEST(CRC, MatchesZlibAtEveryLengthUpTo4096) {
    auto const bytes = randomBytes(4096, 1);
    for (std::size_t length = 0; length <= 4096; ++length) {
        unsigned char const* data = bytes.data() + length % 16;
        auto const zlib = static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(length)));
        auto const zlibUninverted =
            static_cast<uint32_t>(crc32(0xFFFFFFFF, data, static_cast<uInt>(length))) ^ 0xFFFFFFFF;
        ASSERT_EQ(GetGPTCRC(data, length), zlib) << "length " << length;
        ASSERT_EQ(GetCRC(data, length), zlibUninverted) << "length " << length;
    }
}

// Both engines continue any register over any split of the input, so a record may be checksummed
// in several runs; on a processor without folding the second is the first.
TEST(CRC, EnginesAgreeAcrossSplitsAndRegisters) {
    auto const bytes = randomBytes(70000, 2);
    std::mt19937 rng(3);
    for (int round = 0; round < 300; ++round) {
        std::size_t const length = rng() % 70000;
        std::size_t const split = length == 0 ? 0 : rng() % length;
        unsigned char const* data = bytes.data() + rng() % 16;
        uint32_t const start = rng();
        uint32_t const whole = crc_engine::updateSliced(start, data, length);
        uint32_t const folded = crc_engine::updateFolded(start, data, length);
        uint32_t const inTwoRuns = crc_engine::updateFolded(crc_engine::updateFolded(start, data, split),
                                                            data + split, length - split);
        ASSERT_EQ(folded, whole) << "length " << length;
        ASSERT_EQ(inTwoRuns, whole) << "length " << length << " split " << split;
    }
}
