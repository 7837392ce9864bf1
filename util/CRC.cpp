#include "util/CRC.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t kReflectedPolynomial = 0xEDB88320;
constexpr int kSlices = 16;

// kSliceTables[k][b]: the register after byte b followed by k zero bytes, from a zero register.
using SliceTables = std::array<std::array<uint32_t, 256>, kSlices>;

constexpr SliceTables makeSliceTables() {
    SliceTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int step = 0; step < 8; ++step) {
            c = (c & 1) != 0 ? kReflectedPolynomial ^ (c >> 1) : c >> 1;
        }
        t[0][i] = c;
    }
    for (int k = 1; k < kSlices; ++k) {
        for (int i = 0; i < 256; ++i) {
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
        }
    }
    return t;
}

constexpr SliceTables kSliceTables = makeSliceTables();

uint32_t loadLittle32(uint8_t const* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One 16-byte step: each byte goes through the table of the number of bytes that follow it.
uint32_t sliceStep(uint32_t crc, uint8_t const* p) {
    auto const& t = kSliceTables;
    uint32_t a = loadLittle32(p) ^ crc;
    uint32_t b = loadLittle32(p + 4);
    uint32_t c = loadLittle32(p + 8);
    uint32_t d = loadLittle32(p + 12);
    return t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
           t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
           t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^ t[3][d & 0xFF] ^
           t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
}

#if defined(__x86_64__)

// Folding works on the message as polynomials over GF(2). A 16-byte block loaded little-endian has
// bit i standing for x^(127-i), so its low half H and high half L give the block X = H·x^64 + L.
// Moving X forward by D bits (onto the block D bits later) replaces it by X·x^D mod P, computed as
// H·(x^(64+D) mod P) + L·(x^D mod P). A reflected carry-less product of 64-bit halves stands for
// the polynomial product times x, so each constant is x^(n-1) mod P, bit-reversed into the upper
// 32 bits of its half.
constexpr uint64_t kPolynomial = 0x104C11DB7;  // P, x^32 included, bit i standing for x^i

constexpr uint32_t xPowerModP(unsigned n) {
    uint64_t v = 1;
    for (unsigned i = 0; i < n; ++i) {
        v <<= 1;
        if ((v >> 32) != 0) {
            v ^= kPolynomial;
        }
    }
    return static_cast<uint32_t>(v);
}

constexpr uint32_t reverseBits(uint32_t v) {
    uint32_t r = 0;
    for (int i = 0; i < 32; ++i) {
        r |= ((v >> i) & 1) << (31 - i);
    }
    return r;
}

constexpr uint64_t foldConstant(unsigned n) {
    return static_cast<uint64_t>(reverseBits(xPowerModP(n))) << 32;
}

// The constants of a fold by D bits: {for the low half, for the high half}.
struct FoldConstants {
    uint64_t low;
    uint64_t high;
};
constexpr FoldConstants foldBy(unsigned bits) {
    return {foldConstant(bits + 63), foldConstant(bits - 1)};
}

constexpr FoldConstants kFold512 = foldBy(512);  // one 16-byte block across four lanes
constexpr FoldConstants kFold128 = foldBy(128);  // onto the next 16-byte block

#define KOV_FOLDING_TARGET __attribute__((target("sse2,pclmul")))

KOV_FOLDING_TARGET inline __m128i constants(FoldConstants k) {
    return _mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low));
}

KOV_FOLDING_TARGET inline __m128i load(uint8_t const* p) {
    return _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
}

// x moved forward onto `next`, which it is then added to.
KOV_FOLDING_TARGET inline __m128i foldOnto(__m128i x, __m128i k, __m128i next) {
    __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// Requires length >= 64. Four lanes of 16 bytes fold forward 64 bytes at a time, then into one
// block, which keeps the message's remainder modulo P; the table finishes that block and the tail.
KOV_FOLDING_TARGET uint32_t updateByFolding(uint32_t crc, uint8_t const* p, std::size_t length) {
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = load(p + 16);
    __m128i x2 = load(p + 32);
    __m128i x3 = load(p + 48);
    p += 64;
    length -= 64;

    __m128i const k512 = constants(kFold512);
    for (; length >= 64; p += 64, length -= 64) {
        x0 = foldOnto(x0, k512, load(p));
        x1 = foldOnto(x1, k512, load(p + 16));
        x2 = foldOnto(x2, k512, load(p + 32));
        x3 = foldOnto(x3, k512, load(p + 48));
    }

    __m128i const k128 = constants(kFold128);
    __m128i x = foldOnto(foldOnto(foldOnto(x0, k128, x1), k128, x2), k128, x3);
    for (; length >= 16; p += 16, length -= 16) {
        x = foldOnto(x, k128, load(p));
    }

    uint8_t block[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block), x);
    return crc_engine::updateSliced(sliceStep(0, block), p, length);
}

bool detectFolding() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") != 0;
}

#endif  // __x86_64__

}  // namespace

std::array<uint32_t, 256> const CRCTable = kSliceTables[0];

void InitCRC() {}

namespace crc_engine {

uint32_t updateSliced(uint32_t crc, void const* data, std::size_t length) {
    auto const* p = static_cast<uint8_t const*>(data);
    if constexpr (std::endian::native == std::endian::little) {
        for (; length >= 16; p += 16, length -= 16) {
            crc = sliceStep(crc, p);
        }
    }
    for (; length > 0; ++p, --length) {
        crc = kSliceTables[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

bool hasFolding() {
#if defined(__x86_64__)
    static bool const has = detectFolding();
    return has;
#else
    return false;
#endif
}

uint32_t updateFolded(uint32_t crc, void const* data, std::size_t length) {
#if defined(__x86_64__)
    if (length >= 64 && hasFolding()) {
        return updateByFolding(crc, static_cast<uint8_t const*>(data), length);
    }
#endif
    return updateSliced(crc, data, length);
}

}  // namespace crc_engine

uint32_t GetCRC(void const* data, unsigned long length) {
    return crc_engine::updateFolded(0, data, length);
}

uint32_t GetGPTCRC(unsigned char const* data, unsigned long length) {
    return ~crc_engine::updateFolded(0xFFFFFFFF, data, length);
}
