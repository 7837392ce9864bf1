// The cluster access table (CAT) of the LUNs: every 4 KiB of a LUN's host blocks maps to a 7-byte
// CATEntry kept in 512-byte sectors of CAT zones, mirrored metadata zones taken from the zone
// manager as the LUN's LBA space is reached and zeroed lazily, chunk by chunk, on their first write.
// The table keeps, per LUN, the list of its CAT zones and a bitmap of the zeroed chunks in one
// record, zone-0 directory entry 3 ("CATLooku", version 2), held whole in memory while a pack is
// loaded; only the sectors that change are written back.
//
// Access: GetCATEntry locks the CAT sectors holding a run of entries in the zone metadata cache and
// copies the entries out; Update writes changed images back (creating the zone and zeroing the
// chunk first when needed); Complete does the same and ends the hold. All CAT I/O belongs to the
// caller's metadata transaction.
//
// Concurrency: callers hold the CAT manager's "lCATMLock" across a GetCATEntry ... Complete
// sequence; the record is changed only under it, held exclusively. "rCLTLock" (taken after it and
// after the zone table's and region locks) guards the zone lists, the chunk bitmaps and the record
// buffer against readers; it is held only while they are read or changed in memory, never across
// a cache lookup, a record write or a zone's making. Load, unload and ReleaseAllLUNS run on the
// system manager's pack-load task and take no lock of their own.
//
// Without a loaded table (layers tested alone, or a pack whose load stopped before the CAT)
// EnsureLUNsInit only marks the LUNs as used, which is all that HasLunBeenUsed then answers from.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "cat/catlookuptable/CATEntry.h"
#include "util/LockObject.h"
#include "util/ManagerBase.h"
#include "util/PerfAccumulator.h"
#include "util/ReentrantLockObject.h"
#include "util/ThreadSafety.h"

class IOTracker;
class ZoneMetaDataTracker;
struct Zone0UserInfo;

class CATLookupTable : public ManagerBase {
  public:
    // The LUNs a CAT keeps tables for (its zone-0 header's numLuns).
    static constexpr unsigned long maxLuns = 16;
    static constexpr unsigned long kZone0Entry = 3;
    static constexpr uint32_t kVersion = 2;
    static constexpr uint16_t kCrcLength = 0x15C;
    static constexpr uint32_t kHeaderBytes = 512;
    static constexpr uint32_t kRecoverySectorWritten = 1;  // flags bit 0
    static constexpr uint32_t kSectorBytes = 512;
    static constexpr uint32_t kEntriesPerSector = kSectorBytes / sizeof(CATEntry);
    static constexpr uint32_t kPadBytesPerSector = kSectorBytes % sizeof(CATEntry);
    static constexpr unsigned long kWritePieceBytes = 0x4000;
    // The zone-manager owner kind of CAT zones.
    static constexpr uint32_t kOwnerKind = 2;

    // Chunks per CAT zone and sectors per chunk of the loaded table; read by any task (the range
    // caches keep extended gap ranges on chunk boundaries: 0 sectors while no table is loaded).
    static inline std::atomic<uint32_t> chunksPerZone{0x600};
    static inline std::atomic<uint32_t> numberOfSectorsPerChunk{0};

    CATLookupTable();
    ~CATLookupTable() override;
    CATLookupTable(CATLookupTable const&) = delete;
    CATLookupTable& operator=(CATLookupTable const&) = delete;

    StatusCode Initialize() override;
    // Reads (creating when missing, converting version 1) and checks the record, derives the
    // geometry from the pack, brings the CAT zones' flags and ownership up to date. Success;
    // BadMetadataCRC ("CLT invalid"), CorruptedZone0Entry, or a read's status.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;
    bool IsLoaded() const { return diskPackLoaded; }

    // ---- Entries ----

    // Fills `entries` with n entries from the entry of lba, leaving their CAT sectors locked for the
    // transaction when all came from zeroed chunks (else nothing stays locked). Success;
    // CLT_ZoneIndexOutOfRange (nothing locked) beyond the LUN's last CAT zone; a lookup's failure.
    StatusCode GetCATEntry(CATEntries& entries, unsigned long lun, unsigned long long lba, unsigned long n,
                           IOTracker& tracker);
    // write: creates the zones and zeroes the chunks the entries need, stores every image and writes
    // the sectors through inside the transaction; they stay locked. Without write: Success.
    StatusCode Update(CATEntries& entries, bool write, IOTracker& tracker);
    // Update, then ends the hold whatever it answered: Update's status.
    StatusCode Complete(CATEntries& entries, IOTracker& tracker, bool write);
    // The next run of zeroed chunks at or after run.lba + run.count, in run; false when exhausted.
    bool FindCATEntryRuns(ActiveCATEntries& run, unsigned long long endLba, IOTracker& tracker);
    // Whether the chunks holding firstSector and firstSector + sectorCount - 1 of the CAT zone are
    // both zeroed (only the two ends are tested). The caller holds rCLTLock.
    bool GetCatEntryInitStatus(unsigned long lun, unsigned long firstSector, unsigned long sectorCount,
                               unsigned long catZoneIndex) const REQUIRES(rCLTLock);

    // ---- Zones and chunks ----

    // Allocates CAT zone Z of the LUN and records it: the zone manager's failure, or Success.
    // The caller holds "lCATMLock" exclusively (no other task changes the record meanwhile).
    StatusCode CreateCATZone(unsigned long lun, unsigned long catZoneIndex, IOTracker& tracker)
        EXCLUDES(rCLTLock);
    // Zeroes every unzeroed chunk the sector range touches and writes their bitmap sectors. The
    // caller holds "lCATMLock" exclusively.
    StatusCode CleanCATZone(unsigned long lun, unsigned long catZoneIndex, unsigned long firstSector,
                            unsigned long sectorCount, IOTracker& tracker) EXCLUDES(rCLTLock);
    // Creates every missing CAT zone of LUNs 0 to maxLun (nothing in demo mode): the last
    // creation's status; NoMoreLuns, nothing created, for maxLun 16 or more.
    StatusCode EnsureLUNsInit(unsigned long maxLun);
    // The work of "clearclt" once its arguments are checked: under "lCATMLock", in one
    // transaction, creates the missing CAT zones and zeroes the chunks of the CAT sectors holding
    // count LBAs from lba; writes its steps and the last status to out. 0.
    int ClearRange(unsigned long lun, unsigned long long lba, unsigned long long count, std::ostream& out);

    // ---- The record ----

    // Whether some CAT zone of the LUN exists; false for a LUN not below numLuns.
    bool HasLunBeenUsed(unsigned long lun) const;
    // Releases every CAT zone, each dropped from the zone cache once released, clears the header
    // and erases entry 3 (the next load makes a fresh record at the then size): the first failure,
    // or Success.
    StatusCode ReleaseAllLUNS();
    void SetMaxLbaSupported(unsigned long lun, unsigned long long maxLba);
    StatusCode Validate();
    void Dump(std::ostream& out, bool detail) const;
    // The chunk-zeroing timings; with reset they are cleared and nothing is printed.
    void PerfInfo(std::ostream& out, bool brief, bool reset);
    // Each chunk's zeroing in CleanCATZone, in microseconds.
    PerfAccumulator mChunkZeroingPerf;

    // ---- Consistency check (CATLookupTableChecks.cpp) ----

    // Compares each clean cached range of every CAT zone with the sectors on disk and tests every
    // entry of the disk copy, passing over dirty ranges and ending a zone's walk at the first range
    // another task holds (it never waits); stops past 100 errors. The caller holds "lCATMLock". The
    // first error found; DiskPackNotLoaded, writing nothing, while unloaded.
    StatusCode internalConsistencyCheck(std::ostream& out) override;
    // Walks every zeroed CAT sector of every LUN through the cache, one sector locked at a time,
    // testing each entry against the zone and cluster managers; reports damaged entries, stops past
    // 100 of them and compares the allocated entries with the cluster manager's count. The first
    // error found; DiskPackNotLoaded, writing nothing, while unloaded.
    StatusCode externalConsistencyCheck(std::ostream& out) override;
    // What the check keeps: its first error and counts.
    struct CheckTally;
    // The record's LUN count and a LUN's highest LBA.
    uint32_t GetNumLuns() const;
    uint64_t GetMaxLbaSupported(unsigned long lun) const;

    // Geometry of the loaded table.
    uint32_t GetMaxCATZonesPerLun() const { return maxCATZonesPerLun; }
    uint32_t GetEntriesPerCATZone() const { return entriesPerCATZone; }
    uint32_t GetSectorsPerCATZone() const { return sectorsPerCATZone; }
    uint32_t GetRecordSize() const { return recordSize; }
    uint32_t GetChunkBitmapBytes() const { return chunkBitmapBytes; }
    // The zone of CAT zone index Z of the LUN (0: not created), and chunk bit b's state.
    uint32_t GetCATZone(unsigned long lun, unsigned long catZoneIndex) const;
    bool IsChunkZeroed(unsigned long lun, unsigned long chunk) const;
    // The record as held in memory (recordSize bytes), or null while unloaded.
    uint8_t const* GetRecord() const { return record.get(); }

    // "rCLTLock": the zone lists, bitmaps and record buffer.
    mutable ReentrantLockObject rCLTLock{"rCLTLock", 0};

  private:
    struct AlignedFree {
        void operator()(uint8_t* p) const;
    };
    using Buffer = std::unique_ptr<uint8_t[], AlignedFree>;

    // Record I/O.
    Zone0UserInfo GetCLTZone0InfoTable(bool create);
    StatusCode ReadCATZoneInfoHeader(IOTracker& tracker);
    StatusCode ReadCATZoneInfoData(IOTracker& tracker);
    StatusCode WriteCATZoneHeaderData(IOTracker& tracker);
    StatusCode WriteCATZoneInfoData();
    StatusCode WriteCATZoneInfoData(uint8_t const* from, unsigned long sectors, IOTracker& tracker);
    void InitCLTZone0InfoHeader(Zone0UserInfo const& entry);
    void computeGeometry();
    void sealHeader();
    StatusCode updateZones();
    // The zone's owner record {the CAT, index, LUN} in its regions' recovery blocks.
    StatusCode writeOwnership(uint32_t zone, uint32_t catZoneIndex, uint32_t lun, IOTracker& tracker);
    // The sectors of the record holding bytes [first, last] of the LUN's bitmap or list.
    StatusCode writeRecordBytes(uint32_t first, uint32_t last, IOTracker& tracker);

    // Lookup steps.
    uint32_t lunAreaOffset(unsigned long lun) const;
    // Whether CAT zone Z of the LUN is still to be made, read under rCLTLock.
    bool zoneMissing(unsigned long lun, unsigned long catZoneIndex) const EXCLUDES(rCLTLock);
    // GetCatEntryInitStatus read under rCLTLock.
    bool chunksZeroed(unsigned long lun, unsigned long firstSector, unsigned long sectorCount,
                      unsigned long catZoneIndex) const EXCLUDES(rCLTLock);
    void setCATZone(unsigned long lun, unsigned long catZoneIndex, uint32_t zone);
    void setChunkZeroed(unsigned long lun, unsigned long chunk);
    uint32_t chunkOf(unsigned long catZoneIndex, unsigned long sector) const;
    StatusCode lockSectors(uint32_t zone, uint32_t first, uint32_t count, CacheTrackerObject*& cto,
                           IOTracker& tracker);
    void release(CATEntries& entries);

    // Where a lookup's entries lie, read under "rCLTLock" and used after it is let go.
    struct Placement {
        uint32_t sectors = 0;  // in the first zone
        bool cross = false;
        bool nextMissing = true;  // the second zone does not exist or its sectors are not zeroed yet
        uint32_t nextZone = 0;
        uint32_t firstZone = 0;
        bool headZeroed = false;
        bool tailZeroed = false;
        uint32_t tailChunkSector = 0;
    };
    // Which entries are copied from locked sectors; the others are taken as zero.
    struct CopyPlan {
        uint32_t firstZoneEntries = 0;
        uint32_t from = 0;       // request index of the first copied entry
        uint32_t copied = 0;     // entries in locked sectors
        uint32_t lockFirst = 0;  // first-zone sectors to lock
        uint32_t lockCount = 0;
        uint32_t startByte = 0;
        bool lockSecond = false;
    };
    // GetCATEntry steps.
    void placeEntries(CATEntries& entries, unsigned long lun, uint32_t z, uint32_t first, Placement& at);
    CopyPlan planCopy(Placement const& at, uint32_t first, uint32_t offset, unsigned long n) const;
    StatusCode lockAndCopy(CATEntries& entries, Placement const& at, CopyPlan const& plan, unsigned long n,
                           IOTracker& tracker);

    // The record's changes in transactions not committed yet, so that a refused commit leaves the
    // record as the disks have it: a CAT zone entered in a list is taken out again, while the
    // sectors of zeroed chunks' bits stay as memory has them (the chunks were zeroed on the disks
    // outside the journal, and entries may be in them already) and are owed to the disks, written
    // again with the next write of the record. A zone entry is {lun, index, zone}, a sector write
    // has zone 0. mPendingLock guards both lists; it is taken with no other lock waited for.
    struct PendingWrite {
        uint32_t transaction;
        uint32_t firstSector;
        uint32_t sectors;
        uint32_t lun;
        uint32_t catZoneIndex;
        uint32_t zone;
    };
    static void commitEnded(IOTracker& iot, bool refused);
    void endPending(uint32_t transaction, bool refused);
    void notePending(PendingWrite const& write);
    // The owed sectors written inside the caller's transaction. The caller holds "lCATMLock"
    // exclusively.
    void writeOwedSectors(IOTracker& tracker);
    static inline std::atomic<CATLookupTable*> sHooked{nullptr};
    LockObject mPendingLock{"lCLTPending", 0};
    std::vector<PendingWrite> mPendingWrites GUARDED_BY(mPendingLock);
    std::vector<PendingWrite> mOwedSectors GUARDED_BY(mPendingLock);
    std::atomic<uint32_t> mPendingCount{0};

    ZoneMetaDataTracker* mCache = nullptr;
    Buffer record;
    uint32_t lunSizeTiB = 0;
    uint32_t entriesPerSector = kEntriesPerSector;
    uint32_t padBytesPerSector = kPadBytesPerSector;
    uint32_t entriesPerCATZone = 0;
    uint32_t maxCATZonesPerLun = 0;
    uint32_t sectorsPerCATZone = 0;
    uint32_t lbasPerEntry = 8;
    uint32_t chunkBitmapBytes = 0;
    uint32_t recordSize = 0;
    uint32_t demoMode = 0;
    uint64_t maxLba = 0;
    Zone0UserInfo* mEntry = nullptr;  // the directory's slot of entry 3 while loaded
    bool diskPackLoaded = false;
    std::atomic<uint32_t> mUsedLuns{0};  // without a loaded table: bit n, LUN n marked used
};
