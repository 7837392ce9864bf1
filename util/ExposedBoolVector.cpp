#include "util/ExposedBoolVector.h"

#include <algorithm>
#include <ostream>

#include "util/HexPrint.h"

std::ostream& operator<<(std::ostream& os, ExposedBoolVector const& vector) {
    constexpr uint32_t kBitsPerBlock = 4096;
    constexpr uint32_t kBytesPerBlock = kBitsPerBlock / 8;
    uint32_t const bits = vector.size();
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
