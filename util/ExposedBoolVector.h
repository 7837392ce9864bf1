// A packed bit vector whose bit count and word storage can be read: bit n is bit n mod 32 of word
// n / 32. The storage may be reserved beyond the bits in use (reserve); every stored bit at or past
// size() is kept clear, so the storage can be copied out or in whole. Its printer shows the storage
// bytes as they lie in memory. A value owned by its user; no lock, the owner serialises access.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

class ExposedBoolVector {
  public:
    explicit ExposedBoolVector(uint32_t bits = 0) : mWords((bits + 31) / 32), mBits(bits) {}

    uint32_t size() const { return mBits; }
    // Words of storage: at least (size() + 31) / 32, all of them addressable through data().
    uint32_t capacity() const { return uint32_t(mWords.size()); }
    uint32_t* data() { return mWords.data(); }
    uint32_t const* data() const { return mWords.data(); }

    // Storage for at least `bits` bits; storage is never given back.
    void reserve(uint32_t bits);
    // `bits` bits: new ones clear, the ones cut cleared in the storage, which stays reserved.
    void resize(uint32_t bits);
    // Every bit set, or every bit clear; the storage past size() stays clear.
    void setAll();
    void clearAll();
    // Clears the stored bits at or past size(), after the storage was filled from outside.
    void clearTail();
    // The set bits of [first, end), end at most size().
    uint32_t count(uint32_t first, uint32_t end) const;
    // The first set bit of [first, end), or end when there is none; end at most size().
    uint32_t findSet(uint32_t first, uint32_t end) const;

    // Require n < size().
    bool test(uint32_t n) const { return (mWords[n / 32] >> (n % 32) & 1) != 0; }
    void set(uint32_t n, bool value = true) {
        uint32_t const bit = uint32_t{1} << (n % 32);
        mWords[n / 32] = value ? mWords[n / 32] | bit : mWords[n / 32] & ~bit;
    }

  private:
    // Clears the bits of [first, capacity() x 32).
    void clearFrom(uint32_t first);

    std::vector<uint32_t> mWords;
    uint32_t mBits;
};

// A bitmap of at most one block of 4096 bits is dumped byte by byte (its whole bytes only, by
// byteDump); a larger one is only reported as "bitmap is " N " bits " B " blocks, not dumping".
std::ostream& operator<<(std::ostream& os, ExposedBoolVector const& bits);
