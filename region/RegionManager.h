// The region manager: every logical disk (LD) of the loaded pack cut into equal regions, with per
// disk an in-memory copy of its region-manager metadata (the RMMD header and its RABM bitmap, in
// two copies on the disk: region/RegionMetaData.h), the pack's region geometry, and region
// allocation for the zone layers. It has no task of its own: system control loads and unloads it,
// the disk pack sets disks up and removes them, the zone layers allocate and free regions, and the
// error policy maps failing LBAs to regions. It reaches the disks only through the disk pack, its
// metadata through the disk-sector cache inside a metadata transaction (journalled).
//
// Locks, in this order: mLdMapLock ("RMldMapLock") guards ldMap, the valid flags and mLdCount; each
// entry's lock ("logicalDisk.%u") guards that disk's header record and bitmap; at most one disk
// lock is held under the map lock. Pack load, unload, LoadDisk and RemoveDisk hold the map lock
// exclusively; CreateDisk shared; allocation, release and SetAsAllocated take both exclusively,
// extended to the caller's transaction, so they stay held until it commits. The map lock comes
// before the region metadata cache's range locks: such a transaction goes on to lock cached ranges
// (a zone deallocation then updates the zone table through the cache), and every read of a region
// takes the map lock, so the cache's check takes it before it locks a range. It also comes before
// the journal's locks, which a commit takes while the map is still extended to it: a relayout chunk
// takes it before "rJ2Flush".
//
// Three collaborators, made with it and living as long, each given the few members it reads: the
// metadata copies' I/O (metaDataIO()), the recovery blocks (recoveryBlocks()) and the diagnostics
// (the state dump and the consistency checks). They lock as the manager does: the recovery blocks
// hold the map lock shared for each transfer, the diagnostics hold it shared across a dump or a
// check, and the metadata I/O expects its caller to hold the map lock and the disk's lock.
//
// RM write mode (mReadWriteMode) is on after a read-write pack load and off after a read-only
// (speculative) one and at construction: nothing then rewrites or repairs metadata.
//
// One instance (GetInstance).
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "disk/ErrorMan.h"
#include "region/RecoveryBlock.h"
#include "region/RegionMetaData.h"
#include "util/ErrorInjection/ErrorInjection.h"
#include "util/ExtendingLockObject.h"
#include "util/ManagerBase.h"
#include "util/PerfAccumulator.h"
#include "util/ThreadSafety.h"

class DataWindow;
class DiskPackManager;
class IOTracker;
class RegionDiagnostics;
class RegionMetaDataIO;
class RegionRecoveryBlocks;
struct _IORequest;

class RegionManager : public ManagerBase {
  public:
    // The LD count and the metadata spacing the disk pack's code and the diagnostics share.
    static constexpr unsigned short kLogicalDisks = 16;
    static constexpr uint32_t kRelocationStep = 1024;  // sectors between metadata places

    // The in-memory header record: the on-disk header sector and what is known of the disk beside.
    struct RMMDHeader {
        rmmd::HeaderSector sector;
        std::unique_ptr<rABitmap> bitmap;
        uint32_t diskCapacity = 0;  // sectors, when the metadata was read
        uint32_t freeRegions = 0;   // clear bits of the bitmap
        uint32_t firstFree = 0;     // next-fit position for user regions
        uint32_t firstFreeMD = 0;   // next-fit position for metadata regions
        RMMDHeader() : sector{} {}
    };

    // One logical disk: its metadata while `valid`, and where its two copies lie.
    struct LogicalDiskMap {
        LogicalDiskMap() : lock("RMdefault") {}
        LogicalDiskMap(LogicalDiskMap const&) = delete;
        LogicalDiskMap& operator=(LogicalDiskMap const&) = delete;
        // Frees the header record (with its bitmap) and clears `valid`.
        void release();

        uint16_t logicalDisk = 0;
        ExtendingLockObject lock;
        std::unique_ptr<RMMDHeader> rMMDHeader;
        uint32_t mdLBA0 = 0;
        uint32_t mdLBA1 = 0;
        bool valid = false;
    };

    static RegionManager* GetInstance();

    RegionManager(RegionManager const&) = delete;
    RegionManager& operator=(RegionManager const&) = delete;
    ~RegionManager() override;

    // ---- Life (system control) ----

    // The region size and padding for new disks from "demomode" and "regionscalefactor"; names the
    // disks' locks. Success.
    StatusCode Initialize() override;
    // InternalLoadDiskPack(true) and (false).
    StatusCode LoadDiskPack() override;
    StatusCode LoadDiskPackReadOnly();
    // Loads the metadata of every present LD, reconciles the pack's saved zone-layer slots (writing
    // them only in write mode) and, read-only, takes the pack's geometry. A failure empties the
    // map: RM_NoDisks with no disk present, a disk's load status, RM_MetaDataBad for a failed slot
    // rewrite. Disks that name two sets of slots are loaded as they stand (GetMetaDataChoices).
    StatusCode InternalLoadDiskPack(bool writeMode);
    // Forgets every disk; after a read-write load also unsets the pack's region size. Success.
    StatusCode UnloadDiskPack() override;

    // ---- Diagnostics (RegionDiagnostics) ----

    StatusCode internalConsistencyCheck(std::ostream& out) override;
    // Both copies of every loaded disk agree, and every disk's saved slots 0-1 and padding agree
    // with the first disk's: Success or RM_MetaDataBad (a failing disk's read status otherwise).
    StatusCode externalConsistencyCheck(std::ostream& out) override;
    // The counters and every loaded disk's metadata; with none loaded, both copies of each slot's
    // disk read raw (not while diagnostics run: they may not read the disks).
    void Dump(std::ostream& out, bool verbose);
    // The seven timing histograms under their headings (graphs unless brief); with clear they are
    // reset instead and nothing is printed.
    void PerfInfo(std::ostream& out, bool brief, bool clear);

    // ---- The map ----

    // The valid entry of the LD; null when none (or above 15).
    LogicalDiskMap* FindLogicalDisk(unsigned short ld);
    // The valid entry with the lowest number, whose header is the pack's reference.
    LogicalDiskMap* FindFirstLogicalDisk();
    // Takes over `from`'s record and LBAs as entry `ld`: Success, or RM_DiskExists.
    StatusCode InsertLogicalDisk(unsigned short ld, LogicalDiskMap& from);

    // ---- Logical disk set-up (the disk pack) ----

    // Lays out a new member's regions and writes both metadata copies (generation 1 on the disk) in
    // a transaction of its own; on Success the two copies' LBAs, which the caller keeps in the DIS.
    // With `fastResync` the padding of metadata already on the disk is kept (the flag is cleared
    // when it cannot be read). Refuses with OutOfSpace a disk too small for its regions: DIS area 1
    // in region 0, or a copy that would not fit in its region. Adds nothing to the map.
    StatusCode CreateDisk(unsigned short ld, unsigned long& mdLBA0, unsigned long& mdLBA1, bool& fastResync);
    // Reads the member's metadata (repairing in write mode) into the map: LoadDiskInternal under the
    // map lock. RM_IncompatibleRegionSize when its region size differs from the pack's.
    StatusCode LoadDisk(unsigned short ld);
    StatusCode LoadDiskInternal(unsigned short ld);
    // Forgets the member (its metadata stays on the disk): Success, or DiskNotPresent.
    StatusCode RemoveDisk(unsigned short ld);
    // Whether the disk's metadata is readable, and its padding; no lock, nothing kept.
    StatusCode CheckRMMetaData(unsigned short ld, unsigned long& padding);
    // The region of `lba` and its offset in sectors (the region size names the padding sector):
    // Success, or RM_BadOffset for an LBA past the capacity or a region size of 0.
    StatusCode MapLBAToRegion(unsigned long regionSizeBytes, unsigned long padding, unsigned long capacity,
                              unsigned long lba, unsigned long& region, unsigned long& offset);

    // ---- Metadata (callers hold the map lock and the disk's lock) ----

    // The two copies of a disk's metadata on the disk: read, written, repaired, moved, compared.
    RegionMetaDataIO& metaDataIO() { return *mMetaDataIO; }

    // ---- Allocation (the zone layers; in the caller's transaction) ----

    StatusCode IsAllocated(unsigned short ld, unsigned long region, bool& allocated, IOTracker& iot);
    // Takes `count` free regions next-fit, metadata regions from MetadataAllocBase on, user regions
    // from the lowest free one: RM_NotEnoughFree, nothing changed, when fewer are free.
    StatusCode AllocateRegions(unsigned short ld, unsigned short count, unsigned long* regions, bool metadata,
                               IOTracker& iot);
    // RM_RegionNumberInvalid for a region past the count or already allocated.
    StatusCode SetAsAllocated(unsigned short ld, unsigned long region, IOTracker& iot);
    // RM_RegionNotAllocated (nothing changed) when one of them is free.
    StatusCode FreeRegions(unsigned short ld, unsigned short count, unsigned long* regions, IOTracker& iot);
    // Marks the regions of the disk pack's areas allocated (noting a rewrite) and counts the free
    // regions: Success, or RM_NoDPMMetaData when the areas cannot be placed.
    StatusCode FindFirstFreeRegion(unsigned long regionSizeBytes, unsigned long padding, unsigned short ld,
                                   rABitmap* bitmap, unsigned long& firstFree, unsigned long& freeRegions,
                                   unsigned long& dpmAreas);

    // ---- Region I/O (the zone layer, the region cache, the console; any task) ----
    //
    // Sector offset / 512 of region `region` of the LD, for the window's length, through the disk
    // pack with the caller's window and transaction (no copy): LBA = offset / 512 + (size + padding)
    // x region, from the disk's own header. The map lock is held shared for `iot` until the disk pack
    // answers. Refusals, in this order: an injection point's code (ReadError / WriteError by
    // default); WriteData outside write mode ReadOnlyMode (before any point); DiskNotPresent for an
    // LD not loaded; RM_RegionNumberInvalid for region 0, one past the bitmap or one not allocated;
    // RM_BadOffset for an offset at or past the region's data end, or a window that runs past it.
    // Otherwise the disk pack's answer. A metadata `iot` makes the write journalled further down.
    StatusCode ReadData(unsigned short ld, uint32_t region, uint32_t offset, DataWindow& window,
                        IOTracker& iot);
    StatusCode WriteData(unsigned short ld, uint32_t region, uint32_t offset, DataWindow& window,
                         IOTracker& iot);
    // Batches for DiskPackManager::readDataParallel / writeDataParallel: each request's LBA filled by
    // the rule (no region, allocation or offset check), or its status DiskNotPresent; the whole array
    // goes down. The disk pack's failure, else DiskNotPresent when a request had no disk, else
    // Success. WriteDataParallel outside write mode is a fatal assertion.
    StatusCode ReadDataParallel(_IORequest* requests, uint32_t count, IOTracker& iot);
    StatusCode WriteDataParallel(_IORequest* requests, uint32_t count, IOTracker& iot);
    // Flushes the LD's drive cache: ReadOnlyMode outside write mode; Success for an LD not loaded or
    // whose disk has gone; else the disk pack's answer.
    StatusCode Flush(unsigned short ld, IOTracker& iot);
    // The LBA by the rule, no lock, the allocation bit not consulted (region 0 accepted):
    // DiskNotPresent, or RM_BadOffset for a region past the bitmap or an offset past the data.
    StatusCode GetLBA(uint64_t& lba, unsigned short ld, uint32_t region, uint32_t offset);

    // ---- Saved metadata slots and region counts (the zone and layout layers) ----
    //
    // Slots 0-3 of the ten (logical disk, region) pairs every disk's header carries: the zone table
    // keeps where its copies lie in 0-2. GetMetaData answers the first loaded disk's slot:
    // RM_BadOffset above slot 3, DiskNotPresent with no disk loaded, RM_ZISInvalidRegion for an
    // empty slot (0, 0). SetMetaData stores the pair on every loaded disk whose slot differs and
    // rewrites that disk's header in the transaction, which holds the map lock until it commits:
    // RM_BadOffset, DiskNotPresent, ReadOnlyMode (in that order, before any lock), else the last
    // failing disk's status (the others are written).
    StatusCode GetMetaData(uint16_t slot, uint16_t& ld, uint32_t& region, IOTracker& iot);
    StatusCode SetMetaData(uint16_t slot, uint16_t ld, uint32_t region, IOTracker& iot);
    // The distinct non-empty pairs the loaded disks hold in the slot, in disk order: more than one
    // when a disk missed a header rewrite (a failed write, a disk away) before the array restarted,
    // and the zone table then chooses by its copies' generations. RM_BadOffset above slot 3,
    // DiskNotPresent with no disk loaded.
    StatusCode GetMetaDataChoices(uint16_t slot, std::vector<std::pair<uint16_t, uint32_t>>& choices,
                                  IOTracker& iot);
    // The disk's regions less its unavailable ones and the zone-table copies slots 0-2 place on it.
    StatusCode GetAvailableRegionCount(uint16_t ld, uint32_t& count, IOTracker& iot);
    StatusCode GetFreeRegionCount(uint16_t ld, uint32_t& count, IOTracker& iot);
    // One more unavailable region (until the next load of the disk's metadata), the header rewritten
    // in the transaction: WriteRMMD's answer (ReadOnlyMode with the count raised in memory).
    StatusCode IncrementBadRegionCount(uint16_t ld, IOTracker& iot);
    StatusCode GetUnavailRegionCount(uint16_t ld, uint32_t& count, IOTracker& iot);
    StatusCode GetTotalRegionCount(uint16_t ld, uint32_t& count);
    // Each DiskNotPresent for an LD not loaded (the counts then 0, GetUnavailRegionCount's kept).

    // ---- Recovery blocks (the zone table, zone and layout managers; the console) ----

    // The regions' recovery blocks and the raw scan for them.
    RegionRecoveryBlocks& recoveryBlocks() { return *mRecoveryBlocks; }
    // One more pack recovery generation, stored in every loaded disk's header (each rewritten in the
    // transaction; a failing disk only traced).
    void IncrementRecoveryGeneration(IOTracker& iot);

    // ---- Errors (the error policy) ----

    // The region of a loaded LD that holds the LBA, and the offset in sectors; the map
    // lock shared for `tracker` when given. DiskNotPresent for another LD; else MapLBAToRegion's.
    StatusCode getRegionNumber(unsigned short ld, unsigned long lba, unsigned long& region,
                               unsigned long& offset, IOTracker* tracker);
    // Which layers own the region: bits 1 zone layer (a saved-metadata region or an ordinary one),
    // 2 a region-metadata copy, 4 a disk-pack area (only an area's or a copy's first LBA counts).
    // DiskNotPresent; RM_NoDPMMetaData for a disk-pack area count of 0 or outside 2-10;
    // BadMetadata when an area cannot be named; RM_MetaDataBad when an area or copy maps to no
    // region.
    StatusCode getRegionOwner(unsigned short ld, unsigned long region, unsigned char& owners);
    // An error at `lba` of a loaded LD: inside one of its two metadata copies, a flush time-out
    // rewrites both copies, anything else (or a failed rewrite) relocates the copy; a relocation out
    // of space has the LD expunged. Outside write mode, for an LD not loaded or outside both copies
    // only traced. Opens its own transaction.
    void outOfBandError(unsigned short ld, unsigned long region, unsigned long lba,
                        ErrorPolicy::errorType type, StatusCode status);

    // ---- State ----

    bool readWriteMode() const { return mReadWriteMode; }
    uint32_t newDiskRegionSize() const { return mNewDiskRegionSize; }
    uint32_t newDiskPadding() const { return mNewDiskPadding; }
    bool hasRecoverySpace() const { return mHasRecoverySpace; }
    // "RMldMapLock", for the region metadata cache's check (RegionMetaDataTracker::LockBeforeRanges).
    ExtendingLockObject& MapLock() { return mLdMapLock; }
    uint64_t recoveryGeneration() const { return mRecoveryGeneration; }
    uint32_t regionsAllocated() const { return mRegionsAllocated; }
    uint32_t regionsFreed() const { return mRegionsFreed; }
    unsigned ldCount() const { return mLdCount; }
    ErrorInjection& errorInjection() { return mErrorInjection; }

    // API injection points.
    enum : unsigned long {
        kReadMetaDataPoint = 0,
        kReadUserDataPoint = 1,
        kWriteMetaDataPoint = 2,
        kWriteUserDataPoint = 3,
        kAllocateRegionsPoint = 4,
        kFreeRegionsPoint = 5,
        kReadRMMetaData1Point = 6,
        kReadRMMetaData2Point = 7,
        kWriteDataLDPoint = 8,      // 8-11: LD 0-3
        kWriteDataLDRegPoint = 12,  // 12-15: LD 0-3
        kGenNumPrimaryPoint = 16,
        kGenNumSecondaryPoint = 17,
        kGenPrimCRCPoint = 18,
        kGenSecCRCPoint = 19,
        kBitmapCRCPrimFailPoint = 20,
        kBitmapCRCSecFailPoint = 21,
        kRelocateMDFailPoint = 22,
    };
    // I/O injection points.
    enum : unsigned long {
        kWriteMetaDataPHPoint = 0,
        kWriteMetaDataPBPoint = 1,
        kWriteMetaDataSHPoint = 2,
        kWriteMetaDataSBPoint = 3,
        kWriteUserDataIOPoint = 4,
        kReadUserDataIOPoint = 5,
        kWriteMetaDataRelocPoint = 6,
    };

  private:
    RegionManager();

    void declareInjectionPoints();

    // ---- Steps ----

    // The region size in bytes CreateDisk lays a new disk out with.
    StatusCode createRegionBytes(unsigned short ld, uint32_t& bytes);
    // Step by step CreateDisk: the bitmap with the partial last region and the DPM areas marked,
    // then the copies' places.
    StatusCode markDpmAreas(unsigned short ld, uint32_t regionBytes, uint32_t padding, uint32_t capacity,
                            rABitmap& bitmap, uint32_t& free, uint32_t& unavailable);
    StatusCode placeCopies(unsigned short ld, uint32_t regionBytes, uint32_t padding, uint32_t capacity,
                           uint32_t metadataSectors, uint32_t& lba0, uint32_t& lba1);
    uint32_t paddingForNewDisk(unsigned short ld, bool& fastResync);
    StatusCode buildNewBitmap(unsigned short ld, uint32_t regionBytes, uint32_t padding, uint32_t capacity,
                              uint32_t regions, RMMDHeader& header, uint32_t& free, uint32_t& unavailable);
    void fillNewHeader(RMMDHeader& header, uint32_t size, uint32_t padding, uint32_t capacity, uint32_t lba0,
                       uint32_t free, uint32_t unavailable);
    // Rewrites both headers of an entry in a transaction of its own.
    StatusCode rewriteHeaders(LogicalDiskMap& map);
    // The saved slots' reconciliation of a pack load; false ends the load with `status`, and
    // `done` a read-only load that stops early with Success.
    bool reconcileSavedSlots(std::vector<unsigned short> const& disks, bool writeMode, StatusCode& status,
                             bool& done);
    // Ends a failed load: every entry released, the count 0.
    void releaseAll();
    // Taking back a refused commit: called with the map lock just extended to iot (fresh: it was
    // not extended to iot before), it notes every loaded disk's header record before iot's first
    // change; the hook puts them back when the journal refused iot's commit.
    void beginChange(IOTracker& iot, bool fresh);
    void commitEnded(IOTracker& iot, bool refused);
    static void commitHook(IOTracker& iot, bool refused);
    // The common frame of allocation, release and SetAsAllocated: the mode, the locks extended to
    // the transaction, the entry.
    StatusCode lockForChange(unsigned short ld, IOTracker& iot, LogicalDiskMap*& map);
    // Allocation and release on a loaded disk whose locks the caller holds.
    StatusCode AllocateRegionsInternal(LogicalDiskMap* map, unsigned short count, unsigned long* regions,
                                       bool metadata, IOTracker& iot);
    StatusCode FreeRegionsInternal(LogicalDiskMap* map, unsigned short count, unsigned long* regions,
                                   IOTracker& iot);
    StatusCode writeChangedSectors(LogicalDiskMap* map, uint16_t lowest, uint16_t highest, IOTracker& iot);
    // Region I/O's steps: the LBA rule; the checked LBA of a transfer (a refusal traced); the
    // write's injection points; the batch's LBAs; an LBA's region on a loaded disk.
    static uint32_t lbaOf(rmmd::HeaderSector const& header, uint32_t region, uint32_t offset);
    StatusCode addressOf(bool write, unsigned short ld, uint32_t region, uint32_t offset, uint32_t length,
                         unsigned long& lba);
    bool injectWrite(unsigned short ld, uint32_t region, IOTracker& iot, StatusCode& status);
    StatusCode fillBatch(_IORequest* requests, uint32_t count);
    StatusCode mapLBA(LogicalDiskMap const& map, unsigned long lba, unsigned long& region);

    ErrorInjection mErrorInjection;
    std::atomic<bool> mReadWriteMode{false};
    DiskPackManager* mDiskPackManager;
    PerfAccumulator mAllocationPerf, mDeallocationPerf, mReadUserPerf, mWriteUserPerf, mReadMetaPerf,
        mWriteMetaPerf, mCreateDiskPerf;
    std::atomic<uint32_t> mRegionsAllocated{0};
    std::atomic<uint32_t> mRegionsFreed{0};
    uint32_t mNewDiskPadding = 1;
    uint32_t mNewDiskRegionSize = 0;  // bytes; 0: the default
    ExtendingLockObject mLdMapLock{"RMldMapLock"};
    std::atomic<unsigned> mLdCount{0};
    LogicalDiskMap ldMap[kLogicalDisks];
    bool mHasRecoverySpace = false;
    uint64_t mRecoveryGeneration = 0;
    bool mRewriteNeeded = false;
    std::unique_ptr<RegionRecoveryBlocks> const mRecoveryBlocks;
    std::unique_ptr<RegionMetaDataIO> const mMetaDataIO;
    std::unique_ptr<RegionDiagnostics> const mDiagnostics;
    // The headers and bitmaps as they were before the uncommitted changes of `transaction` (0:
    // none), which holds the map lock extended until it commits.
    struct PendingDisk {
        bool valid = false;
        rmmd::HeaderSector sector{};
        std::vector<uint8_t> bitmap;
        uint32_t freeRegions = 0;
        uint32_t firstFree = 0;
        uint32_t firstFreeMD = 0;
    };
    struct PendingChange {
        std::atomic<uint32_t> transaction{0};
        uint64_t recoveryGeneration = 0;
        PendingDisk disks[kLogicalDisks];
    };
    PendingChange mPending;
};

// Dump(out, true).
std::ostream& operator<<(std::ostream& out, RegionManager& manager);
