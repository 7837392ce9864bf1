// The partition tables the host has written, one per LUN of the loaded pack: an MBR with its
// extended boot records, a GPT or an Apple partition map, each held by its accessor, or nothing.
// The one place that answers where a host partition starts, how long it is and how partitions are
// numbered. In memory only; it reads no disk.
//
// Its single writer is the host-write monitor (on the request handler task, or the task running an
// auto-format, under the monitor's own lock), which rebuilds the model at every pack load and
// follows the host's writes to the table blocks. Readers on any task: the monitor, the management
// pages, the cluster scavenger, the console. Every operation holds "lPartitionMLock" for its whole
// duration: the changes and the table-specific queries exclusively, the scheme-neutral queries and
// Dump shared, so none reads an accessor being replaced. No operation calls back into the manager
// or takes another lock under it.
//
// The tables are host data. A caller's broken contract (a LUN outside the store, a missing table
// or one of another scheme, a table already there on Add, an entry not held) is a fatal assertion;
// anything the host can write is answered: the neutral queries never give a start or length past
// the LUN's highest LBA, whatever the scheme.
#pragma once

#include <iosfwd>
#include <memory>
#include <vector>

#include "hostfs/AbstractPtAccessor.h"
#include "hostfs/ApmRecord.h"
#include "hostfs/GuidPartitionTable.h"
#include "hostfs/MasterBootRecord.h"
#include "util/LbaRange.h"
#include "util/LockObject.h"
#include "util/StatusCode.h"

class ApmAccessor;
class GptAccessor;
class MptAccessor;

class PartitionManager {
  public:
    // The manager, built on the first call together with the console command "partitions"; it
    // lives until the process ends.
    static PartitionManager& GetInstance();

    PartitionManager(PartitionManager const&) = delete;
    PartitionManager& operator=(PartitionManager const&) = delete;

    // Drops every table held, then holds one empty entry per LUN of the loaded pack (the CAT
    // manager's LUN count). Called by the host-write monitor at each pack load, before it loads the
    // LUNs' tables. Always Success.
    StatusCode LoadDiskPack();

    // Scheme-neutral queries. A LUN without a table, or outside the store, answers no scheme, 0
    // partitions, not present, start and length 0. A start past the LUN's highest LBA answers a
    // partition that is not present, with start and length 0; a length is cut at that LBA.
    unsigned GetNumPartitions(unsigned long lun) const;
    // The sum over all LUNs.
    unsigned GetNumPartitions() const;
    PartitionScheme GetPartitionScheme(unsigned long lun) const;
    bool IsPartitionPresent(unsigned long lun, unsigned partitionNum) const;
    unsigned long long GetFirstBlockOfPartition(unsigned long lun, unsigned partitionNum) const;
    unsigned long long GetNumBlocksInPartition(unsigned long lun, unsigned partitionNum) const;
    // False without a table or for another scheme, with no check of the number.
    bool IsApmRecordPresent(unsigned long lun, unsigned partitionNum) const;

    // MBR. Each requires lun below the store's size; AddMpt a LUN without a table, the others an
    // MBR table. References stay valid until the LUN's table next changes.
    void AddMpt(unsigned long lun, Mpt const& mpt);
    // The new table is kept as the current one; primary entries and numbering do not change.
    void UpdateMpt(unsigned long lun, Mpt const& mpt);
    void RemoveMpt(unsigned long lun);
    Mpt const& GetMpt(unsigned long lun) const;
    void AddPriMptRecord(unsigned long lun, unsigned priPartitionNum, MptRecord const& record);
    void UpdatePriMptRecord(unsigned long lun, unsigned priPartitionNum, MptRecord const& record);
    void RemovePriMptRecord(unsigned long lun, unsigned priPartitionNum);
    MptRecord const& GetPriMptRecord(unsigned long lun, unsigned priPartitionNum) const;
    bool IsMptPriPartitionPresent(unsigned long lun, unsigned priPartitionNum) const;
    unsigned GetNumMptPriPartitions(unsigned long lun) const;
    unsigned long long GetFirstBlockOfMptPriPartition(unsigned long lun, unsigned priPartitionNum) const;
    unsigned long long GetFirstBlockOfExtendedPartition(unsigned long lun) const;
    // The partition number of the primary entry at a position: past the extended entry, one more
    // for each logical table after the first.
    unsigned GetPartitionNumFromMptPri(unsigned long lun, unsigned priPartitionNum) const;
    void AddLogMpt(unsigned long lun, Mpt const& mpt, unsigned mptNum);
    void UpdateLogMpt(unsigned long lun, Mpt const& mpt, unsigned mptNum);
    void RemoveLogMpt(unsigned long lun, unsigned mptNum);
    Mpt const& GetLogMpt(unsigned long lun, unsigned mptNum) const;
    bool IsLogMptPresent(unsigned long lun, unsigned mptNum) const;
    unsigned GetNumLogMpts(unsigned long lun) const;
    unsigned GetNumOfFirstLogPartition(unsigned long lun) const;

    // GPT, with the same requirements; partition numbers below 128.
    void AddGpt(unsigned long lun, GptHeader const& header);
    // A table from an entry block written before any header: the entry in slot 0.
    void AddGpt(unsigned long lun, GptRecord const& record);
    void RemoveGpt(unsigned long lun);
    // The entry array's length in blocks: 32.
    unsigned long GetNumBlocksInGpt(unsigned long lun) const;
    void UpdateGptHeader(unsigned long lun, GptHeader const& header);
    GptRecord const& GetGptRecord(unsigned long lun, unsigned partitionNum) const;
    void AddGptRecord(unsigned long lun, unsigned partitionNum, GptRecord const& record);
    void RemoveGptRecord(unsigned long lun, unsigned partitionNum, bool noShuffle);
    void UpdateGptRecord(unsigned long lun, unsigned partitionNum, GptRecord const& record);

    // Apple partition map, with the same requirements; partition numbers below 63.
    void AddApm(unsigned long lun, unsigned partitionNum, ApmRecord const& record);
    void RemoveApm(unsigned long lun);
    // The map entry's block count.
    unsigned long GetNumBlocksInApm(unsigned long lun) const;
    ApmRecord const& GetApmRecord(unsigned long lun, unsigned partitionNum) const;
    void AddApmRecord(unsigned long lun, unsigned partitionNum, ApmRecord const& record);
    // Unless `noShuffle`, the following taken slots move down by one.
    void RemoveApmRecord(unsigned long lun, unsigned partitionNum, bool noShuffle = false);
    // Requires the slot taken: the entry replaced in place.
    void UpdateApmRecord(unsigned long lun, unsigned partitionNum, ApmRecord const& record);

    // "host partition data", the total number of partitions, then each table with its LUN; the
    // stream's format is restored.
    void Dump(std::ostream& out) const;

  private:
    PartitionManager();

    // The store's entry of a LUN that must exist, with the caller's name for the report.
    AbstractPtAccessor const* TableOf(unsigned long lun, char const* function) const;
    // The LUN's table, which must be of the accessor's scheme.
    template <class Accessor>
    Accessor& Table(unsigned long lun, char const* function) const;
    // A LUN that must have no table yet.
    void RequireNoTable(unsigned long lun, char const* function) const;

    // The queries' work, for a caller that holds the lock.
    AbstractPtAccessor const* Find(unsigned long lun) const;
    unsigned TotalPartitions() const;
    // The partition's blocks as the neutral queries answer them.
    LbaRange Extent(AbstractPtAccessor const& table, unsigned partitionNum) const;

    std::vector<std::unique_ptr<AbstractPtAccessor>> store;
    mutable LockObject lPartitionMLock{"lPartitionMLock", 12};
};

// "showing all partition tables", the manager's Dump, "done". The console command "partitions" and
// the scavenger's diagnostics print through it.
void DisplayPartitions(std::ostream& out);
