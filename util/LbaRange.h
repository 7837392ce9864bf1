// A run of consecutive blocks, [start, start + numBlocks), in three forms: LbaRange (64-bit, for
// computing), LbaRange32 (its narrow form in records where 32 bits suffice) and PackedLbaRange (its
// 16-byte little-endian image inside on-disk records). Plain values; no shared state.
#pragma once

#include <cstdint>

#include "util/ByteOrder.h"

struct LbaRange;

struct PackedLbaRange {
    LE64 start;
    LE64 numBlocks;
};
// Layout, bytes:
//   offset  size  field      meaning
//        0     8  start      first block
//        8     8  numBlocks  blocks in the run
static_assert(sizeof(PackedLbaRange) == 16 && alignof(PackedLbaRange) == 1);

struct LbaRange32 {
    uint32_t start = 0;
    uint32_t numBlocks = 0;

    // Narrows; a start or count that does not fit in 32 bits is a fatal assertion.
    LbaRange32& operator=(LbaRange const& rhs);
    void Reset() { start = numBlocks = 0; }
};

// All arithmetic is unsigned 64-bit; a range of 0 blocks is empty but still has a position.
struct LbaRange {
    uint64_t start = 0;
    uint64_t numBlocks = 0;

    LbaRange() = default;
    LbaRange(unsigned long long const& first, unsigned long long const& count)
        : start(first), numBlocks(count) {}
    LbaRange(LbaRange32 const& narrow) : start(narrow.start), numBlocks(narrow.numBlocks) {}
    LbaRange(PackedLbaRange const& packed) : start(packed.start), numBlocks(packed.numBlocks) {}
    operator PackedLbaRange() const { return PackedLbaRange{start, numBlocks}; }

    void Reset() { start = numBlocks = 0; }
    uint64_t GetEnd() const { return start + numBlocks; }
    // start + numBlocks - 1: for an empty range the block before its position (modulo 2^64).
    uint64_t GetLastBlock() const { return start + numBlocks - 1; }

    // Whether either range's start lies in the other; an empty range overlaps a range holding its
    // position as a block, and two empty ranges never overlap.
    bool Overlaps(LbaRange const& other) const;
    // Strict: whether other lies within this range, the two not being equal. An empty other at a
    // position within [start, end], end included, is a subset of a non-empty range.
    bool IsSuperset(LbaRange const& other) const;
    // Strict: whether this range lies within other, the two not being equal.
    bool IsSubset(LbaRange const& other) const;
    // This range becomes the smallest range covering both, the gap between them included.
    void Merge(LbaRange const& other);
};

// Whether a lies wholly before b: a's last block is below b's start. An empty range at 0 is before
// nothing.
inline bool operator<(LbaRange const& a, LbaRange const& b) {
    return a.GetLastBlock() < b.start;
}
inline bool operator==(LbaRange const& a, LbaRange const& b) {
    return a.start == b.start && a.numBlocks == b.numBlocks;
}
