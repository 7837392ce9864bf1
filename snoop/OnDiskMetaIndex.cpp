#include "snoop/OnDiskMetaIndex.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "snoop/CsTraceLine.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/StreamFormatGuard.h"

namespace {

constexpr uint32_t kFree = 0xFFFFFFFF;

// The index "csodi" shows: the newest one alive.
std::atomic<OnDiskIndex*> shownIndex{nullptr};

unsigned long number(char const* text) {
    return std::strtoul(text, nullptr, 0);
}

// "csodi", "csodi add L P N", "csodi remove L P", "csodi extend L P N": the image in memory only.
int csodiCommandHandler(int argc, char** argv, std::ostream& out) {
    OnDiskIndex* const index = shownIndex.load();
    if (index == nullptr) {
        return 0;
    }
    std::string const verb = argc > 1 ? argv[1] : "";
    if (argc == 1) {
        index->Dump(out);
    } else if (verb == "add" && argc == 5) {
        unsigned long const lun = number(argv[2]);
        unsigned int const partition = unsigned(number(argv[3]));
        unsigned long const blocks = number(argv[4]);
        unsigned long offset = 0;
        OnDiskIndex::ChangeStatus const status = index->AddAbub(lun, partition, blocks, offset);
        out << "added abub of " << blocks << " blocks @ lun " << lun << " partitionNum " << partition
            << ": offset " << offset << " status " << status << "\n";
    } else if (verb == "remove" && argc == 4) {
        unsigned long const lun = number(argv[2]);
        unsigned int const partition = unsigned(number(argv[3]));
        OnDiskIndex::ChangeStatus const status = index->RemoveAbub(lun, partition, 0, 0);
        out << "removed abub @ lun " << lun << " partitionNum " << partition << ": status " << status << "\n";
    } else if (verb == "extend" && argc == 5) {
        unsigned long const lun = number(argv[2]);
        unsigned int const partition = unsigned(number(argv[3]));
        unsigned long const blocks = number(argv[4]);
        unsigned long oldOffset = 0;
        unsigned long newOffset = 0;
        // A typing error must not end the process: a pair without a bitmap is not extended.
        OnDiskIndex::ChangeStatus status = OnDiskIndex::ChangeStatusNotPossible;
        if (index->AbubIsInUse(lun, partition)) {
            status = index->ExtendAbub(lun, partition, blocks, oldOffset, newOffset);
        }
        out << "extended abub of " << blocks << " blocks @ lun " << lun << " partitionNum " << partition
            << ": old offset " << oldOffset << " new offset " << newOffset << " status " << status << "\n";
    } else {
        out << "huh?\n";
    }
    return 0;
}

// Whether [a, a + n) and [b, b + m) share a block.
bool overlap(uint64_t a, uint64_t n, uint64_t b, uint64_t m) {
    return n != 0 && m != 0 && a < b + m && b < a + n;
}

}  // namespace

void OnDiskIndex::AbubRecord::Reset() {
    lun = partition = offset = numBlocks = kFree;
}

bool OnDiskIndex::AbubRecord::IsValid() const {
    return lun != kFree && partition != kFree && offset != kFree && numBlocks != kFree;
}

OnDiskIndex::OnDiskIndex() {
    static ConsoleCommand csodiCommand("csodi", "show the CS Metadata Index", csodiCommandHandler);
    Reset();
    shownIndex.store(this);
}

OnDiskIndex::~OnDiskIndex() {
    OnDiskIndex* self = this;
    shownIndex.compare_exchange_strong(self, nullptr);
}

void OnDiskIndex::Reset() {
    mImage = Image{};
    for (AbubRecord& record : mImage.records) {
        record.Reset();
    }
}

void OnDiskIndex::Configure(unsigned long const& ownBlock, unsigned long const& totalBlocks) {
    Header& h = mImage.header;
    std::memcpy(h.signature, Header::CorrectSignature, sizeof h.signature);
    h.version = kCurrentVersion;
    h.ownBlock = uint32_t(ownBlock);
    h.totalBlocks = uint32_t(totalBlocks);
    h.headerOffset = 0;
    h.reserved24 = 4;
    h.firstAsb = uint32_t(kFirstAsb);
    h.asbSectionBlocks = uint32_t(kMaxLuns * kTableBlocks);
    h.firstDst = uint32_t(kFirstDst);
    h.dstSectionBlocks = uint32_t(kMaxLuns * kTableBlocks);
    h.dstInUse = 0;
    h.abubStoreOffset = uint32_t(kFirstAbub);
    h.abubStoreBlocks = uint32_t(totalBlocks - kFirstAbub);
    h.numAbubRecords = 0;
    h.tick = 0;
    h.asbInUse = 0;
}

bool OnDiskIndex::IsValid(unsigned long const& ownBlock, unsigned long const& totalBlocks) const {
    Header const& h = mImage.header;
    csTraceLine(csTraceVrbmFlow, "ODI::", "IsValid", " hdr offset ", h.ownBlock, " vs ", ownBlock,
                " hdr num blocks ", h.totalBlocks, " vs ", totalBlocks);
    return std::memcmp(h.signature, Header::CorrectSignature, sizeof h.signature) == 0 &&
           h.ownBlock == ownBlock && h.totalBlocks == totalBlocks;
}

bool OnDiskIndex::HasSoundLayout(unsigned long tableBlocks) const {
    Header const& h = mImage.header;
    uint64_t const total = h.totalBlocks;
    struct Section {
        char const* name;
        uint64_t first;
        uint64_t blocks;
    };
    Section const sections[] = {
        {"index", 0, kImageBlocks},
        {"ASB section", h.firstAsb, uint64_t(GetNumBlocksInAsb()) * kMaxLuns},
        {"DST section", h.firstDst, uint64_t(GetNumBlocksInDst()) * kMaxLuns},
        {"ABUB store", h.abubStoreOffset, h.abubStoreBlocks},
    };
    auto refuse = [&](auto const&... why) {
        csTraceLine(csTraceAllError, "ODI::", "HasSoundLayout", ' ', why...);
        return false;
    };
    if (GetNumBlocksInAsb() < tableBlocks || GetNumBlocksInDst() < tableBlocks) {
        return refuse("tables of ", GetNumBlocksInAsb(), " and ", GetNumBlocksInDst(), " blocks, ",
                      tableBlocks, " needed");
    }
    for (size_t i = 0; i < std::size(sections); ++i) {
        if (sections[i].first + sections[i].blocks > total) {
            return refuse(sections[i].name, " at ", sections[i].first, " passes the store's end ", total);
        }
        for (size_t j = 0; j < i; ++j) {
            if (overlap(sections[i].first, sections[i].blocks, sections[j].first, sections[j].blocks)) {
                return refuse(sections[i].name, " at ", sections[i].first, " overlaps ", sections[j].name);
            }
        }
    }
    if (h.numAbubRecords > kMaxAbubRecords) {
        return refuse("record count ", h.numAbubRecords);
    }
    uint64_t end = h.abubStoreOffset;
    uint64_t const areaEnd = uint64_t(h.abubStoreOffset) + h.abubStoreBlocks;
    for (unsigned int n = 0; n < h.numAbubRecords; ++n) {
        AbubRecord const& record = mImage.records[n];
        if (!record.IsValid() || record.offset < end ||
            uint64_t(record.offset) + record.numBlocks > areaEnd) {
            return refuse("record ", n, " at ", record.offset, " num blocks ", record.numBlocks,
                          " misplaced");
        }
        end = uint64_t(record.offset) + record.numBlocks;
    }
    return true;
}

void OnDiskIndex::FixHeaderBug3708() {
    if ((Bytes()[offsetof(Header, numAbubRecords)] & 1) != 0) {
        mImage.header.numAbubRecords = 0;
    }
}

OnDiskIndex::ChangeStatus OnDiskIndex::SetNumBlocksInAsb(unsigned long n) {
    uint32_t const blocks = uint32_t(n * kMaxLuns);
    if (mImage.header.asbSectionBlocks == blocks) {
        return ChangeStatusNoChangeRequired;
    }
    mImage.header.asbSectionBlocks = blocks;
    return ChangeStatusRecordChanged;
}

OnDiskIndex::ChangeStatus OnDiskIndex::SetNumBlocksInDst(unsigned long n) {
    uint32_t const blocks = uint32_t(n * kMaxLuns);
    if (mImage.header.dstSectionBlocks == blocks) {
        return ChangeStatusNoChangeRequired;
    }
    mImage.header.dstSectionBlocks = blocks;
    return ChangeStatusRecordChanged;
}

unsigned long OnDiskIndex::GetLocationOfAsb(unsigned long lun) const {
    return mImage.header.ownBlock + mImage.header.firstAsb + GetNumBlocksInAsb() * lun;
}

unsigned long OnDiskIndex::GetLocationOfDst(unsigned long lun) const {
    return mImage.header.ownBlock + mImage.header.firstDst + GetNumBlocksInDst() * lun;
}

OnDiskIndex::ChangeStatus OnDiskIndex::setBit(LE32& bits, unsigned long lun, bool on) {
    if (lun >= kMaxLuns) {
        return ChangeStatusNotPossible;
    }
    uint32_t const mask = uint32_t(1) << lun;
    uint32_t const was = bits;
    bits = on ? (was | mask) : (was & ~mask);
    return bits == was ? ChangeStatusNoChangeRequired : ChangeStatusRecordChanged;
}

bool OnDiskIndex::AsbIsInUse(unsigned long lun) const {
    return lun < kMaxLuns && ((mImage.header.asbInUse >> lun) & 1) != 0;
}

bool OnDiskIndex::DstIsInUse(unsigned long lun) const {
    return lun < kMaxLuns && ((mImage.header.dstInUse >> lun) & 1) != 0;
}

OnDiskIndex::ChangeStatus OnDiskIndex::MoveDsts(unsigned long offset) {
    if (mImage.header.firstDst == offset) {
        return ChangeStatusNoChangeRequired;
    }
    mImage.header.firstDst = uint32_t(offset);
    return ChangeStatusRecordChanged;
}

unsigned long OnDiskIndex::GetOffsetOfAbubStore() const {
    return mImage.header.ownBlock + mImage.header.abubStoreOffset;
}

unsigned long OnDiskIndex::GetOffsetOfFirstBeyondAbubStore() const {
    return GetOffsetOfAbubStore() + mImage.header.abubStoreBlocks;
}

void OnDiskIndex::MoveAbub(unsigned int recordNum, unsigned long, unsigned long newOffset) {
    if (recordNum < kMaxAbubRecords) {
        mImage.records[recordNum].offset = uint32_t(newOffset);
    }
}

unsigned int OnDiskIndex::count() const {
    uint32_t const stored = mImage.header.numAbubRecords;
    return stored < kMaxAbubRecords ? stored : kMaxAbubRecords;
}

void OnDiskIndex::shiftUp(unsigned int from) {
    for (unsigned int n = count(); n > from; --n) {
        mImage.records[n] = mImage.records[n - 1];
    }
}

OnDiskIndex::ChangeStatus OnDiskIndex::placeAbub(unsigned int slot, unsigned long lun, unsigned int partition,
                                                 unsigned long offset, unsigned long numBlocks) {
    shiftUp(slot);
    mImage.records[slot] = AbubRecord{uint32_t(lun), partition, uint32_t(offset), uint32_t(numBlocks)};
    mImage.header.numAbubRecords = count() + 1;
    return ChangeStatusRecordChanged;
}

OnDiskIndex::ChangeStatus OnDiskIndex::AddAbub(unsigned long lun, unsigned int partition,
                                               unsigned long numBlocks, unsigned long& offset) {
    unsigned int const used = count();
    if (used == kMaxAbubRecords) {
        return ChangeStatusNotPossible;
    }
    uint64_t const areaStart = mImage.header.abubStoreOffset;
    uint64_t const areaEnd = areaStart + mImage.header.abubStoreBlocks;
    AbubRecord const* const records = mImage.records;
    if (used > 0 && records[0].offset >= areaStart && records[0].offset - areaStart >= numBlocks) {
        offset = areaStart;
        return placeAbub(0, lun, partition, offset, numBlocks);
    }
    for (unsigned int i = 0; i + 1 < used; ++i) {
        uint64_t const end = uint64_t(records[i].offset) + records[i].numBlocks;
        if (records[i + 1].offset >= end && records[i + 1].offset - end >= numBlocks) {
            offset = end;
            return placeAbub(i + 1, lun, partition, offset, numBlocks);
        }
    }
    uint64_t const start =
        used == 0 ? areaStart : uint64_t(records[used - 1].offset) + records[used - 1].numBlocks;
    if (start + numBlocks > areaEnd) {
        return ChangeStatusNotPossible;
    }
    offset = start;
    return placeAbub(used, lun, partition, offset, numBlocks);
}

OnDiskIndex::ChangeStatus OnDiskIndex::ExtendAbub(unsigned long lun, unsigned int partition,
                                                  unsigned long numBlocks, unsigned long& oldOffset,
                                                  unsigned long& newOffset) {
    unsigned int n = 0;
    AbubRecord record;
    bool const found = FindAbubRecord(lun, partition, n, record);
    if (!found) {
        reportUnaryAssertion("OnDiskMetaIndex", __LINE__, "ExtendAbub",
                             "found && \"couldnt find the extending abub record on disk!\"");
    }
    uint64_t const end = uint64_t(record.offset) + numBlocks;
    bool const last = n + 1 >= count();
    oldOffset = newOffset = record.offset;
    if (!last && end > mImage.records[n + 1].offset) {
        csTraceLine(csTraceVrbhFlow, "ExtendAbub", " need to move abub to bigger space");
        Image const before = mImage;
        RemoveAbub(lun, partition, record.offset, record.numBlocks);
        if (AddAbub(lun, partition, numBlocks, newOffset) == ChangeStatusRecordChanged) {
            return ChangeStatusRecordChanged;
        }
        // Nowhere to go: the bitmap keeps its blocks and its record.
        mImage = before;
        newOffset = oldOffset;
        csTraceLine(csTraceAllError, "ExtendAbub", " no room to extend abub!");
        return ChangeStatusNotPossible;
    }
    if (!last) {
        csTraceLine(csTraceVrbhFlow, "ExtendAbub", " extending abub into free neighbouring space");
        mImage.records[n].numBlocks = uint32_t(numBlocks);
        return ChangeStatusRecordChanged;
    }
    if (end <= uint64_t(mImage.header.abubStoreOffset) + mImage.header.abubStoreBlocks) {
        csTraceLine(csTraceVrbhFlow, "ExtendAbub", " extending abub into free neighbouring space at end");
        mImage.records[n].numBlocks = uint32_t(numBlocks);
        return ChangeStatusRecordChanged;
    }
    csTraceLine(csTraceAllError, "ExtendAbub", " no room to extend abub!");
    return ChangeStatusNotPossible;
}

OnDiskIndex::ChangeStatus OnDiskIndex::RemoveAbub(unsigned long lun, unsigned int partition, unsigned long,
                                                  unsigned long) {
    unsigned int n = 0;
    AbubRecord record;
    if (!FindAbubRecord(lun, partition, n, record)) {
        csTraceLine(csTraceAllError, "CSODI::", "RemoveAbub", " failed to find ABUB (LUN ", lun,
                    " partition ", partition);
        return ChangeStatusNoChangeRequired;
    }
    unsigned int const used = count();
    for (; n + 1 < used; ++n) {
        mImage.records[n] = mImage.records[n + 1];
    }
    mImage.records[used - 1].Reset();
    mImage.header.numAbubRecords = used - 1;
    return ChangeStatusRecordChanged;
}

OnDiskIndex::ChangeStatus OnDiskIndex::RemapAbub(unsigned long lun, unsigned int oldPartition,
                                                 unsigned int newPartition) {
    unsigned int n = 0;
    AbubRecord record;
    if (!FindAbubRecord(lun, oldPartition, n, record)) {
        return ChangeStatusNotPossible;
    }
    mImage.records[n].partition = newPartition;
    return ChangeStatusRecordChanged;
}

bool OnDiskIndex::AbubIsInUse(unsigned long lun, unsigned int partition) const {
    unsigned int n = 0;
    AbubRecord record;
    return FindAbubRecord(lun, partition, n, record);
}

OnDiskIndex::ChangeStatus OnDiskIndex::GetLocationOfAbub(unsigned long lun, unsigned int partition,
                                                         unsigned long& offset,
                                                         unsigned long& numBlocks) const {
    unsigned int n = 0;
    AbubRecord record;
    if (!FindAbubRecord(lun, partition, n, record)) {
        return ChangeStatusNotPossible;
    }
    offset = record.offset;
    numBlocks = record.numBlocks;
    return ChangeStatusRecordChanged;
}

bool OnDiskIndex::GetNextAbub(unsigned int& recordNum, unsigned long& lun, unsigned int& partition) const {
    ++recordNum;
    if (recordNum >= count()) {
        return false;
    }
    AbubRecord const& record = mImage.records[recordNum];
    if (!record.IsValid()) {
        csTraceLine(csTraceAllError, "CSODI::", "GetNextAbub", " unexpectedly found unused record at num ",
                    recordNum);
        return false;
    }
    lun = record.lun;
    partition = record.partition;
    return true;
}

bool OnDiskIndex::GetPrevAbub(unsigned int& recordNum, unsigned long& lun, unsigned int& partition) const {
    if (recordNum == 0 || recordNum > kMaxAbubRecords) {
        recordNum = kFree;
        return false;
    }
    --recordNum;
    lun = mImage.records[recordNum].lun;
    partition = mImage.records[recordNum].partition;
    return true;
}

bool OnDiskIndex::FindAbubRecord(unsigned long lun, unsigned int partition, unsigned int& recordNum,
                                 AbubRecord& record) const {
    for (unsigned int n = 0; n < count(); ++n) {
        AbubRecord const& candidate = mImage.records[n];
        if (candidate.lun == lun && candidate.partition == partition) {
            csTraceLine(csTraceVrbhFlow, "FindAbubRecord", " found matching abub record at recordNum ", n);
            recordNum = n;
            record = candidate;
            return true;
        }
    }
    return false;
}

void OnDiskIndex::Dump(std::ostream& out) const {
    StreamFormatGuard keep(out);
    out << std::dec;
    Header const& h = mImage.header;
    out << "dumping OnDiskIndex record\n"
        << "dumping header\n"
        << "signature: " << std::string(h.signature, strnlen(h.signature, sizeof h.signature)) << "\n"
        << "version: " << h.version << "\n"
        << "offset of this block: " << h.ownBlock << "\n"
        << "total num allocated blocks: " << h.totalBlocks << "\n"
        << "offset of this header: " << h.headerOffset << "\n"
        << "offset of first ASB: " << h.firstAsb << "\n"
        << "num blocks for AST: " << h.asbSectionBlocks << "\n"
        << "offset of first DST: " << h.firstDst << "\n"
        << "num blocks for DSTs: " << h.dstSectionBlocks << "\n"
        << "offset of first ABUB: " << h.abubStoreOffset << "\n"
        << "num blocks for ABUBs: " << h.abubStoreBlocks << "\n"
        << "num in-use ABUB records: " << h.numAbubRecords << "\n";
    out << "listing active ASBs:\n";
    for (unsigned long lun = 0; lun < kMaxLuns; ++lun) {
        if (AsbIsInUse(lun)) {
            out << "ASB " << lun << " is active\n";
        }
    }
    out << "end of list\n"
        << "listing active DSTs:\n";
    for (unsigned long lun = 0; lun < kMaxLuns; ++lun) {
        if (DstIsInUse(lun)) {
            out << "DST " << lun << " is active\n";
        }
    }
    out << "end of list\n"
        << "listing active ABUBs:\n";
    for (unsigned int n = 0; n < count(); ++n) {
        AbubRecord const& r = mImage.records[n];
        out << "ABUB " << n << " is lun " << r.lun << " partition " << r.partition << " at block " << r.offset
            << " num blocks " << r.numBlocks << "\n";
    }
    out << "end of list\n";
}

std::ostream& operator<<(std::ostream& out, OnDiskIndex const& index) {
    index.Dump(out);
    return out;
}
