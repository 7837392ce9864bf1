/*
 * Each routine splits the length into whole 4-byte words, handled in a loop, and a tail of at most
 * 3 bytes left to the standard byte routine: a length of 10 gives two words, then 2 bytes at
 * offset 8.
 */
#include "util/Memory32.h"

#include <cstdint>
#include <cstring>

// Words are moved through std::memcpy of 4 bytes: the compiler emits one aligned load or store and
// the buffers may hold objects of any type.

void* memcpy32(void* dst, void const* src, unsigned int length) {
    unsigned int const words = length / 4;
    auto* d = static_cast<unsigned char*>(dst);
    auto const* s = static_cast<unsigned char const*>(src);
    for (unsigned int i = 0; i < words; ++i) {
        uint32_t word;
        std::memcpy(&word, s + 4 * i, 4);
        std::memcpy(d + 4 * i, &word, 4);
    }
    std::memcpy(d + 4 * words, s + 4 * words, length % 4);
    return dst;
}

void* memset32(void* dst, int value, unsigned int length) {
    unsigned int const words = length / 4;
    auto* d = static_cast<unsigned char*>(dst);
    auto const word = static_cast<uint32_t>(value);
    for (unsigned int i = 0; i < words; ++i) {
        std::memcpy(d + 4 * i, &word, 4);
    }
    // memset uses only the low byte of value: 0x11223344 over 6 bytes stores one full word, then
    // 0x44 twice.
    std::memset(d + 4 * words, value, length % 4);
    return dst;
}

int memcmp32(void const* a, void const* b, unsigned int length) {
    unsigned int const words = length / 4;
    auto const* pa = static_cast<unsigned char const*>(a);
    auto const* pb = static_cast<unsigned char const*>(b);
    for (unsigned int i = 0; i < words; ++i) {
        uint32_t wa, wb;
        std::memcpy(&wa, pa + 4 * i, 4);
        std::memcpy(&wb, pb + 4 * i, 4);
        if (wa != wb) {
            return 1;
        }
    }
    // A tail difference can come back negative, unlike the 1 for a word, so callers may only test
    // the result against 0.
    return std::memcmp(pa + 4 * words, pb + 4 * words, length % 4);
}
