/*
 * Keeps a LUN's partition map entries in numbered slots and answers the partition questions from
 * them. Adding, updating and removing change the slots; mapEntryNum remembers where a map entry
 * was last stored. The two size questions use different slots: GetNumBlocksInMap reads the
 * remembered one, GetNumPartitions reads slot 0.
 */
#include "hostfs/ApmAccessor.h"

#include <algorithm>
#include <ostream>

#include "cat/ClusterScavengerTraces.h"
#include "util/DataAssert.h"
#include "util/StreamFormatGuard.h"

ApmAccessor::ApmAccessor(unsigned partitionNum, ApmRecord const& record) {
    AddApmRecord(partitionNum, record);
}

// Most other methods reach the slots through this check, so the range assertion here covers their
// partition numbers too.
bool ApmAccessor::IsApmRecordPresent(unsigned partitionNum) const {
    DATA_ASSERT_BINARY(partitionNum, <, ApmRecord::NumBlocksNormallyInMap);
    return apmRecords.IsTaken(partitionNum);
}

ApmRecord const& ApmAccessor::GetApmRecord(unsigned partitionNum) const {
    DATA_ASSERT(IsApmRecordPresent(partitionNum));
    return apmRecords.Get(partitionNum);
}

void ApmAccessor::AddApmRecord(unsigned partitionNum, ApmRecord const& record) {
    DATA_ASSERT_BINARY(partitionNum, <, ApmRecord::NumBlocksNormallyInMap);
    if (!apmRecords.Insert(partitionNum, record)) {
        if (csTracing(csTraceAllError)) {
            csTraceAllError << "AddApmRecord refused: every slot from " << partitionNum << " to "
                            << ApmRecord::NumBlocksNormallyInMap - 1 << " is taken\n";
        }
        // Leaving here keeps mapEntryNum as it was, so a refused map entry is not remembered.
        return;
    }
    if (record.HasApmFormat()) {
        mapEntryNum = int32_t(partitionNum);
    }
}

// The flag is inverted for Erase, which is told whether to close the gap. With slots 0 to 3 taken,
// removing 1 by default brings 2 and 3 down to 1 and 2; with noShuffle slot 1 just stays empty.
void ApmAccessor::RemoveApmRecord(unsigned partitionNum, bool noShuffle) {
    DATA_ASSERT(IsApmRecordPresent(partitionNum));
    apmRecords.Erase(partitionNum, !noShuffle);
}

void ApmAccessor::UpdateApmRecord(unsigned partitionNum, ApmRecord const& record) {
    DATA_ASSERT(IsApmRecordPresent(partitionNum));
    if (record.HasApmFormat()) {
        mapEntryNum = int32_t(partitionNum);
    }
    apmRecords.Overwrite(partitionNum, record);
}

unsigned long ApmAccessor::GetNumBlocksInMap() const {
    // The sign is tested before the cast, because the initial -1 would become a huge slot number.
    // The slot is tested too, since a removal may have emptied it.
    if (mapEntryNum < 0 || !apmRecords.IsTaken(unsigned(mapEntryNum))) {
        return 0;
    }
    return apmRecords.Get(unsigned(mapEntryNum)).GetNumBlocksInPartition();
}

unsigned ApmAccessor::GetNumPartitions() const {
    if (!apmRecords.IsTaken(0)) {
        return 0;
    }
    // The field is the host's: a map claiming more entries than the model holds is cut to them.
    return unsigned(
        std::min<unsigned long>(apmRecords.Get(0).GetNumBlocksInMap(), ApmRecord::NumBlocksNormallyInMap));
}

bool ApmAccessor::IsPartitionPresent(unsigned partitionNum) const {
    if (!IsApmRecordPresent(partitionNum)) {
        return false;
    }
    ApmRecord const& record = apmRecords.Get(partitionNum);
    // Both status bits are needed: a status of 0x3 counts as present, 0x1 alone does not.
    return record.IsValidEntry() && record.IsPartitionAllocated();
}

unsigned long long ApmAccessor::GetFirstBlockOfPartition(unsigned partitionNum) const {
    return IsApmRecordPresent(partitionNum) ? apmRecords.Get(partitionNum).GetFirstBlockOfPartition() : 0;
}

unsigned long long ApmAccessor::GetNumBlocksInPartition(unsigned partitionNum) const {
    return IsApmRecordPresent(partitionNum) ? apmRecords.Get(partitionNum).GetNumBlocksInPartition() : 0;
}

PartitionType ApmAccessor::GetPartitionType(unsigned partitionNum) const {
    return IsApmRecordPresent(partitionNum) ? apmRecords.Get(partitionNum).GetPartitionType()
                                            : PartitionType_Empty;
}

void ApmAccessor::Dump(std::ostream& out) const {
    StreamFormatGuard restore(out);
    out << "partition scheme is APM ------------\n";
    // Walks all the slots rather than GetNumPartitions, so entries beyond the count claimed in
    // slot 0 are printed as well.
    for (unsigned n = 0; n < ApmRecord::NumBlocksNormallyInMap; ++n) {
        if (apmRecords.IsTaken(n)) {
            out << "apm partition " << std::dec << n << " ---\n";
            apmRecords.Get(n).Dump(out);
        }
    }
}
