// A host partition's life in the monitor's model, for every table kind (MptRecord, GptRecord,
// ApmRecord; MBR and GPT partitions also grow and shrink): its two first blocks watched by type,
// its alignment range, and its space moved between the AST and the DST; its renumbering when a
// table moves its entries; at pack load the same reconciled with the stored tables. Made by the host write
// monitor with the model it changes, and called under the monitor's main lock with the four shared structures
// held for the transaction.
#pragma once

#include <cstdint>

#include "util/LbaRange.h"

class AbubContainer;
class AlignmentManager;
class AllocatedSpaceTable;
class FilesystemManager;
class FltContainer;
class IOTracker;

class PartitionLifeCycle {
  public:
    PartitionLifeCycle(FltContainer* flts, AbubContainer* abubs, FilesystemManager* volumes,
                       AlignmentManager* alignment, AllocatedSpaceTable* ast)
        : mFltContainer(flts),
          mAbubContainer(abubs),
          mFilesystemManager(volumes),
          mAlignmentManager(alignment),
          mAst(ast) {}

    PartitionLifeCycle(PartitionLifeCycle const&) = delete;
    PartitionLifeCycle& operator=(PartitionLifeCycle const&) = delete;

    // Watched records, an alignment range and the space moved out of the DST (into the AST when it
    // was freed space).
    template <class Record>
    void AddPartition(unsigned long lun, unsigned int partition, Record const& record, IOTracker& iot,
                      bool logical);
    // Watched records, alignment range, volume, AST range and bitmap dropped; the space to the DST.
    template <class Record>
    void RemovePartition(unsigned long lun, unsigned int partition, Record const& record, IOTracker& iot,
                         bool logical);
    // The grown tail leaves the DST.
    template <class Record>
    void ExpandPartition(unsigned long lun, Record const& oldRecord, Record const& newRecord, IOTracker& iot);
    // The cut-off tail goes to the DST.
    template <class Record>
    void ShrinkPartition(unsigned long lun, Record const& oldRecord, Record const& newRecord, IOTracker& iot);

    // Partition `from` renumbered `to` in the bitmaps, the locator table and the volume registry.
    void RemapPartition(unsigned long lun, unsigned int from, unsigned int to, bool withHeaders,
                        IOTracker& iot);
    // Numbers highest down to lowest each moved up by one, highest first.
    void ShufflePartitionNumsUp(unsigned long lun, unsigned int highest, unsigned int lowest, IOTracker& iot);
    // Numbers lowest up to highest each moved down by one, lowest first.
    void ShufflePartitionNumsDown(unsigned long lun, unsigned int lowest, unsigned int highest,
                                  IOTracker& iot);

    // Whether a partition found at load has a volume the monitor follows.
    enum PartitionSupportStatus : unsigned { PartitionSupported = 0, PartitionUnsupported = 1 };
    // A partition found at load: announced, its two blocks watched (a supported type), its
    // alignment range loaded and the AST and DST reconciled with its extent.
    template <class Record>
    PartitionSupportStatus LoadPartition(unsigned long lun, unsigned int partition, Record const& record,
                                         IOTracker& iot, bool logical);

  private:
    // LoadPartition's step on the space tables with the partition's internal range.
    void reconcileAtLoad(unsigned long lun, uint64_t hostStart, LbaRange const& range, IOTracker& iot);

    FltContainer* const mFltContainer;
    AbubContainer* const mAbubContainer;
    FilesystemManager* const mFilesystemManager;
    AlignmentManager* const mAlignmentManager;
    AllocatedSpaceTable* const mAst;
};
