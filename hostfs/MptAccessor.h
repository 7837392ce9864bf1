// One LUN's MBR as the system has learnt it: the latest master boot record table and the one it
// replaced, the primary entries the host-write monitor keeps by slot (empty ones included), and the
// tables of the extended boot record chain in chain order. Partition numbers: primary slots before
// the extended entry keep their positions (an empty slot's number has no partition), the logical
// partitions follow in chain order, then the primaries after the extended entry. Owned by the partition
// manager and used only under its lock.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "hostfs/AbstractPtAccessor.h"
#include "hostfs/MasterBootRecord.h"

class MptAccessor : public AbstractPtAccessor {
  public:
    // `mpt` becomes the current table, the previous one is zero, and no entry is held: the caller
    // adds the primary entries one by one.
    explicit MptAccessor(Mpt const& mpt);

    // Inserts the entry at the position (later ones move up). A position past the entries held,
    // which a table with a leading or inner empty entry gives, is reached with empty entries.
    void AddPriMptRecord(unsigned priPartitionNum, MptRecord const& record);
    // Each requires priPartitionNum below the number of primary entries held.
    void UpdatePriMptRecord(unsigned priPartitionNum, MptRecord const& record);
    void RemovePriMptRecord(unsigned priPartitionNum);
    MptRecord const& GetPriMptRecord(unsigned priPartitionNum) const;

    // Held and in use.
    bool IsPriPartitionPresent(unsigned priPartitionNum) const;
    // The entry's first LBA; 0 for a position not held.
    unsigned long GetFirstBlockOfPriPartition(unsigned priPartitionNum) const;
    // The extended entry's first LBA; 0 without one.
    unsigned long GetFirstBlockOfExtendedPartition() const;

    // Inserts the table at `mptNum` of the chain, or appends it at the chain's end. A number past
    // the end is refused with an error trace, the chain kept.
    void AddLogMpt(Mpt const& mpt, unsigned mptNum);
    // A number that names no table of the chain is refused with an error trace, the chain kept.
    void UpdateLogMpt(Mpt const& mpt, unsigned mptNum);
    void RemoveLogMpt(unsigned mptNum);
    // Requires a table of the chain.
    Mpt const& GetLogMpt(unsigned mptNum) const;

    // A new master boot record table: the previous one is kept as prevMpt. Entries and numbering do
    // not change.
    void UpdateMpt(Mpt const& mpt);
    Mpt const& GetMpt() const { return currMpt; }

    unsigned GetNumPriRecords() const { return unsigned(priRecordStore.size()); }
    unsigned GetNumLogMpts() const { return unsigned(logMptList.size()); }
    // The partition number of the first logical partition: the extended entry's position.
    unsigned GetNumOfFirstLogPartition() const { return firstLogPartitionNum; }
    // The partition number of the primary entry at a position.
    unsigned GetPartitionNumFromPri(unsigned priPartitionNum) const;

    PartitionScheme GetScheme() const override { return PartitionScheme_Mpt; }
    unsigned GetNumPartitions() const override { return unsigned(partitionsList.size()); }
    bool IsPartitionPresent(unsigned partitionNum) const override;
    bool IsExtendedPartitionPresent() const override { return numLogPartitions != 0; }
    // Both require the partition present.
    unsigned long long GetFirstBlockOfPartition(unsigned partitionNum) const override;
    unsigned long long GetNumBlocksInPartition(unsigned partitionNum) const override;
    PartitionType GetPartitionType(unsigned partitionNum) const override;
    void Dump(std::ostream& out) const override;

  private:
    enum PartitionKind : uint32_t { EmptyKind = 1, PrimaryKind = 2, LogicalKind = 3 };
    // One partition number: a primary entry (index into priRecordStore), a logical partition
    // (index into logMptList, entry 0 of that table), or a number without a partition.
    struct PartitionEntry {
        PartitionKind kind;
        uint32_t index;
    };

    // Whether the chain holds table `mptNum`; a refusal of the operation is traced when not.
    bool IsInChain(unsigned mptNum, char const* operation) const;
    // Derives partitionsList, numLogPartitions and firstLogPartitionNum from the entries and the
    // chain; drops the chain when no extended entry is held.
    void Rebuild();
    MptRecord const& RecordOf(PartitionEntry const& entry) const;

    Mpt currMpt;
    Mpt prevMpt;
    std::vector<MptRecord> priRecordStore;
    std::vector<Mpt> logMptList;
    uint32_t numLogPartitions = 0;
    uint32_t firstLogPartitionNum = 0;
    bool hasExtendedEntry = false;
    std::vector<PartitionEntry> partitionsList;
};
