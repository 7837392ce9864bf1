// Drive-pack helpers shared by all layers. SizeDumper prints a byte count in units of 1024 for the
// geometry dump, the statistics printers and the managers' state dumps; a plain value, no shared
// state.
#pragma once

#include <cstdint>
#include <iosfwd>

class SizeDumper {
  public:
    // The unit is the smallest multiple of 10 bits that leaves bytes >> shift below 1024.
    explicit SizeDumper(uint64_t bytes);

    // Prints the count in its unit ("B", "KiB", "MiB", "GiB", "TiB", "PiB", "XiB") with `decimals`
    // truncated decimals, none for plain bytes, and no space before the unit: 1536 bytes with 2
    // decimals print 1.50KiB. The stream's format is restored afterwards, so a field width set before
    // the call applies to the whole number and again to whatever the caller prints next.
    void dump(std::ostream& out, unsigned int decimals) const;

    uint64_t mBytes;
    uint32_t mShift;
};
