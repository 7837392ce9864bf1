#include "DrivePackInfo.h"

#include <ostream>

#include "util/StreamFormatGuard.h"

SizeDumper::SizeDumper(uint64_t bytes) : mBytes(bytes), mShift(0) {
    while ((mBytes >> mShift) >= 1024) {
        mShift += 10;
    }
}

void SizeDumper::dump(std::ostream& out, unsigned int decimals) const {
    static char const* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "XiB"};
    StreamFormatGuard keep(out);
    out << std::dec << (mBytes >> mShift);
    if (mShift != 0) {
        out << ".";
        // The decimals are taken one at a time from the remainder, so no product can overflow
        // however large the count and however many decimals are asked for.
        uint64_t const mask = (uint64_t{1} << mShift) - 1;
        uint64_t rest = mBytes & mask;
        if (decimals == 0) {
            out << 0;
        }
        for (unsigned int i = 0; i < decimals; ++i) {
            rest *= 10;
            out << static_cast<char>('0' + (rest >> mShift));
            rest &= mask;
        }
    }
    out << kUnits[mShift / 10];
}
