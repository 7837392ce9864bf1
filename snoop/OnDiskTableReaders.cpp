// The table images of the scavenger store: 64 records per LUN and kind, in the layout of versions 3
// and 4 (16-byte records, 2 blocks) or of version 2 (8-byte records, 1 block).
#include <vector>

#include "services/SystemContext.h"
#include "snoop/CsTraceLine.h"
#include "snoop/OnDiskMetaStore.h"
#include "util/Assert.h"
#include "util/ByteOrder.h"

namespace {

struct V2Record {
    LE32 start;
    LE32 numBlocks;
};
// V2Record layout, bytes (a PackedLbaRange: start at 0, numBlocks at 8, 8 bytes each):
//   offset  size  field      meaning
//        0     4  start      first block of the range
//        4     4  numBlocks  blocks of the range (the records after the last are zero)
static_assert(sizeof(V2Record) == 8 && sizeof(PackedLbaRange) == 16);

// One layout: its record, the reader's names in its traces, and the record's conversions.
template <class Record>
struct Layout;

template <>
struct Layout<PackedLbaRange> {
    static constexpr char const* kTrace = "ODS::Def::";
    static constexpr char const* kError = "ODS::DefRdr::";
    static PackedLbaRange pack(LbaRange const& range) { return range; }
    static LbaRange unpack(PackedLbaRange const& record) { return LbaRange(record); }
};

template <>
struct Layout<V2Record> {
    static constexpr char const* kTrace = "ODS::v2::";
    static constexpr char const* kError = "ODS::V2Rdr::";
    static V2Record pack(LbaRange const& range) {
        LbaRange32 narrow;
        narrow = range;
        return V2Record{narrow.start, narrow.numBlocks};
    }
    static LbaRange unpack(V2Record const& record) { return LbaRange(record.start, record.numBlocks); }
};

constexpr unsigned long kRecords = OnDiskStore::NumRecordsPerLun;

template <class Record>
constexpr unsigned long kBlocks = kRecords * sizeof(Record) / OnDiskIndex::kBlockSize;

// The image of a list: its ranges in order from record 0, zero records after them.
template <class Record>
std::vector<Record> imageOf(std::list<LbaRange> const& ranges) {
    if (ranges.size() > kRecords) {
        reportBinaryAssertion("OnDiskMetaStore", __LINE__, "WriteTableToStore", "rangesList.size()",
                              ranges.size(), "asserted to be ", "<=", "NumRecordsPerLun", kRecords);
    }
    std::vector<Record> image(kRecords);
    auto record = image.begin();
    for (LbaRange const& range : ranges) {
        *record++ = Layout<Record>::pack(range);
    }
    return image;
}

// Appends the image's ranges, in record order; free records (no blocks) are skipped.
template <class Record>
void appendRanges(std::vector<Record> const& image, std::list<LbaRange>& ranges) {
    for (Record const& record : image) {
        LbaRange const range = Layout<Record>::unpack(record);
        if (range.numBlocks != 0) {
            ranges.push_back(range);
        }
    }
}

template <class Record>
void traceOperation(char const* operation, unsigned long block) {
    csTraceLine(csTraceVrbhFlow, Layout<Record>::kTrace, operation, " block offs ", block);
}

}  // namespace

OnDiskStore::TableReaderBase::TableReaderBase(Zone0UserInfo const* entry)
    : mCache(SystemContext::GetInstance()->metaDataTracker()), mEntry(entry) {}

StatusCode OnDiskStore::TableReaderBase::transfer(unsigned long block, unsigned long count, void* data,
                                                  bool write, IOTracker& iot) const {
    return OnDiskStore::transferBlocks(mCache, *mEntry, block, count, data, write, iot);
}

// The two readers differ only in their record.
#define KOV_TABLE_READER(Reader, Record)                                                                    \
    StatusCode OnDiskStore::Reader::WriteTableToStore(                                                      \
        unsigned long const& block, std::list<LbaRange> const& ranges, IOTracker& iot) const {              \
        traceOperation<Record>("WriteTableToStore", block);                                                 \
        std::vector<Record> image = imageOf<Record>(ranges);                                                \
        return transfer(block, kBlocks<Record>, image.data(), true, iot);                                   \
    }                                                                                                       \
    StatusCode OnDiskStore::Reader::ReadTableFromStore(unsigned long const& block,                          \
                                                       std::list<LbaRange>& ranges, IOTracker& iot) const { \
        traceOperation<Record>("ReadTableFromStore", block);                                                \
        std::vector<Record> image(kRecords);                                                                \
        StatusCode const status = transfer(block, kBlocks<Record>, image.data(), false, iot);               \
        if (status != StatusCode::Success) {                                                                \
            csTraceLine(csTraceAllError, Layout<Record>::kError, "ReadTableFromStore",                      \
                        " error reading from disk: ", status);                                              \
            return status;                                                                                  \
        }                                                                                                   \
        appendRanges(image, ranges);                                                                        \
        return StatusCode::Success;                                                                         \
    }                                                                                                       \
    StatusCode OnDiskStore::Reader::ResetTableInStore(unsigned long const& block, IOTracker& iot) const {   \
        traceOperation<Record>("ResetTableInStore", block);                                                 \
        std::vector<Record> image(kRecords);                                                                \
        return transfer(block, kBlocks<Record>, image.data(), true, iot);                                   \
    }

KOV_TABLE_READER(TableDefaultReader, PackedLbaRange)
KOV_TABLE_READER(TableV2Reader, V2Record)

#undef KOV_TABLE_READER
