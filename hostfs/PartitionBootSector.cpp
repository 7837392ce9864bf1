#include "hostfs/PartitionBootSector.h"

#include <cstring>
#include <iomanip>
#include <ostream>

#include "util/StreamFormatGuard.h"

namespace {

constexpr int kLabelWidth = 30;
constexpr int kValueWidth = 20;

// The label in its column and the value right-justified in the next, with blank fill; no line end.
template <class Value>
void dumpPair(std::ostream& out, char const* label, Value const& value) {
    out << std::setfill(' ') << std::left << std::setw(kLabelWidth) << label << std::right
        << std::setw(kValueWidth) << value;
}

bool isPowerOfTwoUpTo128(unsigned value) {
    return value != 0 && value <= 128 && (value & (value - 1)) == 0;
}

}  // namespace

void const* MemStr(void const* buffer, char const* text, unsigned length) {
    if (buffer == nullptr || text == nullptr || text[0] == '\0') {
        return nullptr;
    }
    auto const* bytes = static_cast<unsigned char const*>(buffer);
    auto const* wanted = reinterpret_cast<unsigned char const*>(text);
    unsigned spent = 0;
    for (unsigned start = 0; spent < length; ++start, ++spent) {
        if (bytes[start] != wanted[0]) {
            continue;
        }
        for (unsigned matched = 1;; ++matched) {
            if (wanted[matched] == '\0') {
                return bytes + start;
            }
            unsigned const at = start + matched;
            if (at >= length || bytes[at] == 0 || bytes[at] != wanted[matched]) {
                break;
            }
            if (++spent >= length) {
                return nullptr;
            }
        }
    }
    return nullptr;
}

std::string CommonBootSector::GetOemId() const {
    return std::string(mOemId, sizeof mOemId);
}

std::string Fat32PartitionBootSector::ExtendedBpb::GetFatType() const {
    return std::string(mFsType, sizeof mFsType);
}

bool Fat32PartitionBootSector::IsFatTypeValid() const {
    return mExtendedBpb.GetFatType() == "FAT32   ";
}

bool Fat32PartitionBootSector::IsGeometryValid(unsigned long long numBlocksInPartition) const {
    return isPowerOfTwoUpTo128(mBpb.mSectorsPerCluster) && mBpb.mReservedSectors != 0 && mBpb.mNumFats != 0 &&
           mExtendedBpb.mFatSize != 0 && GetBlockOffsetOfFirstCluster() < numBlocksInPartition;
}

unsigned long long Fat32PartitionBootSector::GetFirstLbaOfFat(unsigned long long firstLba,
                                                              unsigned fat) const {
    unsigned long long const first = firstLba + mBpb.mReservedSectors;
    return fat == 0 ? first : first + GetNumBlocksPerFat();
}

unsigned long long Fat32PartitionBootSector::GetBlockOffsetOfFirstCluster() const {
    return mBpb.mReservedSectors + static_cast<unsigned long long>(mBpb.mNumFats) * GetNumBlocksPerFat();
}

void Fat32PartitionBootSector::Dump(std::ostream& out) const {
    StreamFormatGuard restore(out);
    out << std::dec << "FAT32\n";
    dumpPair(out, "magic ", GetOemId());
    out << '\n';
    dumpPair(out, "cluster size ", GetNumBlocksPerCluster() * 512u);
    out << " bytes\n";
}

bool operator==(Fat32PartitionBootSector const& lhs, Fat32PartitionBootSector const& rhs) {
    return std::memcmp(&lhs, &rhs, sizeof lhs) == 0;
}

std::ostream& operator<<(std::ostream& out, Fat32PartitionBootSector const& sector) {
    sector.Dump(out);
    return out;
}

bool NtfsPartitionBootSector::IsOemLabelValid() const {
    return GetOemId() == "NTFS    ";
}

bool NtfsPartitionBootSector::IsFormatted() const {
    return IsOemLabelValid() && mSignature[0] == 0x55 && mSignature[1] == 0xAA &&
           GetStartingBlockForMFT() != 0;
}

bool NtfsPartitionBootSector::IsGeometryValid() const {
    return isPowerOfTwoUpTo128(mBpb.mSectorsPerCluster);
}

unsigned long long NtfsPartitionBootSector::GetStartingBlockForMFT() const {
    return static_cast<unsigned long long>(mBpb.mMftCluster) * mBpb.mSectorsPerCluster;
}

bool NtfsPartitionBootSector::AreWarningMsgsPresent() const {
    return MemStr(this, "NTLDR is compressed", sizeof *this) != nullptr;
}

void NtfsPartitionBootSector::Dump(std::ostream& out) const {
    StreamFormatGuard restore(out);
    out << std::dec;
    dumpPair(out, "magic ", GetOemId());
    out << '\n';
    dumpPair(out, "cluster size (bytes)", GetNumBlocksPerCluster() * 512u);
    out << '\n';
    dumpPair(out, "num blocks in volume ", uint64_t(mBpb.mTotalSectors));
    out << '\n';
    out << std::hex;
    dumpPair(out, "volume serial number ", uint64_t(mBpb.mSerialNumber));
    out << '\n';
}

bool operator==(NtfsPartitionBootSector const& lhs, NtfsPartitionBootSector const& rhs) {
    return std::memcmp(&lhs, &rhs, sizeof lhs) == 0;
}

std::ostream& operator<<(std::ostream& out, NtfsPartitionBootSector const& sector) {
    sector.Dump(out);
    return out;
}
