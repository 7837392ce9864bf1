// The zone manager: the pack's zones, their redundancy and the zone table. This is its least form,
// for the debug console, the deadlock watchdog, the error policy, the system policy, the disk
// pack (which disks are critical, as a test declares them) and the disk utilisation daemon (the
// zone counts, as SetZoneCounts declares them): its pack load loads the zone table (its three
// on-disk copies) and creates no zones yet; its dump and checks answer as for an unloaded pack,
// and the newest errors handed to it are only kept, in order (also printed on the console trace).
// The zone subsystem completes it. One instance (GetInstance); any task may call it.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "ErrorMan.h"
#include "util/CallRecord.h"
#include "util/ExtendingLockObject.h"
#include "util/ManagerBase.h"
#include "zone/ZoneTable.h"

class CacheTrackerObject;
class DataWindow;
class IOTracker;

class ZoneManager : public ManagerBase {
  public:
    static ZoneManager* GetInstance();

    ZoneManager(ZoneManager const&) = delete;
    ZoneManager& operator=(ZoneManager const&) = delete;

    StatusCode Initialize() override;
    // Loads the zone table under its lock held exclusively: its status.
    StatusCode LoadDiskPack() override;
    // The same with the table read-only: nothing is created, checked or repaired.
    StatusCode LoadDiskPackReadOnly();
    // Empties the table, clears the read-only flag and unsets the zone size. Success.
    StatusCode UnloadDiskPack() override;
    bool PackLoaded() const { return mPackLoaded.load(); }

    // The zone manager's own internal check (beside the common one, which it keeps) and its
    // external check: nothing to find without a pack, Success.
    using ManagerBase::internalConsistencyCheck;
    StatusCode internalConsistencyCheck(std::ostream& out, bool verbose);
    StatusCode externalConsistencyCheck(std::ostream& out) override;

    // Verifies the redundancy of every valid zone but zone 1, with progress and totals on the
    // console trace; the status of the last zone that failed, or Success. Without a pack there are
    // no zones: the totals are 0.
    StatusCode VerifyRedundancy(IOTracker& transaction);

    // Whether losing the logical disk would lose data (it holds the only remaining copy of the zone
    // information, a self-mirrored zone or a zone without another complete copy). This form has no
    // zones: it answers from the mask SetCriticalDisks set (none at first).
    bool IsCriticalDisk(unsigned short logicalDisk, bool verbose, IOTracker& transaction);
    // The logical disks (bit n: LD n) IsCriticalDisk calls critical from now on.
    void SetCriticalDisks(uint32_t disks) { mCriticalDisks = disks; }

    // The manager's state; nothing while no pack is loaded.
    void Dump(std::ostream& out, bool verbose) const;

    // The counts behind the capacity figures. This form has no zones: each query answers the
    // figure and the status SetZoneCounts declared last (all 0, no degraded or self-mirrored
    // zone and Success at first). A failed query leaves its output untouched.
    struct ZoneCounts {
        unsigned long potential = 0;                    // zones the pack can hold in all
        unsigned long allocated = 0;                    // zones allocated
        unsigned long free = 0;                         // physically free plus pre-initialised zones
        unsigned long physicalFree = 0;                 // zones the disks' free regions could still hold
        unsigned long selfMirroredTotal = 0;            // zones the free space would hold self-mirrored
        bool degraded = false;                          // some valid zone is degraded
        bool selfMirrored = false;                      // some valid zone is self-mirrored
        StatusCode countsStatus = StatusCode::Success;  // GetZoneCounts
        StatusCode freeStatus = StatusCode::Success;    // GetFreeZoneCount
        StatusCode physicalFreeStatus = StatusCode::Success;  // GetPhysicalFreeZoneCount
        StatusCode selfMirroredStatus = StatusCode::Success;  // GetSelfMirroredZoneTotal
    };
    void SetZoneCounts(ZoneCounts const& counts);
    // The pack's potential zone count and the zones allocated.
    StatusCode GetZoneCounts(unsigned long& potential, unsigned long& allocated);
    // The physically free plus the pre-initialised zones.
    StatusCode GetFreeZoneCount(unsigned long& count, IOTracker& transaction);
    // How many more zones the free regions of the available disks could hold.
    StatusCode GetPhysicalFreeZoneCount(unsigned long& count, IOTracker& transaction);
    // How many zones the disks' free space would hold as self-mirrored zones.
    StatusCode GetSelfMirroredZoneTotal(unsigned long& count);
    // Whether some valid zone is degraded; self-mirrored.
    bool DegradedZones(IOTracker& transaction);
    bool SelfMirroredZones();

    // Counts the degraded and the self-mirrored zones: none without a pack, Success.
    StatusCode GetDegradedSelfMirroredCount(unsigned long& degraded, unsigned long& selfMirrored,
                                            IOTracker& transaction);
    // Whether any zone uses a VStripe layout: none without a pack.
    bool VStripeZones() { return false; }
    // Whether the use of unprotected (self-mirrored) space is enabled. Enabling it with a pack
    // loaded records it in every copy's header; without one the mode is kept in memory only.
    bool GetProtectionMode() const { return mProtectionMode.load(std::memory_order_relaxed); }
    void SetProtectionMode(bool enabled);

    // Prints on the console trace what the region of the logical disk holds at the offset (in
    // sectors): without zones in this form, that no zone uses it. No lock.
    void DecodeRegion(unsigned short ld, unsigned long region, unsigned long regionOffset) const;

    // An error in user data or zone metadata held by the region; this form only records it.
    void outOfBandError(unsigned short ld, unsigned long region, ErrorPolicy::errorType type,
                        StatusCode status);
    // The errors received, oldest first: "outOfBandError LD REGION TYPE STATUS" (numbers in
    // decimal, the status by name).
    std::vector<std::string> Calls() const;
    void ClearCalls();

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
    // the lines it touches; the mirrored kinds and None lock nothing.

    // Locks the stripe of one piece (inside one region boundary) and hands its handle back in
    // stripe: w views (VStripe), or the P view in element 0 (line kinds). The mirrored kinds and
    // None: Success, stripe untouched. A failure leaves nothing of the piece locked, stripe null.
    StatusCode LockStripe(unsigned long zone, unsigned long zoneOffset, unsigned long length,
                          CacheTrackerObject**& stripe, IOTracker& tracker);
    // Releases a handle LockStripe gave and frees it.
    StatusCode UnlockStripe(unsigned long zone, CacheTrackerObject** stripe, IOTracker& tracker);
    // Every piece of [zoneOffset, zoneOffset + data length), in piece order into stripes[]: sized
    // by the caller, one slot per piece. A failure leaves the earlier pieces locked; ZoneOverflow,
    // nothing locked, past the zone's end.
    StatusCode LockStripes(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                           CacheTrackerObject*** stripes, IOTracker& tracker);
    StatusCode UnlockStripes(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                             CacheTrackerObject*** stripes, IOTracker& tracker);
    // into = the XOR of the handle's other members, each made present in the RMDT first.
    StatusCode RecoverVStripeBlock(CacheTrackerObject** stripe, unsigned int index, DataWindow& into,
                                   unsigned int width, IOTracker& tracker) const;
    // into = the XOR of the other data columns and P of the lines from zoneOffset's on, read from
    // the regions at zoneOffset's place in its line (Q is never read). ZM_UnusableRegion or a
    // read's status for a lost member.
    StatusCode RecoverHStripeBlock(DataWindow& into, unsigned int width, ZoneTable::ZoneTableEntry& entry,
                                   unsigned long zoneOffset, IOTracker& tracker) const;
    StatusCode RecoverDRStripeBlock(DataWindow& into, unsigned int width, ZoneTable::ZoneTableEntry& entry,
                                    unsigned long zoneOffset, IOTracker& tracker) const;

    // Reads [zoneOffset, zoneOffset + data length) of the zone into data: Success (also when a
    // piece came from the redundancy), the lookup's status, ZoneOverflow or BadMetadata before any
    // I/O, a stripe lock's status, or the reconstructing read's status for a piece lost twice.
    StatusCode ReadData(unsigned long zone, unsigned long zoneOffset, DataWindow& data, IOTracker& tracker);
    // The same under the caller's table lock; a non-null list holds the pieces' stripe handles
    // (LockStripes), which the caller releases.
    StatusCode ReadDataNoLock(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                              IOTracker& tracker, CacheTrackerObject*** list);
    // One piece from its data copy or data columns (lost columns rebuilt from the others and P).
    StatusCode ReadOriginalData(unsigned long& zone, unsigned long& zoneOffset, DataWindow& data,
                                CacheTrackerObject** stripe, IOTracker& tracker) const;
    // One piece from the redundancy: the other mirror copy (Mirrored3: the second, then the third),
    // the same region again for None, or every data column rebuilt from the others and P.
    StatusCode ReadReconstructedData(unsigned long& zone, unsigned long& zoneOffset, DataWindow& data,
                                     CacheTrackerObject** stripe, IOTracker& tracker) const;
    // The zone bytes [start, end) of a line zone into buffer (whose first byte is zone offset
    // bufferBase), chunk by chunk, a lost chunk rebuilt.
    StatusCode ReadPartialLine(DataWindow& buffer, unsigned long bufferBase, unsigned long start, unsigned long end,
                               ZoneTable::ZoneTableEntry& entry, unsigned int width, unsigned long regionBoundary,
                               IOTracker& tracker) const;
    StatusCode ReadPartialLineDR(DataWindow& buffer, unsigned long bufferBase, unsigned long start,
                                 unsigned long end, ZoneTable::ZoneTableEntry& entry, unsigned int width,
                                 unsigned long regionBoundary, IOTracker& tracker) const;

    // Writes data at zoneOffset of the zone: Success (also with failed copies within the
    // tolerance), WriteError, ReadOnlyMode, the lookup's status, ZoneOverflow or BadMetadata before
    // any I/O, a stripe lock's status, or the scratch-zone mirror's status. Nothing is rolled back.
    StatusCode WriteData(unsigned long zone, unsigned long zoneOffset, DataWindow& data, IOTracker& tracker);
    // The same under the caller's table lock; a non-null lockedStripes holds the pieces' handles.
    StatusCode WriteDataNoLock(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                               IOTracker& tracker, CacheTrackerObject*** lockedStripes);
    // Writes one piece under its stripe handle; its outcome is what it adds to failures (1 per copy
    // not written, 2 for a failed parity computation or rebuild, 100 for a piece abandoned before
    // anything was written) and the repair requests it makes. columns: the piece's column scratch.
    void WriteRegionData(unsigned long zone, unsigned long zoneOffset, DataWindow& data, CacheTrackerObject** stripe,
                         std::vector<DataWindow>& columns, IOTracker& tracker, unsigned int& failures) const;

    // The zone table; the deadlock watchdog takes its lock once a minute.
    ZoneTable mZoneTable;

  private:
    ZoneManager();

    CallRecord mCalls{"ZoneManager"};
    std::atomic<uint32_t> mCriticalDisks{0};
    std::atomic<bool> mProtectionMode{false};
    std::atomic<bool> mPackLoaded{false};
    mutable std::mutex mCountsLock;  // guards mCounts
    ZoneCounts mCounts;
};

// Dump(out, true).
std::ostream& operator<<(std::ostream& out, ZoneManager& manager);
