// The host write monitor's MBR parsing: block 0 written (an MBR followed slot by slot, anything
// else ending the LUN's MBR scheme), the extended-partition chain below an extended entry, and the
// MBR scheme's creation and removal, which the map-area parser and the host model load also ask
// for. The monitor makes it with the model it changes (the partition manager, the locator tables,
// the alignment table, the partitions' life cycle, the map-area parser) and calls it under its main
// lock with the four shared structures held for the transaction. The bytes parsed are the host's:
// every entry is checked against the LUN before it changes the model.
#pragma once

#include <atomic>
#include <optional>
#include <set>

#include "snoop/SharedStructures.h"
#include "util/LbaRange.h"

class AlignmentManager;
class FltContainer;
class GptApmUpdateParser;
class IOTracker;
class Mpt;
class MptRecord;
class PartitionLifeCycle;
class PartitionManager;

class MbrUpdateParser {
  public:
    // The model, packLoadInProgress, lunsWithBigBlocks and the shared structures' wait are the
    // monitor's, and the map-area parser its other parser, living as long as it.
    MbrUpdateParser(FltContainer* flts, PartitionManager* partitions, AlignmentManager* alignment,
                    PartitionLifeCycle& life, GptApmUpdateParser& mapArea,
                    std::atomic<bool> const& packLoadInProgress, std::set<unsigned long>& lunsWithBigBlocks,
                    SharedStructures shared)
        : mFltContainer(flts),
          mPartitionManager(partitions),
          mAlignmentManager(alignment),
          mLife(life),
          mMapArea(mapArea),
          mPackLoadInProgress(packLoadInProgress),
          mLunsWithBigBlocks(lunsWithBigBlocks),
          mShared(shared) {}

    MbrUpdateParser(MbrUpdateParser const&) = delete;
    MbrUpdateParser& operator=(MbrUpdateParser const&) = delete;

    // Block 0 written: an MBR is followed, anything else ends the LUN's MBR scheme; an Apple
    // driver descriptor of big blocks stops the scavenger. Only the first 512 bytes are read.
    void ParseBlock0Update(unsigned long lun, unsigned long long const& lba, void const* data,
                           unsigned long length, IOTracker& iot);
    // A rewritten extended boot record (its locator record's partition and LBA) against the chain.
    void ParseLogicalMptUpdate(unsigned long lun, unsigned int partition, unsigned long long const& lba,
                               void const* data, IOTracker& iot);
    // The LUN's MBR scheme created (no primary entry held yet) and the map area shortened to 62.
    void AddMpt(unsigned long lun, Mpt const& mpt);
    // Every MBR partition removed, the scheme deleted and the map area back to 63 blocks.
    void RemoveMpt(unsigned long lun, IOTracker& iot);
    // How a header's one-block alignment range is taken: at pack load the stored one is reused.
    enum AlignmentPolicy : unsigned { AlignmentPolicy_Load = 1, AlignmentPolicy_Add = 2 };
    // The header at base + the record's first block watched for logical partition `partition`: an
    // empty chain table inserted, its own alignment range, out of the DST.
    // False, traced, when the header cannot join the chain (outside the extended partition, a block
    // already watched, the 64th header): nothing changes.
    bool SetLogicalMptLocation(unsigned long lun, unsigned int partition, unsigned long long const& base,
                               MptRecord const& record, IOTracker& iot, bool shuffle, AlignmentPolicy policy);
    // The host's table with each entry the model cannot take (no blocks, past the LUN, overlapping
    // an earlier kept entry) emptied, traced.
    Mpt usableEntries(unsigned long lun, Mpt const& hostMpt) const;
    // The host's table of the header at h, a logical drive the model cannot take emptied.
    Mpt usableLogicalTable(unsigned long lun, unsigned p, unsigned long long h, Mpt const& table) const;

  private:
    // The new master table against the one held, slot by slot.
    void ParseMptUpdate(unsigned long lun, Mpt const& newMpt, IOTracker& iot);
    void RemoveAllMptPartitions(unsigned long lun, IOTracker& iot);
    // A new extended entry in primary slot `slot`: its first header watched, then the chain read.
    void AddExtendedPartition(unsigned long lun, unsigned int slot, MptRecord const& record, IOTracker& iot);
    // Every logical partition and header of the chain removed.
    void RemoveExtendedPartition(unsigned long lun, unsigned int slot, IOTracker& iot);
    // The header of `partition` no longer watched: its record, alignment range and DST exclusion go.
    void UnsetLogicalMptLocation(unsigned long lun, unsigned int partition, IOTracker& iot, bool shuffle);
    // Reads the chain below a new header from the LUN (at most the headers a chain may hold), and
    // writes moved headers back to their aligned place.
    void LoadLogicalMpt2(unsigned long lun, unsigned int partition, unsigned long long const& base,
                         MptRecord const& record, IOTracker& iot);
    std::optional<unsigned long long> headerOf(unsigned long lun, unsigned p) const;
    char const* unplaceableHeader(unsigned long lun, unsigned long long h) const;
    // Chain table k (logical partition p) removed; with removePartition, its partition and header too.
    void dropTable(unsigned long lun, unsigned p, unsigned k, IOTracker& iot, bool removePartition);
    void followLogicalRecord(unsigned long lun, unsigned p, unsigned i, unsigned long long h,
                             Mpt const& oldMpt, Mpt const& newMpt, IOTracker& iot);
    void followLinkRecord(unsigned long lun, unsigned p, unsigned i, Mpt const& oldMpt, Mpt const& newMpt,
                          IOTracker& iot);
    // The slot loop of ParseMptUpdate, over a table whose unusable entries were emptied.
    void followPrimarySlots(unsigned long lun, Mpt const& table, IOTracker& iot);
    void followSlot(unsigned long lun, unsigned int s, Mpt const& table, IOTracker& iot);
    // A partition described by primary slot s added, or the one there removed (its slot stays, empty;
    // `where`, when given, ends the removal's trace line).
    void addAtSlot(unsigned long lun, unsigned int s, MptRecord const& record, IOTracker& iot);
    void removeAtSlot(unsigned long lun, unsigned int s, IOTracker& iot, char const* where);
    // The LUN's primary list holds exactly the four slots again: missing ones added empty, extra
    // ones (which a table rewritten whole can leave) removed.
    void settleSlots(unsigned long lun, IOTracker& iot);
    // Every held primary partition but slot s's that overlaps the range removed, its slot kept.
    void removeOverlapping(unsigned long lun, unsigned int s, LbaRange const& range, IOTracker& iot);

    FltContainer* const mFltContainer;
    PartitionManager* const mPartitionManager;
    AlignmentManager* const mAlignmentManager;
    PartitionLifeCycle& mLife;
    GptApmUpdateParser& mMapArea;
    std::atomic<bool> const& mPackLoadInProgress;
    std::set<unsigned long>& mLunsWithBigBlocks;
    SharedStructures const mShared;
};
