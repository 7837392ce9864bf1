/*
 * Works on the bits one 32-bit word at a time, masking the touched part of a word and then moving
 * to the next word boundary. Growing, shrinking and filling leave the stored bits past the size at
 * zero, so growth within reserved storage only has to change the size. The range queries do no
 * bounds check of their own and rely on the caller's end.
 */
#include "util/ExposedBoolVector.h"

#include <algorithm>
#include <bit>
#include <ostream>

#include "util/HexPrint.h"

namespace {

// The bits of [first, end) within one word: first and end in the same word, or end on its boundary.
uint32_t wordMask(uint32_t first, uint32_t end) {
    uint32_t const low = first % 32;
    uint32_t const high = end - (first - low);  // 1 to 32
    // Shifting a 32-bit value by 32 is undefined, so a full word is a case of its own. For first
    // 37 and end 64, low is 5 and high is 32, which gives bits 5 to 31.
    uint32_t const upTo = high == 32 ? ~uint32_t{0} : (uint32_t{1} << high) - 1;
    return upTo & ~((uint32_t{1} << low) - 1);
}

}  // namespace

void ExposedBoolVector::reserve(uint32_t bits) {
    // The 64-bit sum keeps a count within 31 of 2^32 from wrapping to a tiny word count.
    size_t const words = (uint64_t(bits) + 31) / 32;
    if (words > mWords.size()) {
        mWords.resize(words, 0);
    }
}

void ExposedBoolVector::resize(uint32_t bits) {
    reserve(bits);
    if (bits < mBits) {
        clearFrom(bits);
    }
    mBits = bits;
}

void ExposedBoolVector::setAll() {
    std::fill(mWords.begin(), mWords.begin() + mBits / 32, ~uint32_t{0});
    if (mBits % 32 != 0) {
        // With 70 bits, words 0 and 1 are filled above and word 2 becomes 0x3F.
        mWords[mBits / 32] = (uint32_t{1} << (mBits % 32)) - 1;
    }
}

void ExposedBoolVector::clearAll() {
    std::fill(mWords.begin(), mWords.end(), 0);
}

void ExposedBoolVector::clearTail() {
    clearFrom(mBits);
}

void ExposedBoolVector::clearFrom(uint32_t first) {
    size_t word = first / 32;
    if (first % 32 != 0) {
        // Cutting at bit 40 keeps the low 8 bits of word 1 and zeroes whole words from word 2 on.
        mWords[word] &= (uint32_t{1} << (first % 32)) - 1;
        ++word;
    }
    std::fill(mWords.begin() + std::min(word, mWords.size()), mWords.end(), 0);
}

uint32_t ExposedBoolVector::count(uint32_t first, uint32_t end) const {
    uint32_t n = 0;
    while (first < end) {
        // The range 30 to 70 is taken as 30 to 32, 32 to 64 and 64 to 70.
        uint32_t const stop = std::min(end, (first / 32 + 1) * 32);
        n += uint32_t(std::popcount(mWords[first / 32] & wordMask(first, stop)));
        first = stop;
    }
    return n;
}

uint32_t ExposedBoolVector::findSet(uint32_t first, uint32_t end) const {
    while (first < end) {
        uint32_t const stop = std::min(end, (first / 32 + 1) * 32);
        if (uint32_t const bits = mWords[first / 32] & wordMask(first, stop); bits != 0) {
            return (first / 32) * 32 + uint32_t(std::countr_zero(bits));
        }
        first = stop;
    }
    return end;
}

std::ostream& operator<<(std::ostream& os, ExposedBoolVector const& vector) {
    constexpr uint32_t kBitsPerBlock = 4096;
    constexpr uint32_t kBytesPerBlock = kBitsPerBlock / 8;
    uint32_t const bits = vector.size();
    // Rounds up without adding 4095 first, which could overflow: 4096 bits are 1 block, 4097 are
    // 2.
    uint32_t const blocks = bits / kBitsPerBlock + (bits % kBitsPerBlock != 0 ? 1 : 0);
    if (blocks > 1) {
        return os << std::dec << "bitmap is " << bits << " bits " << blocks << " blocks, not dumping\n";
    }
    os << "dumping the " << bits << " bits " << blocks << " blocks of the bitmap\n";
    if (bits / 8 != 0) {
        os << "block " << 0 << ":\n";
        byteDump(vector.data(), std::min(bits / 8, kBytesPerBlock), os);
    }
    return os;
}
