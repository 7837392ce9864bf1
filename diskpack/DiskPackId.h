// DiskPackId: the 64-bit identity of a disk pack, carried in every member's DIS record (and in the
// records of other layers that must tell packs apart). Two little-endian 32-bit words, the high word
// first, so it is laid into a record as it stands. A plain value; 0/0 is no pack.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "util/ByteOrder.h"

struct DiskPackId {
    constexpr DiskPackId() = default;
    constexpr DiskPackId(uint32_t highWord, uint32_t lowWord) : high(highWord), low(lowWord) {}

    uint32_t getHigh() const { return high; }
    uint32_t getLow() const { return low; }
    bool isZero() const { return getHigh() == 0 && getLow() == 0; }

    friend bool operator==(DiskPackId const& a, DiskPackId const& b) {
        return a.getHigh() == b.getHigh() && a.getLow() == b.getLow();
    }
    friend bool operator!=(DiskPackId const& a, DiskPackId const& b) { return !(a == b); }

    LE32 high;
    LE32 low;
};

// Layout, bytes:
//   offset  size  field  meaning
//        0     4  high   high word of the identity
//        4     4  low    low word of the identity
static_assert(sizeof(DiskPackId) == 8);

// "0x", then the high word and the low word, each in hexadecimal without leading zeros; the stream
// is left as it was.
std::ostream& operator<<(std::ostream& out, DiskPackId const& id);
