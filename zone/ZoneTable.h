// The zone table's record of one zone and its layout geometry: which region slot of the record holds
// the data, the first redundancy (mirror copy or P) and the second redundancy (third copy or Q) of
// every zone byte offset, how far a walk over the zone may step, and whether the zone is degraded
// or uses a disk. The geometry is arithmetic on the record and the pack's region and zone sizes
// (SystemDrivePackInfo, which must be set); it takes no lock. A record belongs to whoever holds
// it: the in-memory table guards its records with "eZoneTableLock", which callers hold around
// these operations.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include <deque>
#include <list>
#include <utility>
#include <vector>

#include "util/ByteOrder.h"
#include "util/ErrorInjection/ErrorInjection.h"
#include "util/ExtendingLockObject.h"
#include "util/LockObject.h"
#include "util/PlainMutex.h"
#include "util/StatusCode.h"

class IOTracker;
class ZoneTableStore;

namespace zis {
struct Fields;
}

// The zone table: the pack's zone records in memory, in zone-number order, with their counters,
// the three on-disk copies (primary, secondary, tertiary: one region each, zone/ZoneInfoStructure.h)
// and the MirrorOnly pool list. The zone manager embeds it, loads it at pack load and empties it at
// unload. Lookups answer copies of records; an update stores the record and writes it through into
// every copy with a new header generation; a copy that goes bad is re-placed on another disk.
//
// Concurrency: callers hold "eZoneTableLock": shared around lookups and the zone data paths,
// exclusively and extended to their transaction around insertions, updates, repairs and protection
// moves, exclusively (not extended) around the load and unload. Besides that, every store into a
// record and every copy out of one is made whole under mEntryGuard, a short lock of the table's own
// that is never held across I/O: writers store timestamps, and region-loss handling rewrites
// records, under shared holds. The table itself takes "eZoneTableLock" only in ZoneTableProtected
// (without a tracker) and SetProtectionMode.
class ZoneTable {
  public:
    struct ZoneTableEntry;
    struct ZoneInfoStructureHeader;

    // The rank of each RedundancyType: the higher rank is the better layout.
    static uint8_t const RedundancyOrder[18];

    // API injection points ("zt").
    enum : unsigned long {
        kWriteFail0 = 0,
        kWriteFail1 = 1,
        kBad0 = 2,
        kBad1 = 3,
        kWriteRangeFail0 = 4,
        kWriteRangeFail1 = 5,
        kWriteFail2 = 6,
    };

    static constexpr unsigned long kReserveRegions = 24;  // a copy on a disk with fewer is moved
    static constexpr unsigned short kTargetFree = 25;     // what a disk needs to take a moved copy
    static constexpr uint32_t kWindowBytes = 32768;       // whole-table writes

    // The table over the pack's store, or over another (the tests' in-memory disks).
    ZoneTable();
    explicit ZoneTable(ZoneTableStore& store);
    ZoneTable(ZoneTable const&) = delete;
    ZoneTable& operator=(ZoneTable const&) = delete;
    ~ZoneTable();

    // ---- Load, unload, repair ----

    // Finds the copies through the saved slots, reads the newest, checks all three against it and
    // repairs those that differ; creates three copies on a pack that has none.
    StatusCode LoadZoneTable(IOTracker& iot);
    // Empties the records and the pool list; the tertiary location and the generation stay.
    StatusCode UnloadZoneTable();
    // Re-places every copy whose flag is false (up to three passes); flags come back true for the
    // copies rewritten. InitFailed when one is still bad after the third pass.
    StatusCode RepairZoneTable(bool& primaryOk, bool& secondaryOk, bool& tertiaryOk, IOTracker& iot);

    // ---- Records ----

    StatusCode AddEntry(ZoneTableEntry& entry);
    // Stores a new zone's record (reusing a free number where it can) and sets its ZoneNumber;
    // OutOfSpace, nothing stored, when the number would not fit the copies' regions.
    StatusCode InsertEntry(ZoneTableEntry& entry, IOTracker& iot);
    // Stores the record and writes it into every copy, then the headers. A copy whose block could
    // not be looked up or written gets no header and is marked stale (the protection pass re-places
    // it); Success when another copy took the update.
    StatusCode UpdateZoneTableEntry(unsigned long& zone, ZoneTableEntry& entry, IOTracker& iot);
    StatusCode UpdateZoneTableEntryInMemory(unsigned long& zone, ZoneTableEntry& entry);
    StatusCode LookupZone(unsigned long& zone, ZoneTableEntry& entry) const;
    StatusCode CheckZoneValid(unsigned long& zone) const;
    StatusCode RawLookupZone(unsigned long zone, ZoneTableEntry& entry) const;
    bool ZoneOneHasRegions() const;
    // The write path's timestamp of the zone's last write; nothing for a zone that does not exist.
    void StoreLastWrittenTimestamp(unsigned long zone, uint32_t seconds);
    void Dump(std::ostream& out, bool entries) const;

    // ---- The on-disk copies ----

    static bool ValidateZIS(ZoneInfoStructureHeader* header);
    StatusCode WriteZIS(bool unused, IOTracker& iot);
    StatusCode ReadZISGeneration(unsigned short disk, unsigned long region, unsigned long offset,
                                 unsigned long& generation, IOTracker& iot);
    StatusCode ReadZISAndTable(unsigned short disk, unsigned long region, unsigned long offset,
                               IOTracker& iot);
    StatusCode WriteZoneTable(unsigned int dataCopy, IOTracker& iot);
    StatusCode FindZIS();
    // Compares copy 0, 1 or 2 with memory and checks that the regions it names are allocated.
    StatusCode ConsistencyCheck(unsigned int copy, std::ostream& os, bool quick);

    // ---- Placement ----

    // The available disk with the most free regions, when it has minFree; else OutOfSpace.
    StatusCode SelectDisk(unsigned short& disk, unsigned short minFree, IOTracker& iot);
    // The same among disks other than the other two copies'; with fallback, one of those.
    StatusCode SelectDiskWithPreference(unsigned short& disk, unsigned short& firstOther,
                                        unsigned short& secondOther, bool fallback, unsigned short minFree,
                                        IOTracker& iot);
    // Re-creates copies on missing disks and stale ones, separates copies that share a disk and
    // moves copies off disks below the free-region reserve. Null: own transactions and locks.
    StatusCode ZoneTableProtected(IOTracker* iot);
    // Records in every header that self-mirrored zones may be used; only true is allowed.
    void SetProtectionMode(bool on);

    // ---- A refused commit ----

    // The journal refused (refused) or took the commit of iot: when iot changed the table, its
    // records, counters, pool list, copies' places, staleness and generation go back to what they
    // were before its first change (as the disks have them) or, taken, are kept. The caller holds
    // the table lock extended to iot, or iot changed nothing here.
    void CommitEnded(IOTracker& iot, bool refused);

    // ---- State ----

    void SetReadOnly(bool readOnly) { mReadOnly = readOnly; }
    bool IsReadOnly() const { return mReadOnly; }
    uint32_t EntriesCreated() const { return mEntriesCreated; }
    uint32_t EntriesInUse() const { return mEntriesInUse; }
    uint32_t EntriesInitialized() const { return mEntriesInitialized; }
    unsigned short CopyDisk(unsigned copy) const { return mZISDisk[copy]; }
    unsigned long CopyRegion(unsigned copy) const { return mZISRegion[copy]; }
    // Whether the copy missed an update since it was placed.
    bool CopyIsStale(unsigned copy) const { return mStale[copy]; }
    uint32_t TableOffset() const { return mTableOffset; }
    uint16_t SelfMirroring() const { return mSelfMirroring; }
    uint32_t Version() const { return mVersion; }
    uint32_t Generation() const { return mGeneration; }
    std::list<uint32_t> const& MirrorOnlyPool() const { return mMirrorOnlyPool; }
    // The list for the zone manager's allocation and release (under the exclusive table lock
    // extended to iot, which changes it).
    std::list<uint32_t>& MirrorOnlyPoolList(IOTracker& iot) {
        beginChange(iot);
        return mMirrorOnlyPool;
    }
    ErrorInjection& errorInjection() { return mErrorInjection; }

    mutable ExtendingLockObject eZoneTableLock{"eZoneTableLock"};
    // Serialises region marks made under shared table holds; always taken after eZoneTableLock.
    LockObject lMarkRegionUnusableLock{"lMarkRegionUnusableLock"};

  private:
    struct Creation;

    void declareInjectionPoints();
    // The pack's region size in bytes (0 when it is not set).
    static uint64_t regionSize();
    // A pack with no table yet: its zones are 24 regions.
    static void setNewPackZoneSize();
    // Records: the counters follow the change of InUse and Preinitialized from `before` to `after`.
    void countChange(ZoneTableEntry const& before, ZoneTableEntry const& after);
    void storeEntry(unsigned long zone, ZoneTableEntry const& entry);
    ZoneTableEntry entryAt(unsigned long zone) const;
    void noteMirrorOnly(ZoneTableEntry const& entry);
    // Before iot's first change of the table (and of each record), what a refusal puts back.
    void beginChange(IOTracker& iot);
    void keepOld(unsigned long zone);

    // Load steps.
    void readLocations(bool (&located)[3], IOTracker& iot);
    // Where the disks name different locations, those the newest valid header among them names.
    void adoptNewestNamed(bool (&located)[3], IOTracker& iot);
    // After a read-write load: every disk's slots name the copies, and every region a zone uses
    // is allocated on its disk (a disk can miss either write before a restart).
    void settleRegionLayer();
    StatusCode readNewest(bool const (&located)[3], bool& read, IOTracker& iot);
    StatusCode checkAndRepair();
    StatusCode createCopies();
    StatusCode readHeader(unsigned short disk, unsigned long region, unsigned long offset,
                          zis::Fields& fields, IOTracker& iot);
    StatusCode readTable(unsigned short disk, unsigned long region, zis::Fields const& fields,
                         bool& converted, IOTracker& iot);
    StatusCode rewriteConverted();

    // Repair steps: one copy placed anew, and the status of that placement.
    StatusCode placeCopy(unsigned copy, bool& ok, bool& tableFailed, IOTracker& iot);

    // Protection steps.
    StatusCode recreateLostCopies(IOTracker* iot);
    StatusCode separateShared(unsigned copy, IOTracker* iot);
    StatusCode keepReserve(unsigned copy, IOTracker* iot);
    // Re-places the copy (its region freed after the journal's spill) in the step's transaction.
    StatusCode moveCopy(unsigned copy, IOTracker& iot, StatusCode& freed);
    // Gives a former copy's region back, its cached sectors dropped first so that none stands for
    // a region no longer allocated. The caller has spilled the journal. FreeRegions' status.
    StatusCode freeOldCopy(unsigned short disk, unsigned long region, IOTracker& iot);

    // Check steps.
    StatusCode checkHeader(uint8_t const (&block)[4096], std::ostream& os);
    // `recovery`: also report what each used region's recovery block says differently.
    StatusCode checkEntry(unsigned long zone, ZoneTableEntry const& disk, bool recovery, std::ostream& os,
                          IOTracker& iot);
    void checkRecoveryBlock(unsigned long zone, unsigned long slot, ZoneTableEntry const& entry,
                            std::ostream& os, IOTracker& iot);

    // FindZIS's report of one sector that starts with the signature.
    StatusCode printFoundZIS(unsigned short disk, unsigned long lba);

    void gatherFreeCounts(std::vector<std::pair<unsigned short, unsigned long>>& list, IOTracker& iot);

    ZoneTableStore* mStore;
    ErrorInjection mErrorInjection;
    bool mReadOnly = false;
    mutable PlainMutex mEntryGuard;  // makes each record store and copy whole (see above)
    std::deque<ZoneTableEntry> mEntries;
    uint32_t mEntriesCreated = 0;
    uint32_t mEntriesInUse = 0;
    uint32_t mEntriesInitialized = 0;
    uint16_t mZISDisk[3] = {};
    uint32_t mZISRegion[3] = {};
    uint32_t mTableOffset = 0;
    uint16_t mSelfMirroring = 0;
    uint32_t mVersion = 0;
    uint32_t mGeneration = 0;
    std::list<uint32_t> mMirrorOnlyPool;
    bool mStale[3] = {};
    bool mLocationsDiffered = false;  // the load found disks naming different locations

    // The table as it was before the uncommitted changes of `transaction` (0: none pending), which
    // holds the table lock extended until it commits: counters, copies and pool as they were, the
    // record count and the records it changed (each once, as it was first).
    struct PendingChange {
        std::atomic<uint32_t> transaction{0};
        uint32_t created = 0;
        uint32_t inUse = 0;
        uint32_t initialized = 0;
        size_t records = 0;
        uint16_t disk[3] = {};
        uint32_t region[3] = {};
        bool stale[3] = {};
        uint32_t version = 0;
        uint32_t generation = 0;
        std::list<uint32_t> mirrorOnlyPool;
        std::vector<std::pair<unsigned long, ZoneTableEntry>> changed;
    };
    PendingChange mPending;
};

// The record of one zone, the same 448 bytes in memory and in every on-disk copy of the zone table,
// all fields little-endian. Slot i is (LogicalDisk[i], Region[i]); only the first GetRegionCount()
// slots belong to the zone, and a slot whose Region is 0 is unusable (it keeps its LogicalDisk).
struct ZoneTable::ZoneTableEntry {
    enum RedundancyType : uint32_t {
        None = 0,
        SelfMirrored = 1,
        Mirrored = 2,
        VStripe3 = 3,
        VStripe4 = 4,
        VStripe5 = 5,
        VStripe7 = 6,
        HStripe3 = 7,
        HStripe4 = 8,
        HStripe5 = 9,
        HStripe7 = 10,
        HStripe9 = 11,
        Mirrored3 = 12,
        DRStripe4 = 13,
        DRStripe5 = 14,
        DRStripe6 = 15,
        DRStripe8 = 16,
        DRStripe10 = 17,
        NotChosen = 18,  // a record whose kind has not been chosen yet
    };

    // StateFlags bits; bits 6 to 31 are zero.
    enum StateBits : uint32_t {
        MirrorOnly = 1u << 0,              // the zone must stay mirrored
        Metadata = 1u << 1,                // the zone holds metadata
        InUse = 1u << 2,                   // the zone is allocated
        Preinitialized = 1u << 3,          // the zone belongs to the pre-initialised pool
        InitializationComplete = 1u << 4,  // its creation has finished
        Initializing = 1u << 5,            // its creation is under way
    };

    static constexpr unsigned kSlots = 72;
    static constexpr unsigned kRegionsPerZone = 24;  // Z / R
    static constexpr unsigned kLogicalDisks = 16;

    // Kind NotChosen, every other byte 0; whoever fills the record sets the zone number, the slots
    // and the MirrorOnly and Metadata bits. Copies are all 448 bytes.
    ZoneTableEntry();

    RedundancyType GetRedundancy() const { return static_cast<RedundancyType>(uint32_t(Redundancy)); }
    bool HasState(uint32_t bits) const { return (uint32_t(StateFlags) & bits) == bits; }

    // True when the two records are equal in all 448 bytes but LastWrittenTimestamp.
    bool Matches(ZoneTableEntry const& other) const;

    // The table's columns for this record's kind. A kind outside 0 to 17 answers 0 after the error
    // trace "Unsupported redundancy type".
    unsigned long GetRegionCount() const;
    unsigned int GetStripeWidth() const;
    unsigned int GetStripeDataWidth() const;
    // The zone bytes that map onto one set of regions (no access may cross it): R, or dw × R for the
    // HStripe and DRStripe kinds.
    unsigned long GetRegionBoundary() const;
    // Two redundant copies, or P and Q (Mirrored3 and the DRStripe kinds).
    bool DualRedundancy() const;

    // Set regionIndex to the slot that holds the data, the first or the second redundancy at the
    // zone offset and answer Success, or ZM_UnusableRegion when that slot's Region is 0 (the index
    // is set all the same), or BadMetadata after an error trace when the kind has no such slot (the
    // index is left as it was).
    StatusCode CalculateDataRegion(unsigned long zoneOffset, unsigned int& regionIndex) const;
    StatusCode CalculatePrimaryRedundancyRegion(unsigned long zoneOffset, unsigned int& regionIndex) const;
    StatusCode CalculateSecondaryRedundancyRegion(unsigned long zoneOffset, unsigned int& regionIndex) const;

    // The step of a slot walk: a walk starts at offset 0 and adds this until it reaches the zone
    // size, visiting every data slot (and with it every redundancy slot) once. R for the kinds that
    // are not striped in chunks and, after an error trace, for a kind outside 0 to 17.
    unsigned long NextRegionDelta(unsigned long zoneOffset) const;

    // Whether a used slot is unusable or lies on a missing member of the pack.
    bool IsDegraded() const;
    // Whether a used slot is unusable.
    bool HasUnusableRegions() const;
    // Whether a slot met on the walk (data, first and, for dual kinds, second redundancy) lies on
    // a missing member; false as soon as a slot calculation does not answer Success.
    bool UsesMissingDisk() const;
    // Whether a slot met on the walk lies on the logical disk, usable or not.
    bool UsesDisk(unsigned short disk) const;
    // Whether the zone uses the disk and losing it may lose data: more than one other disk already
    // lost (unusable slots and missing members) for dual kinds, at least one otherwise. A zone
    // without redundancy, or with both copies on one disk, is for its caller to judge.
    bool DiskIsCritical(unsigned short disk) const;
    // How many members of the stripe line (or set of copies) that holds dataCopy (0 data, 1 first,
    // 2 second redundancy) at the offset are lost, that copy not counted: each unusable member and
    // each member on a missing disk counts 1. 1 for a zone without redundancy; 100 after an error
    // trace for any other dataCopy. Both copies of a SelfMirrored zone are members, as for Mirrored.
    unsigned int IsDegradedRegion(unsigned long zoneOffset, unsigned int dataCopy) const;
    // Whether slot 0 or slot 1 holds anything (a non-zero disk or region).
    bool HasRegions() const;

    // Counts the used slots per logical disk, unusable ones included.
    void GetRegionsPerLogicalDisk(unsigned long (&counts)[16]);
    // Frees the region of every used slot that holds one, one call each in slot order inside the
    // caller's transaction, whatever the earlier results: Success, or the status of the last call
    // that failed. The record is not changed.
    StatusCode FreeAllRegions(IOTracker& tracker);

    // The kind's name, or "*** ERROR - UNKNOWN REDUNDANCYTYPE (" the value ") ***".
    static std::ostream& DecodeRedundancyType(std::ostream& out, RedundancyType const& type);

    LE32 ZoneNumber;  // equal to the record's index in the zone table
    LE32 Redundancy;  // a RedundancyType
    LE16 LogicalDisk[kSlots];
    LE32 Region[kSlots];
    LE32 StateFlags;            // StateBits
    LE32 LastWrittenTimestamp;  // seconds since boot of the last write (in memory only)
};

// ZoneTableEntry layout, bytes (slot n is LogicalDisk[n] with Region[n]):
//   offset  size  field                 meaning
//        0     4  ZoneNumber            the record's index in the zone table
//        4     4  Redundancy            a RedundancyType
//        8   144  LogicalDisk[72]       2 bytes a slot: the slot's logical disk
//      152   288  Region[72]            4 bytes a slot: the slot's region on that disk, 0: none
//      440     4  StateFlags            StateBits; bits 6 to 31 zero
//      444     4  LastWrittenTimestamp  seconds since boot of the last write (in memory only)
static_assert(sizeof(ZoneTable::ZoneTableEntry) == 448);
static_assert(offsetof(ZoneTable::ZoneTableEntry, LogicalDisk) == 8);
static_assert(offsetof(ZoneTable::ZoneTableEntry, Region) == 152);
static_assert(offsetof(ZoneTable::ZoneTableEntry, StateFlags) == 440);
static_assert(offsetof(ZoneTable::ZoneTableEntry, LastWrittenTimestamp) == 444);

// "TableEntry: Zone=", the kind, the state words, the last write time and the used slots, 12 a line.
std::ostream& operator<<(std::ostream& out, ZoneTable::ZoneTableEntry const& entry);
