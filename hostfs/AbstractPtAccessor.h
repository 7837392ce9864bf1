// The scheme-neutral view of one LUN's partition table as the system has learnt it from the host's
// writes: how many partitions, whether partition n is there, where it starts, how long it is, its
// type. One accessor per LUN with a table, owned and serialised by the partition manager; nothing
// else holds one. Partition numbers, the key of all per-partition state, are each scheme's own.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "hostfs/MasterBootRecord.h"

// A LUN's table kind. NoScheme (no table) is never an accessor's answer.
enum PartitionScheme : uint32_t {
    PartitionScheme_NoScheme = 1,
    PartitionScheme_Mpt = 2,
    PartitionScheme_Gpt = 3,
    PartitionScheme_Apm = 4,
};

class AbstractPtAccessor {
  public:
    AbstractPtAccessor() = default;
    virtual ~AbstractPtAccessor() = default;
    AbstractPtAccessor(AbstractPtAccessor const&) = delete;
    AbstractPtAccessor& operator=(AbstractPtAccessor const&) = delete;

    virtual PartitionScheme GetScheme() const = 0;
    virtual unsigned GetNumPartitions() const = 0;
    virtual bool IsPartitionPresent(unsigned partitionNum) const = 0;
    virtual bool IsExtendedPartitionPresent() const = 0;
    virtual unsigned long long GetFirstBlockOfPartition(unsigned partitionNum) const = 0;
    virtual unsigned long long GetNumBlocksInPartition(unsigned partitionNum) const = 0;
    virtual PartitionType GetPartitionType(unsigned partitionNum) const = 0;
    // The whole table; the stream's format is restored.
    virtual void Dump(std::ostream& out) const = 0;
};
