#include "hostfs/BitmapRecord.h"

#include <cstring>
#include <ostream>

#include "cat/ClusterScavengerTraces.h"
#include "util/HexPrint.h"
#include "util/StreamFormatGuard.h"

namespace {

// An attribute's header up to its resident value parameters; a non-resident one's is longer.
constexpr unsigned kMinAttributeLength = 24;
constexpr unsigned kMinNonResidentLength = 64;
// Where the name lies in a file-name value, and the name the record must carry.
constexpr unsigned kFileNameOffset = 0x42;
constexpr char16_t kBitmapName[] = u"$Bitmap";
constexpr unsigned kNameUnits = sizeof kBitmapName / sizeof kBitmapName[0] - 1;
constexpr unsigned kShortestNameValue = 0x44;

// The `width` bytes at `field` as an unsigned value; bytes past the eighth contribute nothing.
uint64_t readUnsigned(uint8_t const* field, unsigned width) {
    uint64_t value = 0;
    for (unsigned i = 0; i < width && i < 8; ++i) {
        value |= uint64_t(field[i]) << (8 * i);
    }
    return value;
}

// The same, as a signed value of its width (its top bit the sign), modulo 2^64.
uint64_t readSigned(uint8_t const* field, unsigned width) {
    uint64_t value = readUnsigned(field, width);
    if (width > 0 && width < 8 && (field[width - 1] & 0x80) != 0) {
        value |= ~uint64_t(0) << (8 * width);
    }
    return value;
}

}  // namespace

int BitmapRecord::VirtualClusterRunList::GetNextVirtualCluster(unsigned long& count,
                                                               unsigned long& clusterNumber) {
    if (mRun >= mEnd) {
        return 1;
    }
    unsigned const countWidth = GetByteWidthOfNumClusterField();
    unsigned const offsetWidth = GetByteWidthOfLogicalClusterNumField();
    if (countWidth == 0 || unsigned(mEnd - mRun) < 1 + countWidth + offsetWidth) {
        return 1;
    }
    uint8_t const* const fields = mRun + 1;
    count = readUnsigned(fields, countWidth);
    mClusterNumber += readSigned(fields + countWidth, offsetWidth);
    clusterNumber = mClusterNumber;
    mRun = fields + countWidth + offsetWidth;
    return 0;
}

unsigned BitmapRecord::WalkLimit() const {
    unsigned const inUse = reinterpret_cast<RecordHeader const*>(mBytes)->bytesInUse;
    return inUse > RecordSize || inUse < sizeof(RecordHeader) ? 0 : inUse;
}

bool BitmapRecord::FindAttribute(uint32_t type, unsigned most, unsigned& found) const {
    unsigned const limit = WalkLimit();
    unsigned offset = reinterpret_cast<RecordHeader const*>(mBytes)->firstAttributeOffset;
    for (unsigned i = 0; i < most; ++i) {
        if (offset + kMinAttributeLength > limit) {
            return false;
        }
        AttributeRecordHeader const& attribute = AttributeAt(offset);
        unsigned long const length = attribute.GetLength();
        if (attribute.GetType() == AttributeRecordHeader::EndType || length < kMinAttributeLength ||
            length % 8 != 0 || length > limit - offset) {
            return false;
        }
        if (attribute.GetType() == type) {
            found = offset;
            return true;
        }
        offset += unsigned(length);
    }
    return false;
}

bool BitmapRecord::FindRunList(unsigned& found) const {
    if (!FindAttribute(AttributeRecordHeader::DataType, 8, found)) {
        return false;
    }
    AttributeRecordHeader const& attribute = AttributeAt(found);
    return attribute.IsNonResident() && attribute.GetLength() >= kMinNonResidentLength &&
           attribute.GetNonResidentDataParms().GetNumBytesToVcRunList() < attribute.GetLength();
}

void BitmapRecord::TraceRecordHead() const {
    hexDump(const_cast<unsigned char*>(mBytes), 512, csTraceAllError);
}

bool BitmapRecord::IsBitmapRecord() const {
    if (std::memcmp(mBytes, RecordHeader::ExpectedMagic, 4) != 0) {
        return false;
    }
    unsigned offset = 0;
    if (!FindAttribute(AttributeRecordHeader::FileNameType, 3, offset)) {
        if (csTracing(csTraceVrblFlow)) {
            csTraceVrblFlow << "failed to find the Filename attribute within the Bitmap record!\n";
        }
        return false;
    }
    AttributeRecordHeader const& attribute = AttributeAt(offset);
    ResidentAttributeDataParms const& value = attribute.GetResidentDataParms();
    unsigned long const nameEnd = kFileNameOffset + 2 * kNameUnits;
    if (value.GetNumBytesInData() <= kShortestNameValue || value.GetNumBytesInData() < nameEnd ||
        value.GetNumBytesToData() + nameEnd > attribute.GetLength()) {
        if (csTracing(csTraceAllError)) {
            csTraceAllError << "filename attribute for predicted bitmap record is not long enough\n"
                            << "to allow verification as $bitmap\n";
        }
        return false;
    }
    uint8_t const* const name = mBytes + offset + value.GetNumBytesToData() + kFileNameOffset;
    for (unsigned i = 0; i < kNameUnits; ++i) {
        if (name[2 * i] != (kBitmapName[i] & 0xFF) || name[2 * i + 1] != (kBitmapName[i] >> 8)) {
            if (csTracing(csTraceAllError)) {
                csTraceAllError << "unicode string in filename attribute failed to match L\"$Bitmap\"\n"
                                << "have we got the byte ordering correct?\n";
            }
            return false;
        }
    }
    return true;
}

LbaRangesList BitmapRecord::GetBlocksOfBitmap(unsigned long sectorsPerCluster,
                                              unsigned long long const& firstLba,
                                              unsigned long long const& numBlocksInPartition) const {
    LbaRangesList ranges;
    unsigned offset = 0;
    if (!FindRunList(offset)) {
        if (csTracing(csTraceAllError)) {
            csTraceAllError << "failed to find the Data attribute within the Bitmap record!\n";
            TraceRecordHead();
        }
        return ranges;
    }
    AttributeRecordHeader const& attribute = AttributeAt(offset);
    uint8_t const* const begin = mBytes + offset;
    VirtualClusterRunList runs(begin + attribute.GetNonResidentDataParms().GetNumBytesToVcRunList(),
                               begin + attribute.GetLength());
    unsigned long count = 0;
    unsigned long cluster = 0;
    while (runs.GetNextVirtualCluster(count, cluster) == 0) {
        if (ranges.size() == MaxRuns) {
            break;
        }
        unsigned long long start = 0;
        unsigned long long sectors = 0;
        unsigned long long end = 0;
        if (__builtin_mul_overflow(cluster, sectorsPerCluster, &start) ||
            __builtin_mul_overflow(count, sectorsPerCluster, &sectors) ||
            __builtin_add_overflow(start, sectors, &end) || end > numBlocksInPartition) {
            if (csTracing(csTraceAllError)) {
                StreamFormatGuard restore(csTraceAllError);
                csTraceAllError << "bitmap run of " << std::dec << count << " clusters at cluster " << cluster
                                << " passes the partition of " << numBlocksInPartition << " blocks\n";
            }
            return ranges;
        }
        ranges.push_back(LbaRange(firstLba + start, sectors));
    }
    if (ranges.size() == MaxRuns && csTracing(csTraceAllError)) {
        csTraceAllError << "virtual cluster run list appears to have > 20 clusters\n";
        TraceRecordHead();
    }
    return ranges;
}

bool operator==(BitmapRecord const& lhs, BitmapRecord const& rhs) {
    return std::memcmp(lhs.mBytes, rhs.mBytes, sizeof lhs.mBytes) == 0;
}
