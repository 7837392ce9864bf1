// One LUN's GPT as the system has learnt it: the header and 128 entry slots. The partition number
// is the entry number, 0 to 127, whatever the header says. Owned by the partition manager and used
// only under its lock.
#pragma once

#include <iosfwd>

#include "hostfs/AbstractPtAccessor.h"
#include "hostfs/GuidPartitionTable.h"
#include "hostfs/RecordSlots.h"

class GptAccessor : public AbstractPtAccessor {
  public:
    // Every partitionNum below must be below GptHeader::ExpectedNumRecords.

    // The header copied and tested, which traces a header the model does not understand (whatever
    // the test says, the table keeps 128 slots); no entry.
    explicit GptAccessor(GptHeader const& header);
    // A zero header and the entry in slot 0: an entry block written before any header.
    explicit GptAccessor(GptRecord const& record);

    bool IsGptRecordPresent(unsigned partitionNum) const;
    // Requires the slot taken.
    GptRecord const& GetGptRecord(unsigned partitionNum) const;
    // Overwrites the header and tests it as the constructor does.
    void UpdateGptHeader(GptHeader const& header);
    // Stores the entry in its slot, moving a run of taken slots from there up by one first. With
    // every slot from there to the last taken, the entry is refused with an error trace.
    void AddGptRecord(unsigned partitionNum, GptRecord const& record);
    // Requires the slot taken. Unless `noShuffle`, the following taken slots move down by one.
    void RemoveGptRecord(unsigned partitionNum, bool noShuffle);
    // Requires the slot taken.
    void UpdateGptRecord(unsigned partitionNum, GptRecord const& record);

    PartitionScheme GetScheme() const override { return PartitionScheme_Gpt; }
    // Always 128, whether or not the header is one the model understands.
    unsigned GetNumPartitions() const override;
    // Taken, of a non-zero type, and its last block not below its first.
    bool IsPartitionPresent(unsigned partitionNum) const override;
    bool IsExtendedPartitionPresent() const override { return false; }
    // The entry's values when present, else 0.
    unsigned long long GetFirstBlockOfPartition(unsigned partitionNum) const override;
    unsigned long long GetNumBlocksInPartition(unsigned partitionNum) const override;
    PartitionType GetPartitionType(unsigned partitionNum) const override;
    void Dump(std::ostream& out) const override;

  private:
    GptHeader gptHeader;
    RecordSlots<GptRecord, GptHeader::ExpectedNumRecords> gptRecords;
};
