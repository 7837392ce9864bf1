// The zone manager: the pack's zones, their redundancy and the zone table. It loads the table at
// pack load (creating zones 0 and 1 on a new pack), keeps a pool of pre-initialised zones filled by
// its task "tZoneInit", chooses each new zone's layout and regions, hands zones out and takes them
// back, handles the loss of a region and reads and writes the zones. Its collaborators, made with it
// and living as long, own the rest: the stripe locks (stripeLocks()), the zone counts and disk
// criticality (zoneCounts()), the verify, checks and dump (zoneChecks()) and the console's self tests
// (selfTests()); each is made with the faces of the manager it uses (zone/ZoneAccess.h), never the
// whole manager. One instance (GetInstance); any task may call it. "eZoneTableLock" (in the table)
// guards the records: shared for lookups, exclusively and extended to the caller's transaction for
// every change.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "disk/ErrorMan.h"
#include "platform/Types.h"
#include "region/RecoveryBlock.h"
#include "util/Diagnostics.h"
#include "util/ExtendingLockObject.h"
#include "util/ManagerBase.h"
#include "util/PerfAccumulator.h"
#include "zone/ZoneAccess.h"
#include "zone/ZoneTable.h"

class CacheTrackerObject;
class DataWindow;
class IOTracker;
class JobControlBlock;
class ZoneChecks;
class ZoneCounts;
class ZoneSelfTests;
class ZoneStripeLocks;
namespace zonepath {
class WriteOutcome;
}

class ZoneManager final : public ManagerBase,
                          public ZoneDataAccess,
                          public ZoneRedundancyChoice,
                          public ZoneLifeCycle {
  public:
    using RedundancyType = ZoneTable::ZoneTableEntry::RedundancyType;

    static ZoneManager* GetInstance();

    ZoneManager(ZoneManager const&) = delete;
    ZoneManager& operator=(ZoneManager const&) = delete;
    ~ZoneManager() override;

    // ---- Life and the pre-initialised pool ----

    // The pool's target size and the striping threshold, then the task (made by the first call
    // only): Success, or InitFailed when its queue or the task could not be made.
    StatusCode Initialize() override;
    StatusCode CreateZMThread();
    // Loads the zone table; on a new pack (or one whose first load was cut short) creates zone 0,
    // a MirrorOnly metadata zone whose first sector is zero, and zone 1; empties zone 1; asks for a
    // pool refill. The first failing step's status (BadMetadata when injection point 0 fires).
    StatusCode LoadDiskPack() override;
    // The same with the table read-only: nothing is created, emptied or rewritten; a pack whose
    // zone 0 is not valid fails with InvalidZoneNumber unless its table holds no entry.
    StatusCode LoadDiskPackReadOnly();
    // Empties the table, clears the read-only flag and unsets the zone size. Success.
    StatusCode UnloadDiskPack() override;
    bool PackLoaded() const { return mPackLoaded.load(); }
    // Asks "tZoneInit" for a refill, unless one runs or the table holds exactly one entry; a full
    // queue drops the request.
    void InitiateBackgroundInit();
    // The task's body: refills the pool on each request; never returns.
    void ZoneManagerLoop();
    bool BackgroundInitRunning() const { return mBackgroundInitRunning.load(); }

    // The pool's target size: 3 (1 in demo mode, 0 with the flash key "nozonepool") from Initialize,
    // 10 GiB worth of zones after a pack load while it is above 1.
    static uint32_t LowThreshold() { return ZoneLowThreshold; }
    // Percent of the capacity in use from which striped kinds may be chosen: 50 from Initialize,
    // changed by "setStripeThreshold".
    uint8_t stripingThreshold() const { return mStripingThreshold; }
    void setStripingThreshold(uint8_t percent) { mStripingThreshold = percent; }
    // One critical-disk decision's time, in microseconds, for "perf zm".
    void recordCriticalDiskTime(uint32_t microseconds) { mIsCriticalDiskTimings.AddSample(microseconds); }

    // API injection points of the manager ("zm").
    enum : unsigned long { kLoadDiskPackBadMetadata = 0, kZeroInitFailLockInUse = 1 };

    // ---- Redundancy choice and region selection ----

    using FreeRegions = ZoneFreeRegions;
    struct FreeRegionsComparer {
        bool operator()(FreeRegions const& a, FreeRegions const& b) const { return a.count > b.count; }
    };
    using Region = ZoneRegion;
    // Regions of each disk the choice leaves alone; the relayout's policies keep the same reserve.
    static constexpr unsigned long kReserve = 24;
    // The disks a kind spans and the regions it takes from each, for n regions of data per zone;
    // {0, 0} for a kind no zone is made of (the VStripe kinds, 18 and above).
    struct KindShape {
        unsigned disks;
        unsigned perDisk;
    };
    static KindShape ShapeOf(RedundancyType type, unsigned n);

    // The kind of one more zone on the listed disks (sorted in place): Success with the kind, or
    // OutOfSpace (type unchanged, or SelfMirrored when that would leave every other disk critical).
    StatusCode CalcBestRedundancyUsingArray(std::vector<FreeRegions>& disks, RedundancyType& type,
                                            IOTracker& tracker, bool stripingAllowed,
                                            bool selfMirroredAllowed, bool metadata) override;
    // The same over the available disks' free regions (each 24 more with useReserve).
    StatusCode CalcBestRedundancy(RedundancyType& type, IOTracker& tracker, bool useReserve, bool metadata);
    // Whether one more zone of the kind, taken from the listed disks with the most free regions,
    // would take the last room a mirrored zone (a metadata zone's kind) has on them (the list is
    // left as given).
    bool TakesLastMirroredRoom(std::vector<FreeRegions> disks, RedundancyType type,
                               IOTracker& tracker) override;
    // Takes one zone of the kind from the first disks of the list, sorted most free first.
    static void TakeZone(std::vector<FreeRegions>& disks, RedundancyType type);
    // The available disks (ascending) with their free region counts.
    std::vector<FreeRegions> FreeRegionList(IOTracker& tracker) override;
    // Whether enough of the capacity is handed out for striped kinds; false when there is none.
    StatusCode CanUseStripedZones(bool& canStripe, IOTracker& tracker);
    // Chooses the kind and takes one zone's regions (the array holds 72): count slots filled.
    StatusCode SelectRegions(RedundancyType& type, Region* regions, unsigned short& count, IOTracker& tracker,
                             bool mirrorOnly, bool useReserve, bool metadata);
    // Takes one zone of the kind from the listed disks in list order (mirrorOnly lowers every kind
    // above Mirrored to Mirrored). A failing allocation gives back, in the same transaction, what
    // the earlier disks gave; its status. UnsupportedZoneType; InternalError for too few disks.
    StatusCode SelectRegionsWithArray(RedundancyType& type, std::vector<FreeRegions>& disks, Region* regions,
                                      unsigned short& count, IOTracker& tracker, bool mirrorOnly,
                                      bool metadata) override;

    // ---- Zone allocation and release (in the caller's read-write transaction) ----

    // A zone for data: a MirrorOnly mirrored zone while more than 20 GiB worth of zones are free,
    // else a pool zone, a reused record or a new zone. The path's status.
    StatusCode AllocateZone(unsigned long& zone, IOTracker& tracker);
    StatusCode AllocateMirrorZone(unsigned long& zone, IOTracker& tracker);
    StatusCode AllocateMetadataZone(unsigned long& zone, IOTracker& tracker);
    StatusCode CreateZone(unsigned long& zone, IOTracker& tracker, bool mirrorOnly, bool metadata);
    // One pool zone, in transactions of its own.
    StatusCode CreateZoneBackground();
    // Frees the zone's regions that zone 1 does not hold and empties its record; InvalidZoneNumber
    // for zones 0 and 1 and for a zone not in use.
    StatusCode DeallocateZone(unsigned long zone, IOTracker& tracker) override;
    // A new zone's initialisation: writes nothing; UnsupportedZoneType for the VStripe kinds.
    StatusCode ZeroInit(unsigned long& zone, IOTracker& tracker, bool = false, bool = false) override;
    // The 20 GiB worth of zones above which data zones are made mirrored.
    static unsigned long MirrorLimit();

    // The flag setters: the bit set or cleared and the record rewritten under the table lock
    // extended to the transaction; a failed rewrite is undone as far as it can be.
    void SetMirrorOnly(unsigned long& zone, IOTracker& tracker, bool value);
    void SetMetadata(unsigned long& zone, IOTracker& tracker, bool value);
    // Whether the disk holds a copy of the zone table or a region of a valid zone but zone 1. No
    // lock of its own: callers hold the table lock as their work needs.
    bool CheckDiskInUse(unsigned short disk) const;
    // The first valid zone but zone 1 with a region on disk and none on excluded: Success with it,
    // else InvalidZoneNumber. No lock of its own.
    StatusCode SelectZoneUsingDiskWithExclusion(unsigned short& disk, unsigned short& excluded,
                                                unsigned long& zone) const;
    // Flushes the drive write cache of each disk the zone lies on, once per disk in ascending
    // order: the lookup's status, the first failing flush's, or Success.
    StatusCode FlushZone(unsigned long zone, IOTracker& tracker) const override;
    // Records the owner in the recovery block of each of the zone's regions (region 0 skipped), in
    // the caller's transaction. Success at once when the pack keeps no recovery blocks; an absent
    // disk is no failure; otherwise the last failure, the other slots still written.
    StatusCode SetZoneOwnership(unsigned long zone, RecoveryBlock::_ZISRecovery::_ZoneOwnership& owner,
                                IOTracker& tracker);

    // ---- Region loss ----

    // Sets the region of copy dataCopy at zoneOffset to 0 unless that loses data: Success, or
    // ReadOnlyMode, the lookup's status, InternalError (copy above 2, already unusable, the line
    // already degraded, every disk would be critical), the rewrite's status.
    StatusCode MarkRegionUnusable(unsigned long zone, unsigned long zoneOffset, unsigned int dataCopy,
                                  IOTracker& tracker) override;
    // Whether copy dataCopy at zoneOffset lies on a disk the pack still addresses (false when the
    // zone or the copy cannot be looked up).
    bool CopyOnAddressedDisk(unsigned long zone, unsigned long zoneOffset, unsigned int dataCopy,
                             IOTracker& tracker) const;
    // Deletes every missing disk no zone uses.
    void DeleteUnusedDisks();
    // Gives back zone 1's regions no other zone uses and clears its slots.
    StatusCode EmptyZoneOne(IOTracker& tracker);
    // Gives back the zone's regions no other zone of its region count uses; the record stays.
    StatusCode FreeUniqueRegions(unsigned long& zone, IOTracker& tracker);
    // Gives back the zone's regions otherZone does not use; both records stay.
    StatusCode FreeNonMatchingRegions(unsigned long& zone, unsigned long& otherZone, IOTracker& tracker);

    // ---- Zone counts and disk criticality (zoneCounts()) ----

    ZoneCounts& zoneCounts() { return *mZoneCounts; }
    // The table's CheckZoneValid under a shared hold of the table lock for the tracker.
    StatusCode CheckZoneValid(unsigned long& zone, IOTracker& tracker);
    // zoneCounts().IsCriticalDisk, for the disk pack and the system's policies.
    bool IsCriticalDisk(unsigned short logicalDisk, bool verbose, IOTracker& tracker);

    // ---- Checks, dumps and the rest ----

    // The verify of the zones' redundancy, the zone-table copies' checks and the dump.
    ZoneChecks& zoneChecks() { return *mZoneChecks; }
    // The manager's own internal check (beside the common one, which it keeps) and its external
    // check (the same, quick): zoneChecks()'s.
    using ManagerBase::internalConsistencyCheck;
    StatusCode internalConsistencyCheck(std::ostream& out, bool verbose);
    StatusCode externalConsistencyCheck(std::ostream& out) override;
    // The zone table's injection points ("zt"), for the error-injection command.
    StatusCode enableZoneTableAPIInjectionPoint(char* request, int argc, char** argv, std::ostream& out);
    // zoneChecks()'s, for the debug console, the CAT's commands and the state command's dump.
    StatusCode VerifyRedundancy(IOTracker& transaction);
    StatusCode LockAndVerifyRedundancy(unsigned long zone, unsigned long start, unsigned long end,
                                       CacheTrackerObject** locks, IOTracker& tracker);
    void Dump(std::ostream& out, bool all);
    // The timing histograms (clear: reset them, printing nothing).
    void PerfInfo(std::ostream& out, bool brief, bool clear);

    // Whether the use of unprotected (self-mirrored) space is enabled: with a pack loaded, what the
    // zone table's header records (so it survives restarts). Enabling it with a pack loaded records
    // it in every copy's header; without one the mode is kept in memory only.
    bool GetProtectionMode() const;
    void SetProtectionMode(bool enabled);

    // The zone's MirrorOnly and Metadata flags under the shared table lock; false for a zone that
    // cannot be read.
    bool IsMirrorOnly(unsigned long& zone, IOTracker& tracker);
    bool IsMetadata(unsigned long& zone, IOTracker& tracker);

    // Reads every region of the zone in 32 KiB pieces, at most 10 per shared hold with the entry read
    // again each time, so that bad sectors reach the error policy; errors counts failed regions
    // (set to 0 unless the zone is not in use). Before each batch of a user-data zone it waits until
    // the host has sent nothing for 5 seconds. job, when given, lets the scheduler run others.
    void ScrubZone(unsigned long& zone, JobControlBlock* job, unsigned long& errors);

    // Prints on the console trace what the region of the logical disk holds at the offset (in
    // sectors): a zone-table copy, which copy of which zone at which zone offset, or the region's
    // recovery block past its data. No lock: it may print an entry being changed.
    void DecodeRegion(unsigned short ld, unsigned long region, unsigned long regionOffset) const;

    // A disk error in a region of the zone layer: a zone-table copy there is re-placed; otherwise
    // the first (zone, offset, copy) the region holds is handed to the layout manager for repair,
    // or the region is traced as used by no zone. Reports nothing.
    void outOfBandError(unsigned short ld, unsigned long region, ErrorPolicy::errorType type,
                        StatusCode status);

    // ---- Data path ----
    //
    // Zone byte ranges read and written by pieces that never cross the zone's region boundary (R, or
    // dw x R for the line kinds), each piece a view of the caller's window. A read takes the data
    // copy (or data columns, a lost column rebuilt within the read) and falls back on the
    // redundancy; a write writes every copy, or parity first and then the data, and answers
    // WriteError only when a piece lost more copies than its kind tolerates (1; 2 for Mirrored3 and
    // the DRStripe kinds). A copy that fails (but not for a missing disk) is handed to the layout
    // manager for repair. Any task may call them: ReadData and WriteData hold "eZoneTableLock"
    // shared for the call, the NoLock forms expect the caller to hold it. The striped kinds hold a
    // piece's stripe lock (exclusive RMDT ranges for the transaction, waited for without a time-out)
    // around its I/O: VStripe every column of the piece's row, HStripe and DRStripe the P blocks of
    // the lines it touches; the mirrored kinds and None lock nothing (stripeLocks()).

    // The stripe locks and the striped kinds' block rebuilders.
    ZoneStripeLocks& stripeLocks() { return *mStripeLocks; }
    ZoneStripeLocks const& stripeLocks() const { return *mStripeLocks; }

    // Reads [zoneOffset, zoneOffset + data length) of the zone into data: Success (also when a
    // piece came from the redundancy), the lookup's status, ZoneOverflow or BadMetadata before any
    // I/O, a stripe lock's status, or the reconstructing read's status for a piece lost twice.
    StatusCode ReadData(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                        IOTracker& tracker) override;
    // The same under the caller's table lock; a non-null list holds the pieces' stripe handles
    // (LockStripes), which the caller releases.
    StatusCode ReadDataNoLock(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                              IOTracker& tracker, CacheTrackerObject*** list) override;
    // ReadData that, for copy 1 of a zone mirrored across disks (Mirrored, Mirrored3), takes each
    // piece from the redundancy first and falls back on the data copy: readers of a stream can keep
    // both disks busy. Copy 0 and the other kinds read as ReadData does.
    StatusCode ReadDataFromCopy(unsigned long zone, unsigned long zoneOffset, DataWindow& data, unsigned copy,
                                IOTracker& tracker);
    // One piece from its data copy or data columns (lost columns rebuilt from the others and P).
    StatusCode ReadOriginalData(unsigned long& zone, unsigned long& zoneOffset, DataWindow& data,
                                CacheTrackerObject** stripe, IOTracker& tracker) const override;
    // One piece from the redundancy: the other mirror copy (Mirrored3: the second, then the third),
    // the same region again for None, or every data column rebuilt from the others and P.
    StatusCode ReadReconstructedData(unsigned long& zone, unsigned long& zoneOffset, DataWindow& data,
                                     CacheTrackerObject** stripe, IOTracker& tracker) const override;
    // The zone bytes [start, end) of a line zone into buffer (whose first byte is zone offset
    // bufferBase), chunk by chunk, a lost chunk rebuilt.
    StatusCode ReadPartialLine(DataWindow& buffer, unsigned long bufferBase, unsigned long start,
                               unsigned long end, ZoneTable::ZoneTableEntry& entry, unsigned int width,
                               unsigned long regionBoundary, IOTracker& tracker) const;
    StatusCode ReadPartialLineDR(DataWindow& buffer, unsigned long bufferBase, unsigned long start,
                                 unsigned long end, ZoneTable::ZoneTableEntry& entry, unsigned int width,
                                 unsigned long regionBoundary, IOTracker& tracker) const;

    // Writes data at zoneOffset of the zone: Success (also with failed copies within the
    // tolerance), WriteError, ReadOnlyMode, the lookup's status, ZoneOverflow or BadMetadata before
    // any I/O, a stripe lock's status, or the scratch-zone mirror's status. Nothing is rolled back.
    StatusCode WriteData(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                         IOTracker& tracker) override;
    // The same under the caller's table lock; a non-null lockedStripes holds the pieces' handles.
    StatusCode WriteDataNoLock(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                               IOTracker& tracker, CacheTrackerObject*** lockedStripes) override;
    // Writes one piece under its stripe handle; records into outcome the copies not written, the
    // stripe columns that could not be made present and a piece abandoned before anything was
    // written, and makes the repair requests. columns: the piece's column scratch.
    void WriteRegionData(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                         CacheTrackerObject** stripe, std::vector<DataWindow>& columns, IOTracker& tracker,
                         zonepath::WriteOutcome& outcome) const;

    // ---- Self tests (the console's task) ----

    ZoneSelfTests& selfTests() { return *mSelfTests; }

    // ---- The zone table for the other layers ----

    // "eZoneTableLock", for callers that hold it around steps of their own (the relayout, the
    // section copy, the patches) and for the deadlock watchdog, which takes it once a minute.
    ExtendingLockObject& TableLock() const { return mZoneTable.eZoneTableLock; }
    // The table's counters, copies' places and records as reads; a read without the lock may see
    // a count or a record being changed.
    ZoneTable const& Table() const { return mZoneTable; }
    // The zone's record when it is valid and in use, under a plain shared hold of its own: Success,
    // or InvalidZoneNumber.
    StatusCode LookupValidZone(unsigned long zone, ZoneTable::ZoneTableEntry& entry) const;
    // The record of a zone in use; the caller holds the table lock (shared or exclusive).
    StatusCode LookupZoneHeld(unsigned long& zone, ZoneTable::ZoneTableEntry& entry) const;
    // The record, in use or not; the caller holds the table lock.
    StatusCode RawLookupZoneHeld(unsigned long zone, ZoneTable::ZoneTableEntry& entry) const;
    // Stores the record and writes it through to every copy; the caller holds the table lock
    // exclusively, extended to tracker.
    StatusCode UpdateZoneHeld(unsigned long& zone, ZoneTable::ZoneTableEntry& entry, IOTracker& tracker);
    // Stores the record in memory only (the relayout's swap, which its transaction then writes);
    // the caller holds the table lock exclusively.
    StatusCode UpdateZoneInMemoryHeld(unsigned long& zone, ZoneTable::ZoneTableEntry& entry);
    // Stores a record made by the caller as a new zone (its ZoneNumber set); the caller holds the
    // table lock exclusively, extended to tracker.
    StatusCode InsertZoneHeld(ZoneTable::ZoneTableEntry& entry, IOTracker& tracker);
    // The write path's timestamp of the zone's last write.
    void StoreLastWrittenTimestamp(unsigned long zone, uint32_t seconds);
    // The table copies' protection pass (ZoneTable::ZoneTableProtected); null: its own
    // transactions and locks.
    StatusCode ProtectZoneTable(IOTracker* tracker);

  private:
    ZoneManager();

    uint8_t mStripingThreshold = 50;
    PerfAccumulator mAllocationTimings;
    PerfAccumulator mDeallocationTimings;
    PerfAccumulator mReadUserDataTimings;
    PerfAccumulator mWriteUserDataTimings;
    PerfAccumulator mReadMetadataTimings;
    PerfAccumulator mWriteMetadataTimings;
    PerfAccumulator mIsCriticalDiskTimings;

    ZoneTable mZoneTable;

    // Life steps.
    StatusCode createZoneZero();
    StatusCode createZoneOne();
    StatusCode emptyZoneOneAtLoad();
    StatusCode writeFirstSectorZero(IOTracker& tracker);
    void refillPool();
    // The journal's hook: the table takes back what a refused commit changed.
    static void commitEnded(IOTracker& iot, bool refused);

    // Allocation steps.
    StatusCode createFlaggedZone(unsigned long& zone, IOTracker& tracker, bool metadata);
    StatusCode releaseMirrorOnlyPool(unsigned long physicalFree, IOTracker& tracker);
    StatusCode takePoolZone(unsigned long& zone, IOTracker& tracker);
    StatusCode reuseRecord(unsigned long& zone, IOTracker& tracker);
    StatusCode finishCreation(unsigned long zone, bool pool, IOTracker& tracker);
    void setFlag(unsigned long& zone, IOTracker& tracker, uint32_t bit, bool value, char const* failure);
    void requestRefillIfLow();
    StatusCode allocateDataZone(unsigned long& zone, IOTracker& tracker);
    void askRelayoutOnceStriping(IOTracker& tracker);

    // The read of ReadDataNoLock; with redundancyFirst a zone mirrored across disks is read from
    // its redundancy first.
    StatusCode readPieces(unsigned long zone, unsigned long zoneOffset, DataWindow& data, IOTracker& tracker,
                          CacheTrackerObject*** list, bool redundancyFirst);

    // Region loss steps.
    StatusCode markRegion(unsigned long zone, unsigned long zoneOffset, unsigned int dataCopy,
                          IOTracker& tracker);
    StatusCode freeRegion(unsigned short disk, unsigned long region, IOTracker& tracker);
    bool regionUsedElsewhere(unsigned long zone, unsigned short disk, unsigned long region,
                             unsigned long count);
    void clearSlots(ZoneTable::ZoneTableEntry& entry);

    // Region search steps: the first copy a region holds, zone 1 passed over, each entry read
    // under a brief plain shared hold (yielding before each zone with yield).
    struct RegionUser {
        unsigned long zone = 0;
        unsigned long offset = 0;
        unsigned copy = 0;
    };
    bool isCopyRegion(unsigned copy, unsigned short disk, unsigned long region) const;
    bool findRegionUser(unsigned short disk, unsigned long region, bool yield, RegionUser& user) const;

    bool flag(unsigned long& zone, IOTracker& tracker, uint32_t bit);

    static uint32_t ZoneLowThreshold;

    std::unique_ptr<ZoneStripeLocks> const mStripeLocks;
    std::unique_ptr<ZoneCounts> const mZoneCounts;
    std::unique_ptr<ZoneChecks> const mZoneChecks;
    std::unique_ptr<ZoneSelfTests> const mSelfTests;

    MSG_Q_ID mqZM = nullptr;
    int mZoneInitTask = 0;
    JobControlBlock* mZoneInitJob = nullptr;
    std::atomic<bool> mBackgroundInitRunning{false};
    std::atomic<bool> mProtectionMode{false};
    std::atomic<bool> mPackLoaded{false};
    std::atomic<bool> mStripingSeen{false};  // the last allocation found striped zones allowed
};

// The zone manager's diagnostics ("These are the diags for the ZoneManager", then its dump) and
// the records of its allocations and releases in flight, shown under them.
extern DiagnosticHandler ZoneManagerDiagnosticsHandler;
void ZoneManagerDiags(std::ostream& out);
class ZMAllocateContext : public DiagnosticContext {
  public:
    ZMAllocateContext() : DiagnosticContext(ZoneManagerDiagnosticsHandler) {}
    void DisplayContext(std::ostream& out) override;
};
class ZMDeallocateContext : public DiagnosticContext {
  public:
    explicit ZMDeallocateContext(uint32_t zone)
        : DiagnosticContext(ZoneManagerDiagnosticsHandler), mZone(zone) {}
    void DisplayContext(std::ostream& out) override;

  private:
    uint32_t mZone;
};

// "tZoneInit"'s entry.
void* ZoneManagerThread(void*);
// Redundancy choice never chooses a dual-redundant kind.
bool DualRedundancyEnabled();

// Dump(out, true).
std::ostream& operator<<(std::ostream& out, ZoneManager& manager);
