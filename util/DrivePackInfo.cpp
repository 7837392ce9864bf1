/*
 * Keeps the loaded pack's geometry, each value beside a flag that says whether it is set, and
 * formats byte counts for printing. The setters trace the change, store the value and raise the
 * flag; the unsetters zero the value and lower the flag, so that the next pack starts from the
 * unset state. Dump prints what is set and passes the highest LBA, turned into bytes, to
 * SizeDumper, whose constructor picks the unit that its dump then prints.
 */
#include "util/DrivePackInfo.h"

#include <ostream>

#include "util/Assert.h"
#include "util/HexPrint.h"
#include "util/StreamFormatGuard.h"
#include "util/Trace.h"

SYSTEM_DRIVE_PACK_INFO SystemDrivePackInfo;

namespace {

// Needs the flag as it was before the set, so the setters call it before raising the flag; called
// afterwards, it would report a first set as a repeat.
template <class Value>
void announceSet(char const* field, Value value, bool alreadySet) {
    coutTrace << "*** Someone is setting '" << field << "' to '" << value
              << (alreadySet ? "' after it has already been set ***" : "' ***") << std::endl;
}

// Warns of, and asserts against, unsetting a field that is not set.
void requireSetToUnset(bool set, char const* field, char const* flag, char const* function) {
    if (!set) {
        coutTrace << "\n\n**** Someone is trying to unset '" << field << "' before it's been set! ****\n\n";
        reportUnaryAssertion("DrivePackInfo", __LINE__, function, flag);
    }
}

}  // namespace

void SYSTEM_DRIVE_PACK_INFO::SetMaxLBA(uint64_t maxLba) {
    announceSet("MaxLBA", maxLba, mMaxLBASet);
    mMaxLBA = maxLba;
    mMaxLBASet = true;
}

void SYSTEM_DRIVE_PACK_INFO::SetZoneSize(uint32_t bytes) {
    announceSet("ZoneSize", bytes, mZoneSet);
    mZoneSize = bytes;
    mZoneSet = true;
}

void SYSTEM_DRIVE_PACK_INFO::SetRegionSize(uint32_t bytes) {
    announceSet("RegionSize", bytes, mRegionSet);
    mRegionSize = bytes;
    mRegionSet = true;
}

void SYSTEM_DRIVE_PACK_INFO::SetClusterSizeBits(uint32_t bits) {
    announceSet("ClusterSizeBits", bits, mClusterSet);
    mClusterSizeBits = bits;
    // For example, 15 bits give 32768 bytes, 64 sectors per cluster and a shift of 6. Shifting a
    // 32-bit value by 32 or more is undefined, so such bits give a size of 0.
    mClusterSize = bits < 32 ? uint32_t{1} << bits : 0;
    mSectorsPerCluster = mClusterSize >> 9;
    mClusterSet = true;
    if (mClusterSizeBits < 9) {
        reportBinaryAssertion("DrivePackInfo", __LINE__, "SetClusterSizeBits", "mClusterSizeBits",
                              mClusterSizeBits, "asserted to be ", ">=", "(9)", 9);
    }
    mClusterToSectorShift = bits - 9;
}

uint32_t SYSTEM_DRIVE_PACK_INFO::GetRegionSize() const {
    if (!mRegionSet) {
        coutTrace << "\n\n**** Someone is trying to get '"
                  << "RegionSize"
                  << "' before it's been set! ****\n\n";
        reportUnaryAssertion("DrivePackInfo", __LINE__, "GetRegionSize", "mRegionSet");
    }
    return mRegionSize;
}

void SYSTEM_DRIVE_PACK_INFO::UnsetMaxLBA() {
    requireSetToUnset(mMaxLBASet, "MaxLBA", "mMaxLBASet", "UnsetMaxLBA");
    mMaxLBA = 0;
    mMaxLBASet = false;
}

void SYSTEM_DRIVE_PACK_INFO::UnsetClusterSizeBits() {
    requireSetToUnset(mClusterSet, "ClusterSizeBits", "mClusterSet", "UnsetClusterSizeBits");
    mClusterSizeBits = 0;
    mClusterSize = 0;
    mSectorsPerCluster = 0;
    mClusterToSectorShift = 0;
    mClusterSet = false;
}

void SYSTEM_DRIVE_PACK_INFO::UnsetZoneSize() {
    requireSetToUnset(mZoneSet, "ZoneSize", "mZoneSet", "UnsetZoneSize");
    mZoneSize = 0;
    mZoneSet = false;
}

void SYSTEM_DRIVE_PACK_INFO::UnsetRegionSize() {
    if (!mRegionSet) {
        coutTrace << "\n\n**** Someone is trying to unset RegionSize before it's been set! ****\n\n";
    }
    // Value and flag must be cleared together: Dump tests the value, then calls GetRegionSize,
    // which asserts on the flag.
    mRegionSize = 0;
    mRegionSet = false;
}

void SYSTEM_DRIVE_PACK_INFO::Dump(std::ostream& out) const {
    out << std::endl;
    out << " ZoneSize : ";
    if (mZoneSet) {
        out << HexPrint(mZoneSize);
    } else {
        out << "NOT SET";
    }
    out << " RegionSize : ";
    if (mRegionSize != 0) {
        out << HexPrint(GetRegionSize());
    } else {
        out << "NOT SET";
    }
    out << " ClusterSize : ";
    if (mClusterSet) {
        out << HexPrint(mClusterSize);
    } else {
        out << "NOT SET";
    }
    out << " MAXLBA : ";
    if (mMaxLBASet) {
        out << HexPrint(mMaxLBA, false) << " (~";
        // Sectors become bytes here: an LBA of 2097152 prints as 1.00GiB.
        SizeDumper(mMaxLBA * 512).dump(out, 2);
        out << ")";
    } else {
        out << "NOT SET";
    }
    out << std::endl << std::endl;
}

SizeDumper::SizeDumper(uint64_t bytes) : mBytes(bytes), mShift(0) {
    // Ends at a shift of 60 at the latest, since a 64-bit count shifted that far is at most 15; so
    // mShift / 10 stays within the seven units of dump.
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
        // For 1536 bytes the shift is 10 and rest starts at 512: 5120 >> 10 gives the digit 5 and
        // leaves 0, which gives the second digit 0. As rest stays below 2^60, ten times it fits in
        // 64 bits.
        for (unsigned int i = 0; i < decimals; ++i) {
            rest *= 10;
            out << static_cast<char>('0' + (rest >> mShift));
            rest &= mask;
        }
    }
    out << kUnits[mShift / 10];
}
