/*
 * Classifies, compares and prints partition-table entries and decides whether a sector holds a
 * usable table. MptRecord handles one entry, Mpt loops over its four, and MasterBootRecord checks
 * the sector around them. IsFormatted starts from IsPartitionTableSector, which ignores the
 * entries, and then adds the tests on their order and extent.
 */
#include "hostfs/MasterBootRecord.h"

#include <cstring>
#include <iomanip>
#include <ostream>

#include "hostfs/PartitionBootSector.h"
#include "util/StreamFormatGuard.h"

namespace {

// One line of MptRecord::Dump without its end: the label, the value with its base prefix in
// hexadecimal and in decimal.
void dumpField(std::ostream& out, char const* label, unsigned long value) {
    // The width applies to one insertion and is set again for each column, while the base prefix
    // flag stays on, so the caller restores the format.
    out << std::left << std::setw(15) << label << std::right << std::hex << std::showbase << std::setw(12)
        << value << std::dec << std::setw(12) << value;
}

}  // namespace

MptRecord::MptRecord() {
    std::memset(static_cast<void*>(this), 0, sizeof *this);
}

// Extended (0x05, 0x0F) and GPT (0xEE) entries come out as Other; IsExtended and HasGptPartition
// tell them apart.
PartitionType MptRecord::GetPartitionType() const {
    switch (mSysId) {
        case 0x00:
            return PartitionType_Empty;
        case 0x06:
            return PartitionType_WindowsUnformatted;
        case 0x07:
            return PartitionType_Ntfs;
        case 0xAF:
            return PartitionType_HfsPlus;
        case 0x0B:
        case 0x0C:
            return PartitionType_Fat32;
        case 0x83:
            return PartitionType_CommonData;
        default:
            return PartitionType_Other;
    }
}

void MptRecord::DisplaySysIdXlation(std::ostream& out) const {
    switch (mSysId) {
        case 0x00:
            return;
        case 0x05:
        case 0x0F:
            out << "Extended";
            return;
        case 0x06:
            out << "Windows unformatted";
            return;
        case 0x07:
            out << "NTFS";
            return;
        case 0x0B:
        case 0x0C:
            out << "FAT32";
            return;
        case 0x42:
            out << "Dynamic Partitioning scheme";
            return;
        case 0x83:
            out << "Linux";
            return;
        case 0xAF:
            out << "HFS+";
            return;
        case 0xEE:
            out << "GPT scheme";
            return;
        default:
            // The cast prints a number where an unsigned char would print a character. In Dump it
            // is decimal, as dumpField leaves the stream that way.
            out << "unknown (" << unsigned(mSysId) << ")";
            return;
    }
}

void MptRecord::Dump(std::ostream& out) const {
    StreamFormatGuard restore(out);
    out << std::setfill(' ');
    dumpField(out, "bootflag ", mBootFlag);
    out << "\n";
    dumpField(out, "sys id ", mSysId);
    if (mSysId != 0) {
        out << "    ";
        DisplaySysIdXlation(out);
    }
    out << "\n";
    dumpField(out, "start block ", mFirstLba);
    out << "\n";
    dumpField(out, "num blocks ", mNumBlocks);
    out << "\n";
}

bool operator==(MptRecord const& lhs, MptRecord const& rhs) {
    return lhs.mSysId == rhs.mSysId && uint32_t(lhs.mFirstLba) == uint32_t(rhs.mFirstLba) &&
           uint32_t(lhs.mNumBlocks) == uint32_t(rhs.mNumBlocks);
}

// An empty slot does not end the count: with slots 0 and 2 in use the result is 2, so it is no
// bound for slot numbers.
unsigned Mpt::GetNumPartitions() const {
    unsigned count = 0;
    for (MptRecord const& record : mRecords) {
        count += record.IsInUse() ? 1 : 0;
    }
    return count;
}

bool Mpt::HasGptPartition() const {
    for (MptRecord const& record : mRecords) {
        if (record.GetSysId() == 0xEE) {
            return true;
        }
    }
    return false;
}

bool Mpt::HasExtendedPartition() const {
    for (MptRecord const& record : mRecords) {
        if (record.IsExtended()) {
            return true;
        }
    }
    return false;
}

void Mpt::Dump(std::ostream& out) const {
    for (unsigned n = 0; n < 4; ++n) {
        out << "partition " << std::dec << n << ":\n";
        mRecords[n].Dump(out);
    }
}

// Compares slot by slot, so the same entries in another order are unequal, while a changed boot
// flag alone is not a difference.
bool operator==(Mpt const& lhs, Mpt const& rhs) {
    for (unsigned n = 0; n < 4; ++n) {
        if (lhs.mRecords[n] != rhs.mRecords[n]) {
            return false;
        }
    }
    return true;
}

MasterBootRecord::MasterBootRecord() : mMpt() {}

bool MasterBootRecord::IsPartitionTableSector() const {
    if (mSignature[0] != 0x55 || mSignature[1] != 0xAA) {
        return false;
    }
    // A volume boot sector also ends in 0x55 0xAA, so the signature cannot tell the two apart. The
    // bytes are copied into the NTFS view to look for the loader's messages.
    NtfsPartitionBootSector sector;
    std::memcpy(sector.Address(), this, sizeof *this);
    return !sector.AreWarningMsgsPresent();
}

bool MasterBootRecord::IsFormatted() const {
    if (!IsPartitionTableSector()) {
        return false;
    }
    // Pairs with an empty slot are passed over. The sum is the first block after the earlier
    // entry: start 2048 with 1000 blocks gives 3048, so a neighbour at 3048 passes and one at 3047
    // fails. It is 64 bits wide because two 32-bit values can exceed 32 bits.
    for (unsigned n = 0; n + 1 < 4; ++n) {
        MptRecord const& earlier = mMpt.GetMptRecord(n);
        MptRecord const& later = mMpt.GetMptRecord(n + 1);
        if (earlier.IsInUse() && later.IsInUse() &&
            uint64_t(earlier.GetFirstBlockOfPartition()) + earlier.GetNumBlocksInPartition() >
                later.GetFirstBlockOfPartition()) {
            return false;
        }
    }
    for (unsigned n = 0; n < 4; ++n) {
        MptRecord const& record = mMpt.GetMptRecord(n);
        // Tests the last block, not the one after it: start 1 with 0xFFFFFFFF blocks ends at
        // 0xFFFFFFFF and passes. An entry in use with start 0 and count 0 wraps to 2^64 - 1 and is
        // refused.
        if (record.IsInUse() &&
            uint64_t(record.GetFirstBlockOfPartition()) + record.GetNumBlocksInPartition() - 1 >
                0xFFFFFFFFull) {
            return false;
        }
    }
    return true;
}
