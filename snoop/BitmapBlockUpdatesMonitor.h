// The host write monitor: every host write and read passes it before the host I/O path stages or
// serves it. For a write it finds the watched metadata blocks the write covers in the LUN's
// filesystem locator table (block 0, the GPT or Apple map area, partition boot sectors, volume
// headers, ...), hands the written bytes to the parser of that structure, and then replaces the
// request's host LBA by the aligned internal one; a read has its LBA replaced only. The partition
// table parsers carry each change into the model: the locator table, the alignment table, the
// allocated- and deallocated-space tables and the update bitmaps. It is the only writer of the host
// partition model, the volume registry, the locator tables and the bitmaps' container.
// The parsers are collaborators made with the model they change, the monitor dispatching the
// watched blocks to them: the MBR parser (block 0 and the extended chain, snoop/MbrUpdateParser.h),
// the map-area parser (GPT and Apple map, snoop/GptApmUpdateParser.h) and the volume parsers (boot
// sectors, volume headers, allocation maps, snoop/VolumeParsers.h); so is the partitions' life
// cycle (a partition's watched blocks, alignment range, space and number, snoop/PartitionLifeCycle.h).
// The host model load is its own.
//
// Concurrency: the write path and reads run on the request handler's task; the post-write check
// on the write dispatchers; the auto-format writers on their own task. The main lock "lCSBBUMLock"
// serialises every parse and change; the locator look-up of a write is made before it, so a write
// that touches no watched block never waits for it. Under it the parsers take the locator tables
// briefly, and the four structures shared with the cluster scavenger extended to the write's
// transaction, in the order container of DSTs, the LUN's DST, AST, bitmaps' container, and the
// scavenger store's index lock after all four (the pack load commits a LUN's new DST, which takes
// it, before it takes them); the alignment table's lock comes last. One instance (GetInstance),
// never destroyed.
//
// The bytes parsed are the host's: every entry of a table is checked against the LUN before it
// changes the model, and nothing the host writes fails its write or stops the system.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <set>
#include <vector>

#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/FilesystemManager.h"
#include "snoop/AlignmentManager.h"
#include "snoop/GptApmUpdateParser.h"
#include "snoop/MbrUpdateParser.h"
#include "snoop/PartitionLifeCycle.h"
#include "snoop/SharedStructures.h"
#include "snoop/VolumeParsers.h"
#include "util/LbaRange.h"
#include "util/LockObject.h"
#include "util/PerfAccumulator.h"
#include "util/StatusCode.h"

class AbubContainer;
class AllocatedSpaceTable;
class ApmRecord;
class ClientRequest;
class DeallocatedSpaceTableContainer;
class GptHeader;
class GptRecord;
class IOTracker;
class Mpt;
class MptRecord;
class PartitionManager;
class ScavengerTicker;

class BitmapBlockUpdatesMonitor {
  public:
    static BitmapBlockUpdatesMonitor* GetInstance();

    BitmapBlockUpdatesMonitor(BitmapBlockUpdatesMonitor const&) = delete;
    BitmapBlockUpdatesMonitor& operator=(BitmapBlockUpdatesMonitor const&) = delete;

    // The second-stage load "BitmapBlockUpdatesMonitor": the bitmap container, the partition
    // manager, the alignment table and the AST loaded (the first failure traced and answered, the
    // pack-load flag then left set), then every LUN's picture rebuilt from its own blocks and the
    // bitmaps no volume claimed dropped. Success unless no used LUN loaded while one is used: then
    // LUN 0's failure (Success when LUN 0 did not fail).
    StatusCode LoadDiskPack();
    // LUN `lun` made a never-used LUN again at the pack's current size (its table of the whole LUN,
    // no scheme, volumes or bitmaps, a default alignment table, empty AST and DST, all stored):
    // the LUN's blocks were all given back. Under the main lock.
    void ResetLunModel(unsigned long lun);

    // The pack unload: the bitmap container is emptied and the LUN accessor's blocks forgotten.
    void UnloadDiskPack();

    // A host write about to be staged: the scavenger ticker told of it, the watched blocks it covers
    // parsed, then its LBA replaced by the internal one of its first block. Never refuses the
    // write. Answers the request's pieces, one per alignment record it covers: a request of more
    // than one piece must be served piece by piece, each at its own internal LBA.
    AlignmentManager::AdjustedRuns PartitionsCheckAndAdjust(ClientRequest& request);
    // A host read: its LBA replaced by the internal one, its pieces answered as above; nothing
    // else, no lock of its own.
    AlignmentManager::AdjustedRuns Adjust(ClientRequest& request) const;
    // A host write on the disks (its LBA the internal one): the allocation maps it covers are
    // handed to their parsers.
    void AllocBlockCheck(ClientRequest const& request);
    // The four latency accumulators with their titles, or (reset) nothing printed and all four
    // cleared.
    void DumpPerfStats(std::ostream& out, bool noGraph, bool reset);

    // For the snooping benchmark's baseline alone: while on, every request passes with its LBA
    // unchanged and nothing parsed, in one piece (no pieces answered), as if no monitor were there.
    void SetPassThrough(bool on) { mPassThrough = on; }
    // Set while LoadDiskPack runs (marked at its start and end, as the tests that replay its steps
    // mark it too); a bitmap placed then, for a volume whose bitmap the store should have held, gets
    // every flag set. Read by the bitmaps and the volume loaders without a lock.
    bool packLoadInProgress() const { return mPackLoadInProgress; }
    void markPackLoadInProgress(bool inProgress) { mPackLoadInProgress = inProgress; }

  private:
    BitmapBlockUpdatesMonitor();

    std::atomic<bool> mPackLoadInProgress{false};

    // ---- the host model load (on the loading task, before the host transport is up)
    StatusCode LoadNullLun(unsigned long lun);
    StatusCode LoadLun(unsigned long lun);
    // The LUN's alignment table stored, and the AST ranges no partition confirmed moved to the DST.
    StatusCode SynchroniseMetaData(unsigned long lun, IOTracker& iot);
    StatusCode LoadMpt(unsigned long lun, Mpt const& mpt, IOTracker& iot);
    // The extended-partition header that `record` (counted from `base`) points at, and the chain
    // below it.
    StatusCode LoadLogicalMpt(unsigned long lun, unsigned int partition, unsigned long long const& base,
                              MptRecord const& record, IOTracker& iot);
    // The Apple map from its first entry; at most the 63 entries the model holds are read.
    StatusCode LoadApm(unsigned long lun, ApmRecord const& first, IOTracker& iot);
    StatusCode LoadGpt(unsigned long lun, GptHeader const& header, IOTracker& iot);

    // The write's watched records, parsed in order under the main lock, then the $Bitmap re-check.
    void parseWatchedRecords(ClientRequest& request, FltRecords const& records);
    void parseRecord(ClientRequest& request, FltRecord const& record, IOTracker& iot) REQUIRES(mLock);
    void recheckBitmapRecord(ClientRequest& request, unsigned int partition, IOTracker& iot) REQUIRES(mLock);
    // The bytes of blocks [start, start + count) of the write, null when its data does not hold
    // them whole in one piece; n their length.
    static unsigned char const* blocksOf(ClientRequest const& request, unsigned long long start,
                                         unsigned long long count, unsigned long& n);
    // The $Bitmap record's bytes the write holds from its first block: both blocks when it holds
    // them, else the first.
    static unsigned char const* bitmapRecordOf(ClientRequest const& request, unsigned long long start,
                                               unsigned long& n);
    // Host model load steps.
    // What block 0 leaves to the LUN's load.
    enum class Block0 { Done, SeeBlock1, Unparsed };
    StatusCode loadBlock0(unsigned long lun, IOTracker& iot, Block0& found);
    StatusCode loadBlock1(unsigned long lun, IOTracker& iot);
    StatusCode loadLogicalTable(unsigned long lun, unsigned int partition, Mpt const& table, IOTracker& iot);
    // A partition of a loaded table: LoadPartition, then LoadVolume when supported; the volume's
    // failure (CS_HostMetadataNotFound is none) traced and answered.
    template <class Record>
    StatusCode loadPartitionAndVolume(unsigned long lun, unsigned int partition, Record const& record,
                                      IOTracker& iot, bool logical);
    // Every volume the registry holds for the LUN forgotten.
    void forgetVolumes(unsigned long lun);
    // The structures shared with the scavenger, as the parsers are handed them.
    SharedStructures shared() { return {mDstContainer, mAst, mAbubContainer, mSharedLocksWait}; }
    // The LUN's volumes and AST marks forgotten, and its locator table and DST made anew, the DST
    // committed at once.
    void newLunTables(unsigned long lun);
    FltContainer* mFltContainer;
    AbubContainer* mAbubContainer;
    DeallocatedSpaceTableContainer* mDstContainer;
    FilesystemManager* mFilesystemManager;
    PartitionManager* mPartitionManager;
    AlignmentManager* mAlignmentManager;
    AllocatedSpaceTable* mAst;
    ScavengerTicker* mTicker;
    LockObject mLock{"lCSBBUMLock"};
    std::atomic<bool> mPassThrough{false};
    PerfAccumulator mParseTime;
    PerfAccumulator mMainLockWait;
    PerfAccumulator mSharedLocksWait;
    PerfAccumulator mFltLockWait;
    // The LUNs whose block 0 announced a device block size above 512 bytes (the scavenger was
    // stopped for them); kept across pack loads. Changed under the main lock.
    std::set<unsigned long> mLunsWithBigBlocks;
    // The parsers and the partitions' life cycle, over the model above; each parser asks the
    // other for its schemes' removals.
    VolumeParsers mVolumes;
    PartitionLifeCycle mLife;
    MbrUpdateParser mMbr;
    GptApmUpdateParser mMapArea;
};

// The scavenger's diagnostics (safety 50, registered at the first pack load): partitions, volumes,
// locator tables, bitmaps, space tables, the scavenger's status and the alignment tables. With the
// scavenger's commands (snoop/ClusterScavengerCommands.cpp).
void ClusterScavengerDiags(std::ostream& out);
