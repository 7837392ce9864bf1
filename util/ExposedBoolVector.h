// A packed bit vector whose bit count and word storage can be read: bit n is bit n mod 32 of word
// n / 32. Its printer shows the storage bytes as they lie in memory. A value owned by its user; no
// lock, the owner serialises access.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

class ExposedBoolVector {
  public:
    explicit ExposedBoolVector(uint32_t bits = 0) : mWords((bits + 31) / 32), mBits(bits) {}

    uint32_t size() const { return mBits; }
    uint32_t* data() { return mWords.data(); }
    uint32_t const* data() const { return mWords.data(); }

    // Require n < size().
    bool test(uint32_t n) const { return (mWords[n / 32] >> (n % 32) & 1) != 0; }
    void set(uint32_t n, bool value = true) {
        uint32_t const bit = uint32_t{1} << (n % 32);
        mWords[n / 32] = value ? mWords[n / 32] | bit : mWords[n / 32] & ~bit;
    }

  private:
    std::vector<uint32_t> mWords;
    uint32_t mBits;
};

// A bitmap of at most one block of 4096 bits is dumped byte by byte (its whole bytes only, by
// byteDump); a larger one is only reported as "bitmap is " N " bits " B " blocks, not dumping".
std::ostream& operator<<(std::ostream& os, ExposedBoolVector const& bits);
