/*
 * Keeps a LUN's GPT entries in a slot table and answers the partition questions from those entries
 * alone; the stored header is only replaced, tested and dumped. Edits go through the slot table,
 * which does the shifting, while the three value queries all pass through IsPartitionPresent. That
 * in turn calls IsGptRecordPresent, so a partition number of 128 or more asserts in the queries
 * too.
 */
#include "hostfs/GptAccessor.h"

#include <ostream>

#include "cat/ClusterScavengerTraces.h"
#include "util/DataAssert.h"
#include "util/StreamFormatGuard.h"

GptAccessor::GptAccessor(GptHeader const& header) : gptHeader(header) {
    gptHeader.IsFormatted();
}

// The slot table is still empty here, so the insert moves nothing and cannot be refused.
GptAccessor::GptAccessor(GptRecord const& record) {
    AddGptRecord(0, record);
}

bool GptAccessor::IsGptRecordPresent(unsigned partitionNum) const {
    DATA_ASSERT_BINARY(partitionNum, <, GptHeader::ExpectedNumRecords);
    return gptRecords.IsTaken(partitionNum);
}

GptRecord const& GptAccessor::GetGptRecord(unsigned partitionNum) const {
    DATA_ASSERT(IsGptRecordPresent(partitionNum));
    return gptRecords.Get(partitionNum);
}

void GptAccessor::UpdateGptHeader(GptHeader const& header) {
    gptHeader = header;
    gptHeader.IsFormatted();
}

void GptAccessor::AddGptRecord(unsigned partitionNum, GptRecord const& record) {
    DATA_ASSERT_BINARY(partitionNum, <, GptHeader::ExpectedNumRecords);
    if (!gptRecords.Insert(partitionNum, record) && csTracing(csTraceAllError)) {
        csTraceAllError << "AddGptRecord refused: every slot from " << partitionNum << " to "
                        << GptHeader::ExpectedNumRecords - 1 << " is taken\n";
    }
}

void GptAccessor::RemoveGptRecord(unsigned partitionNum, bool noShuffle) {
    DATA_ASSERT(IsGptRecordPresent(partitionNum));
    // Erase takes the opposite sense of the flag: its second argument is true when the gap is to
    // be closed.
    gptRecords.Erase(partitionNum, !noShuffle);
}

void GptAccessor::UpdateGptRecord(unsigned partitionNum, GptRecord const& record) {
    DATA_ASSERT(IsGptRecordPresent(partitionNum));
    gptRecords.Overwrite(partitionNum, record);
}

unsigned GptAccessor::GetNumPartitions() const {
    return GptHeader::ExpectedNumRecords;
}

// A taken slot is not enough: an entry may be stored with a zero type, or with its last block
// below its first, which counts as 0 blocks. Such an entry keeps its slot but is reported as
// absent.
bool GptAccessor::IsPartitionPresent(unsigned partitionNum) const {
    if (!IsGptRecordPresent(partitionNum)) {
        return false;
    }
    GptRecord const& record = gptRecords.Get(partitionNum);
    return !record.IsNullPartition() && record.GetNumBlocksInPartition() != 0;
}

unsigned long long GptAccessor::GetFirstBlockOfPartition(unsigned partitionNum) const {
    return IsPartitionPresent(partitionNum) ? gptRecords.Get(partitionNum).GetFirstBlockOfPartition() : 0;
}

unsigned long long GptAccessor::GetNumBlocksInPartition(unsigned partitionNum) const {
    return IsPartitionPresent(partitionNum) ? gptRecords.Get(partitionNum).GetNumBlocksInPartition() : 0;
}

PartitionType GptAccessor::GetPartitionType(unsigned partitionNum) const {
    return IsPartitionPresent(partitionNum) ? gptRecords.Get(partitionNum).GetPartitionType()
                                            : PartitionType_Empty;
}

void GptAccessor::Dump(std::ostream& out) const {
    StreamFormatGuard restore(out);
    out << "partition scheme is GPT ---------------------\n";
    out << "header ---\n";
    gptHeader.Dump(out);
    for (unsigned n = 0; n < GptHeader::ExpectedNumRecords; ++n) {
        // Goes by the slot being taken, not by IsPartitionPresent, so stored entries that the
        // queries report as absent are printed too.
        if (gptRecords.IsTaken(n)) {
            out << "partition " << std::dec << n << " ---"
                << "\n";
            gptRecords.Get(n).Dump(out);
        }
    }
}
