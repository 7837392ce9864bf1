/*
 * Builds, tests and prints the on-disk GPT header and its partition entries. The objects are the
 * disk image itself, so they are zeroed as a whole before fields are set, and building a sector or
 * comparing two entries works on raw bytes. A primary header is constructed first and the
 * secondary derived from it; any change to a header field must be followed by StoreHeaderCrc, or
 * the stored CRC no longer matches.
 */
#include "hostfs/GuidPartitionTable.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <ostream>
#include <sstream>

#include "cat/ClusterScavengerTraces.h"
#include "hostfs/RecordFieldDump.h"
#include "util/CRC.h"
#include "util/StreamFormatGuard.h"

namespace {

// Both the size stored in the header and the number of bytes its CRC covers.
constexpr unsigned long kHeaderBytes = 92;
constexpr unsigned long kRecordBytes = sizeof(GptRecord);
// Block 0 holds the MBR and block 1 the header; 128 entries at four to a block fill the 32 blocks
// 2 to 33.
constexpr unsigned long long kFirstUsableLba = 34;

constexpr int kLabelWidth = 30;
constexpr int kValueWidth = 44;

void field(std::ostream& out, char const* label, auto const& value) {
    dumpRecordField(out, label, kLabelWidth, value, kValueWidth);
}

}  // namespace

GptHeader::GptHeader() {
    std::memset(static_cast<void*>(this), 0, sizeof *this);
}

GptHeader::GptHeader(LE64 lastLba, unsigned char const* entries, unsigned long length) : GptHeader() {
    std::memcpy(mSignature, ExpectedSignature, sizeof mSignature);
    mRevision[2] = 0x01;  // 1.0: minor 0 in bytes 8-9, major 1 in bytes 10-11
    mHeaderSize = uint32_t(kHeaderBytes);
    mThisLba = 1;
    mOtherLba = lastLba;
    mFirstUsableLba = kFirstUsableLba;
    // Leaves room at the end of the disk for the secondary table and header. With 32 table blocks
    // and a last block of 999, the last usable block is 966, the secondary table takes 967 to 998
    // and its header 999.
    mLastUsableLba = uint64_t(lastLba) - (NumBlocksInTable + 1);
    mDiskGuid.Generate();
    mFirstRecordLba = ExpectedLbaOfFirstRecord;
    mNumRecords = uint32_t(ExpectedNumRecords);
    mRecordSize = uint32_t(kRecordBytes);
    // Without entries the table CRC is 0; the caller otherwise passes the table and its length in
    // bytes.
    mTableCrc = entries != nullptr ? GetGPTCRC(entries, length) : 0;
    // Must come last, because the CRC covers the fields set above, the table's CRC among them.
    StoreHeaderCrc();
}

bool GptHeader::HasSignature() const {
    return std::memcmp(mSignature, ExpectedSignature, sizeof mSignature) == 0;
}

void GptHeader::StoreHeaderCrc() {
    // The CRC is defined over the header with its own CRC field zero, so the old value has to be
    // cleared before computing.
    mHeaderCrc = 0;
    mHeaderCrc = GetGPTCRC(reinterpret_cast<unsigned char const*>(this), kHeaderBytes);
}

// Leaves this object unchanged when the primary has no signature. The table CRC is carried over as
// it is, since both tables hold the same entries.
void GptHeader::ConstructSecondaryHeader(GptHeader const& primary) {
    if (!primary.HasSignature()) {
        return;
    }
    std::memcpy(static_cast<void*>(this), &primary, sizeof *this);
    std::swap(mThisLba, mOtherLba);
    // Relies on the swap above: mThisLba is by now the secondary header's own block, and its table
    // ends just before it.
    mFirstRecordLba = uint64_t(mThisLba) - NumBlocksInTable;
    StoreHeaderCrc();
}

StatusCode GptHeader::BuildHeaderSector(unsigned char* buffer, unsigned long length) const {
    // The length is tested first, so a short buffer gives BufferTooSmall even when it is also
    // null. On success only the object's own bytes are written; the rest of a longer buffer is
    // untouched.
    if (length < sizeof *this) {
        return StatusCode::BufferTooSmall;
    }
    if (buffer == nullptr || !HasSignature()) {
        return StatusCode::InternalError;
    }
    std::memcpy(buffer, this, sizeof *this);
    return StatusCode::Success;
}

// A missing signature answers false silently, while a wrong entry size or table position is traced
// as well. A secondary header made by ConstructSecondaryHeader also answers false, because its
// table lies at the end of the disk. An unexpected entry count is only traced and the answer stays
// true.
bool GptHeader::IsFormatted() const {
    if (!HasSignature()) {
        return false;
    }
    if (mRecordSize != kRecordBytes || mFirstRecordLba != ExpectedLbaOfFirstRecord) {
        if (csTracing(csTraceAllError)) {
            csTraceAllError << "GPT header not understood: bytes in record " << mRecordSize << " expected is "
                            << kRecordBytes << ", lba of first record " << mFirstRecordLba << " expected is "
                            << ExpectedLbaOfFirstRecord << std::endl;
        }
        return false;
    }
    if (mNumRecords != ExpectedNumRecords && csTracing(csTraceAllError)) {
        csTraceAllError << "num records in GPT is not the expected number: num is " << mNumRecords
                        << " expected is " << ExpectedNumRecords << std::endl;
    }
    return true;
}

unsigned GptHeader::GetPartitionNum(unsigned long long const& lba, unsigned index) {
    // Four entries share a block, so index runs from 0 to 3: with the table starting at block 2,
    // block 5 and index 2 give 3 * 4 + 2 = 14. The block must not lie before the table, as the
    // subtraction is unsigned.
    return unsigned((lba - ExpectedLbaOfFirstRecord) * 4 + index);
}

void GptHeader::Dump(std::ostream& out) const {
    StreamFormatGuard restore(out);
    out << std::setfill(' ');
    uint16_t const minor = uint16_t(mRevision[0] | mRevision[1] << 8);
    uint16_t const major = uint16_t(mRevision[2] | mRevision[3] << 8);
    std::ostringstream revision;
    // The revision is built as one string so that it fills a single value column; it takes over
    // the number base of the caller's stream.
    revision.flags(out.flags() & std::ios::basefield);
    revision << major << "." << minor;
    field(out, "signature ", boundedText(mSignature, sizeof mSignature));
    field(out, "revision ", revision.str());
    field(out, "size of header ", mHeaderSize);
    field(out, "own crc ", mHeaderCrc);
    field(out, "hdr lba ", mThisLba);
    field(out, "alt hdr lba ", mOtherLba);
    field(out, "start lba ", mFirstUsableLba);
    field(out, "end lba ", mLastUsableLba);
    field(out, "own guid ", mDiskGuid);
    field(out, "lba of first record ", mFirstRecordLba);
    field(out, "num records ", mNumRecords);
    field(out, "bytes in record ", mRecordSize);
    field(out, "crc of table ", mTableCrc);
}

Guid const GptRecord::HfsPlusGuid("48465300-0000-11AA-AA11-00306543ECAC");
Guid const GptRecord::EfiSysGuid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
Guid const GptRecord::WindowsReservedGuid("E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
Guid const GptRecord::CommonDataGuid("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
Guid const GptRecord::WindowsLdmMetaDataGuid("5808C8AA-7E8F-42E0-85D2-E1E90434CFB3");
Guid const GptRecord::WindowsLdmDataGuid("AF9B60A0-1431-4F62-BC68-3311714A69AD");

GptRecord::GptRecord(Guid type, LE64 first, LE64 last, wchar_t const* name) {
    std::memset(static_cast<void*>(this), 0, sizeof *this);
    mTypeGuid = type;
    mUniqueGuid.Generate();
    mFirstLba = first;
    mLastLba = last;
    // Stops at the end of mName or of the text. Unused units stay 0 from the memset, and a name
    // that fills the field has no terminating zero.
    for (size_t i = 0; name != nullptr && i < std::size(mName) && name[i] != 0; ++i) {
        mName[i] = uint16_t(name[i]);
    }
}

StatusCode GptRecord::BuildGuidSector(unsigned char* buffer, unsigned long length) const {
    if (length < sizeof *this) {
        return StatusCode::BufferTooSmall;
    }
    // An entry of zero type marks an unused slot and is refused.
    if (buffer == nullptr || IsNullPartition()) {
        return StatusCode::InternalError;
    }
    std::memcpy(buffer, this, sizeof *this);
    return StatusCode::Success;
}

PartitionType GptRecord::GetPartitionType() const {
    if (IsHfsPlusPartition()) {
        return PartitionType_HfsPlus;
    }
    if (IsCommonDataPartition()) {
        return PartitionType_CommonData;
    }
    if (IsNullPartition()) {
        return PartitionType_Empty;
    }
    // The EFI, Windows reserved and LDM types end up here too, although DisplayPartitionType has
    // names for them.
    return PartitionType_Other;
}

unsigned long long GptRecord::GetNumBlocksInPartition() const {
    uint64_t const first = mFirstLba;
    uint64_t const last = mLastLba;
    // Both ends are inclusive, so equal values mean one block. A reversed range counts as 0, which
    // GptAccessor treats as no partition.
    if (last < first) {
        return 0;
    }
    // The one span whose count does not fit in 64 bits saturates instead of wrapping to 0.
    return last - first == std::numeric_limits<uint64_t>::max() ? last - first : last - first + 1;
}

void GptRecord::DisplayPartitionType(std::ostream& out) const {
    struct Known {
        Guid const& guid;
        char const* name;
    };
    Known const known[] = {{HfsPlusGuid, "HFS+"},
                           {EfiSysGuid, "EFI SYS"},
                           {WindowsReservedGuid, "Windows Reserved"},
                           {CommonDataGuid, "Windows Basic / Linux Data"},
                           {WindowsLdmMetaDataGuid, "Windows LDM Metadata"},
                           {WindowsLdmDataGuid, "Windows LDM Data"}};
    for (Known const& type : known) {
        if (mTypeGuid == type.guid) {
            out << type.name;
            return;
        }
    }
    out << "unknown (" << mTypeGuid << ")";
}

void GptRecord::Dump(std::ostream& out) const {
    StreamFormatGuard restore(out);
    out << std::setfill(' ');
    std::ostringstream type;
    type << "partition type is ";
    // Written to a string first, because the text is put out in several pieces and must be padded
    // as one value.
    DisplayPartitionType(type);
    field(out, "type guid ", mTypeGuid);
    field(out, "", type.str());
    field(out, "unique guid ", mUniqueGuid);
    // The block numbers are decimal whatever base the caller set, unlike those in the header's
    // dump.
    out << std::dec;
    field(out, "start of partition ", mFirstLba);
    field(out, "num blocks in partition ", GetNumBlocksInPartition());
}

bool operator==(GptRecord const& lhs, GptRecord const& rhs) {
    // Every byte counts: entries of the same type and range still differ if their unique GUIDs or
    // names do.
    return std::memcmp(&lhs, &rhs, sizeof lhs) == 0;
}
