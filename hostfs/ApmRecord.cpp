/*
 * Builds, classifies and prints partition map entries directly on their on-disk bytes.
 * Classification rests on HasType, which compares the fixed-size type field with the known names;
 * the partition type and its display text follow from it.
 */
#include "hostfs/ApmRecord.h"

#include <cstring>
#include <ostream>

#include "hostfs/RecordFieldDump.h"
#include "util/StreamFormatGuard.h"

namespace {

constexpr int kLabelWidth = 30;
constexpr int kValueWidth = 33;

void field(std::ostream& out, char const* label, auto const& value) {
    dumpRecordField(out, label, kLabelWidth, value, kValueWidth);
}

}  // namespace

char const* const ApmRecord::ApmPartitionType = "Apple_partition_map";
char const* const ApmRecord::HfsPartitionType = "Apple_HFS";
char const* const ApmRecord::HfsxPartitionType = "Apple_HFSX";
char const* const ApmRecord::FreeSpacePartitionType = "Apple_Free";

bool AppleDeviceDescriptor::IsFormatted() const {
    // The size compared is the two-byte field's, so the constant's terminating zero is left out.
    return std::memcmp(mSignature, ExpectedSignature, sizeof mSignature) == 0;
}

// Signature and status stay zero, so IsFormatted, IsValidEntry and IsPartitionAllocated answer
// false for an entry built here.
ApmRecord::ApmRecord(unsigned long long const& start, unsigned long const& count) {
    std::memset(static_cast<void*>(this), 0, sizeof *this);
    mFirstBlock = uint32_t(start);
    mNumBlocks = uint32_t(count);
    // The extra byte copies the terminating zero.
    std::memcpy(mType, FreeSpacePartitionType, std::strlen(FreeSpacePartitionType) + 1);
}

bool ApmRecord::IsFormatted() const {
    return std::memcmp(mSignature, ExpectedSignature, sizeof mSignature) == 0;
}

// An exact match, not a prefix match: for "Apple_HFS" against a field holding "Apple_HFSX" the
// first 9 bytes agree, but byte 9 is 'X' instead of zero, so the answer is false. The length test
// comes first to keep mType[length] inside the field.
bool ApmRecord::HasType(char const* type) const {
    std::size_t const length = std::strlen(type);
    return length < sizeof mType && std::memcmp(mType, type, length) == 0 && mType[length] == 0;
}

bool ApmRecord::HasApmFormat() const {
    return HasType(ApmPartitionType);
}

bool ApmRecord::HasHfsFormat() const {
    return HasType(HfsPartitionType) || HasType(HfsxPartitionType);
}

bool ApmRecord::IsFreeSpace() const {
    return HasType(FreeSpacePartitionType);
}

PartitionType ApmRecord::GetPartitionType() const {
    return HasHfsFormat() ? PartitionType_HfsPlus : PartitionType_Other;
}

void ApmRecord::DisplayPartitionType(std::ostream& out) const {
    if (HasType(HfsPartitionType)) {
        out << "HFS+";
    } else if (HasType(HfsxPartitionType)) {
        out << "HFSX";
    } else {
        // The type bytes come from the host and may lack a final zero, so the print is bounded by
        // the field's size.
        out << "unknown or system type (" << boundedText(mType, sizeof mType) << ")";
    }
}

void ApmRecord::Dump(std::ostream& out) const {
    StreamFormatGuard restore(out);
    // The caller's stream may be set to hexadecimal or another fill character; both are set here
    // so that the columns and numbers come out the same.
    out << std::setfill(' ') << std::dec;
    field(out, "signature ", boundedText(mSignature, sizeof mSignature));
    field(out, "blocks in map ", mMapBlocks);
    field(out, "start of partition ", mFirstBlock);
    field(out, "num blocks in partition ", mNumBlocks);
    field(out, "name ", boundedText(mName, sizeof mName));
    field(out, "type ", boundedText(mType, sizeof mType));
    field(out, "status valid flag ", IsValidEntry() ? 1 : 0);
    field(out, "status allocated flag ", IsPartitionAllocated() ? 1 : 0);
    field(out, "status in use flag ", IsPartitionInUse() ? 1 : 0);
}
