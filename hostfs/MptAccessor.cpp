/*
 * Models an MBR disk as primary entries, a chain of logical tables and a numbered partition list
 * derived from both. Changes to the entries or the chain end in Rebuild, so partition numbers hold
 * only until the next change. Queries by number go through partitionsList and RecordOf to the
 * entry. An extended primary entry must be held before logical tables are added, since Rebuild
 * empties the chain without one. UpdateMpt only keeps the current and previous raw tables and
 * leaves the numbering alone.
 */
#include "hostfs/MptAccessor.h"

#include <ostream>

#include "cat/ClusterScavengerTraces.h"
#include "util/DataAssert.h"
#include "util/StreamFormatGuard.h"

// The table is only stored; its entries are not put into priRecordStore, which AddPriMptRecord
// fills.
MptAccessor::MptAccessor(Mpt const& mpt) : currMpt(mpt) {
    Rebuild();
}

// Inserts rather than replaces: entries from this position on move up by one. With two entries
// held, adding at 3 first creates a zeroed slot 2, then puts the record in slot 3.
void MptAccessor::AddPriMptRecord(unsigned priPartitionNum, MptRecord const& record) {
    if (priPartitionNum > priRecordStore.size()) {
        if (csTracing(csTraceVrbmFlow)) {
            csTraceVrbmFlow << "AddPriMptRecord: entry " << priPartitionNum << " past the "
                            << priRecordStore.size() << " held, empty slots put before it\n";
        }
        priRecordStore.resize(priPartitionNum);
    }
    priRecordStore.insert(priRecordStore.begin() + priPartitionNum, record);
    Rebuild();
}

// Replaces in place, so other slots keep their positions. If this was the sole extended entry and
// the new record is not extended, Rebuild drops the logical chain.
void MptAccessor::UpdatePriMptRecord(unsigned priPartitionNum, MptRecord const& record) {
    DATA_ASSERT_BINARY(priPartitionNum, <, priRecordStore.size());
    priRecordStore[priPartitionNum] = record;
    Rebuild();
}

// Later entries move down by one. Removing the extended entry drops the chain, unless another
// extended entry remains to take it over.
void MptAccessor::RemovePriMptRecord(unsigned priPartitionNum) {
    DATA_ASSERT_BINARY(priPartitionNum, <, priRecordStore.size());
    priRecordStore.erase(priRecordStore.begin() + priPartitionNum);
    Rebuild();
}

// The reference points into priRecordStore, so it must not be kept across an add or remove.
MptRecord const& MptAccessor::GetPriMptRecord(unsigned priPartitionNum) const {
    DATA_ASSERT_BINARY(priPartitionNum, <, priRecordStore.size());
    return priRecordStore[priPartitionNum];
}

bool MptAccessor::IsPriPartitionPresent(unsigned priPartitionNum) const {
    return priPartitionNum < priRecordStore.size() && priRecordStore[priPartitionNum].IsInUse();
}

// A number past the end answers 0, as a zeroed slot does; IsPriPartitionPresent tells whether an
// entry is in use.
unsigned long MptAccessor::GetFirstBlockOfPriPartition(unsigned priPartitionNum) const {
    return priPartitionNum < priRecordStore.size()
               ? priRecordStore[priPartitionNum].GetFirstBlockOfPartition()
               : 0;
}

// firstLogPartitionNum serves as a slot index here, which works because each slot before the
// extended entry takes exactly one number. The flag is needed because 0 is also a valid slot.
unsigned long MptAccessor::GetFirstBlockOfExtendedPartition() const {
    return hasExtendedEntry ? priRecordStore[firstLogPartitionNum].GetFirstBlockOfPartition() : 0;
}

void MptAccessor::AddLogMpt(Mpt const& mpt, unsigned mptNum) {
    // A number equal to the size appends. A gap is refused, not padded as for primaries, because a
    // table's place on disk comes from the link in the table before it.
    if (mptNum > logMptList.size()) {
        if (csTracing(csTraceAllError)) {
            csTraceAllError << "AddLogMpt refused: table " << mptNum << " is past the " << logMptList.size()
                            << " element list\n";
        }
        return;
    }
    if (csTracing(csTraceVrbmFlow)) {
        if (mptNum == logMptList.size()) {
            csTraceVrbmFlow << "AddLogMpt to back of list\n";
        } else {
            csTraceVrbmFlow << "AddLogMpt at element " << mptNum << " of " << logMptList.size()
                            << " element list\n";
        }
    }
    logMptList.insert(logMptList.begin() + mptNum, mpt);
    Rebuild();
}

// Unlike AddLogMpt, a number equal to the size is refused here, as the table must already exist.
bool MptAccessor::IsInChain(unsigned mptNum, char const* operation) const {
    if (mptNum < logMptList.size()) {
        return true;
    }
    if (csTracing(csTraceAllError)) {
        csTraceAllError << operation << " refused: no table " << mptNum << " in the " << logMptList.size()
                        << " element list\n";
    }
    return false;
}

void MptAccessor::UpdateLogMpt(Mpt const& mpt, unsigned mptNum) {
    if (IsInChain(mptNum, "UpdateLogMpt")) {
        logMptList[mptNum] = mpt;
        Rebuild();
    }
}

// Later tables move down by one but the links inside the tables stay as they were. The following
// partition's start is then computed from its new predecessor's link, so that table needs an
// UpdateLogMpt too.
void MptAccessor::RemoveLogMpt(unsigned mptNum) {
    if (IsInChain(mptNum, "RemoveLogMpt")) {
        logMptList.erase(logMptList.begin() + mptNum);
        Rebuild();
    }
}

Mpt const& MptAccessor::GetLogMpt(unsigned mptNum) const {
    DATA_ASSERT_BINARY(logMptList.size(), >, mptNum);
    return logMptList[mptNum];
}

void MptAccessor::UpdateMpt(Mpt const& mpt) {
    // The old table must be saved before it is overwritten.
    prevMpt = currMpt;
    currMpt = mpt;
}

unsigned MptAccessor::GetPartitionNumFromPri(unsigned priPartitionNum) const {
    // The chain's tables take the place of the extended entry's single number. With the extended
    // entry in slot 1 and three tables, the logicals are 1 to 3 and slot 2 becomes 2 + 3 - 1 = 4.
    // The extended slot itself maps to the first logical.
    if (numLogPartitions != 0 && priPartitionNum > firstLogPartitionNum) {
        return priPartitionNum + unsigned(logMptList.size()) - 1;
    }
    return priPartitionNum;
}

// A position in partitionsList is the partition number, and its entries hold indexes into the two
// stores. Inserting or erasing shifts those indexes, so the list is built afresh each time.
void MptAccessor::Rebuild() {
    partitionsList.clear();
    numLogPartitions = 0;
    firstLogPartitionNum = 0;
    hasExtendedEntry = false;
    for (uint32_t i = 0; i < priRecordStore.size(); ++i) {
        MptRecord const& record = priRecordStore[i];
        // Only the first extended entry carries the chain; a host's second one is numbered as a
        // primary, so every position after the first keeps one number.
        // An empty slot, and an extended entry whose chain is not known yet, keep their number
        // without a partition, so that every slot's number is its position.
        if (record.IsExtended() && !hasExtendedEntry) {
            hasExtendedEntry = true;
            firstLogPartitionNum = i;
            for (uint32_t table = 0; table < logMptList.size(); ++table) {
                partitionsList.push_back({LogicalKind, table});
                ++numLogPartitions;
            }
            if (logMptList.empty()) {
                partitionsList.push_back({EmptyKind, i});
            }
        } else {
            partitionsList.push_back({record.IsInUse() ? PrimaryKind : EmptyKind, i});
        }
    }
    // Without an extended entry the tables have no start to count from. An extended entry added
    // later therefore begins with an empty chain.
    if (!hasExtendedEntry) {
        logMptList.clear();
    }
}

MptRecord const& MptAccessor::RecordOf(PartitionEntry const& entry) const {
    // Static because a reference to it is returned. Its system id is 0, so an extended entry
    // without a chain reads as not present.
    static MptRecord const empty;
    switch (entry.kind) {
        case PrimaryKind:
            return priRecordStore[entry.index];
        case LogicalKind:
            // Slot 0 of a logical table describes the partition; slot 1 is the link to the next
            // table.
            return logMptList[entry.index].GetMptRecord(0);
        case EmptyKind:
            break;
    }
    return empty;
}

bool MptAccessor::IsPartitionPresent(unsigned partitionNum) const {
    return partitionNum < partitionsList.size() && RecordOf(partitionsList[partitionNum]).IsInUse();
}

// Links count from the extended partition's start, not from the previous table. With that start at
// 10000 and table 0 linking to 5000, a partition at offset 63 in table 1 begins at 10000 + 5000 +
// 63 = 15063; the same offset in table 0 gives 10063.
unsigned long long MptAccessor::GetFirstBlockOfPartition(unsigned partitionNum) const {
    DATA_ASSERT(IsPartitionPresent(partitionNum));
    PartitionEntry const& entry = partitionsList[partitionNum];
    if (entry.kind == PrimaryKind) {
        return priRecordStore[entry.index].GetFirstBlockOfPartition();
    }
    // A logical partition starts at its own table's offset from its boot record, which lies at the
    // previous table's link offset from the extended partition's start (the first one at that start).
    uint64_t start = GetFirstBlockOfExtendedPartition();
    if (entry.index > 0) {
        start += logMptList[entry.index - 1].GetFirstBlockOfPartition(1);
    }
    return start + logMptList[entry.index].GetFirstBlockOfPartition(0);
}

unsigned long long MptAccessor::GetNumBlocksInPartition(unsigned partitionNum) const {
    DATA_ASSERT(IsPartitionPresent(partitionNum));
    return RecordOf(partitionsList[partitionNum]).GetNumBlocksInPartition();
}

// Answers Empty for a number out of range, where the block queries assert that the partition is
// present.
PartitionType MptAccessor::GetPartitionType(unsigned partitionNum) const {
    return IsPartitionPresent(partitionNum) ? RecordOf(partitionsList[partitionNum]).GetPartitionType()
                                            : PartitionType_Empty;
}

void MptAccessor::Dump(std::ostream& out) const {
    StreamFormatGuard restore(out);
    out << std::dec;
    out << "partition scheme is MBR -------------------------------\n";
    out << "listing all partitions -------------\n";
    // An extended entry with a chain does not appear in this listing, only its logicals do; the
    // primary listing below shows the entry itself.
    for (size_t n = 0; n < partitionsList.size(); ++n) {
        out << "partition " << n << " is "
            << (partitionsList[n].kind == LogicalKind ? "logical"
                : partitionsList[n].kind == EmptyKind ? "empty"
                                                      : "primary")
            << "\n";
        RecordOf(partitionsList[n]).Dump(out);
    }
    out << "listing pri partitions --------------\n";
    for (size_t n = 0; n < priRecordStore.size(); ++n) {
        out << "pri partition " << n << "\n";
        priRecordStore[n].Dump(out);
    }
    out << "listing by table -------------------\n";
    out << "curr/latest MBR --------------\n";
    currMpt.Dump(out);
    out << "prev MBR ---------------------\n";
    prevMpt.Dump(out);
    out << "logical partitions tables\n";
    for (size_t i = 0; i < logMptList.size(); ++i) {
        out << "logical " << i << " --------------"
            << "\n";
        logMptList[i].Dump(out);
    }
}
