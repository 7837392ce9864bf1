// One LUN's Apple partition map as the system has learnt it: 63 entry slots, the entry at LBA b in
// slot b - 1, and which slot holds the map's own entry. The partition number is the slot number.
// Owned by the partition manager and used only under its lock.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "hostfs/AbstractPtAccessor.h"
#include "hostfs/ApmRecord.h"
#include "hostfs/RecordSlots.h"

class ApmAccessor : public AbstractPtAccessor {
  public:
    // Every partitionNum below must be below ApmRecord::NumBlocksNormallyInMap.

    // No map entry seen yet, then AddApmRecord(partitionNum, record).
    ApmAccessor(unsigned partitionNum, ApmRecord const& record);

    bool IsApmRecordPresent(unsigned partitionNum) const;
    // Requires the slot taken.
    ApmRecord const& GetApmRecord(unsigned partitionNum) const;
    // Stores the entry in its slot, moving a run of taken slots from there up by one first; an
    // "Apple_partition_map" entry becomes the map entry. With every slot from there to the last
    // taken, the entry is refused with an error trace.
    void AddApmRecord(unsigned partitionNum, ApmRecord const& record);
    // Requires the slot taken. Unless `noShuffle`, the following taken slots move down by one; the
    // map entry's slot number stays.
    void RemoveApmRecord(unsigned partitionNum, bool noShuffle = false);
    // Requires the slot taken; an "Apple_partition_map" entry becomes the map entry.
    void UpdateApmRecord(unsigned partitionNum, ApmRecord const& record);
    // The block count of the entry in the map entry's slot (the map area's size); 0 when no map
    // entry was seen or its slot is empty.
    unsigned long GetNumBlocksInMap() const;

    PartitionScheme GetScheme() const override { return PartitionScheme_Apm; }
    // The map's block count as slot 0's entry gives it, at most the 63 entries a map may hold here;
    // 0 when slot 0 is empty.
    unsigned GetNumPartitions() const override;
    // Taken, valid and allocated.
    bool IsPartitionPresent(unsigned partitionNum) const override;
    bool IsExtendedPartitionPresent() const override { return false; }
    // The entry's values whenever the slot is taken, else 0.
    unsigned long long GetFirstBlockOfPartition(unsigned partitionNum) const override;
    unsigned long long GetNumBlocksInPartition(unsigned partitionNum) const override;
    PartitionType GetPartitionType(unsigned partitionNum) const override;
    void Dump(std::ostream& out) const override;

  private:
    int32_t mapEntryNum = -1;
    RecordSlots<ApmRecord, ApmRecord::NumBlocksNormallyInMap> apmRecords;
};
