// The alignment table: per LUN, an ordered list of ranges of host blocks, each moved by one small
// forward offset (its adjustment) so that every host partition begins on a cluster boundary (a
// multiple of 8 blocks) inside the array; and its store, which keeps the 16 tables in zone-0 entry
// 2 so that a partition keeps its internal place across pack loads.
// One instance (GetInstance). "lAlignmentManager" guards the tables and the store's cache: the
// lookups hold it shared, from any task (host request handler, write dispatchers, scavenger,
// console); the pack load, the changes and every store access hold it exclusively, across the
// store write of the changed table. MaxAddressableLba is written only by the pack load, which runs
// before host I/O is enabled, and read without the lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <vector>

#include "host/AdjustedRuns.h"
#include "util/ByteOrder.h"
#include "util/LbaRange.h"
#include "util/LockObject.h"
#include "util/StatusCode.h"
#include "zone/Zone0InfoTable.h"

class IOTracker;
class ZoneMetaDataTracker;

class AlignmentManager {
  public:
    // The most records a LUN's table holds: what its stored form has room for, and what the
    // store's code and callers filling a table are bounded by.
    static constexpr size_t MaxRecordsPerLun = 128;

    // A record as the store keeps it (version 2): the range's 16-byte image, then the adjustment.
    struct PackedAdjustmentRecord {
        PackedLbaRange lbaRange;
        LE32 adjustment;
    };
    // Layout, bytes:
    //   offset  size  field       meaning
    //        0    16  lbaRange    host range, a PackedLbaRange: start at 0, numBlocks at 8
    //       16     4  adjustment  added to a host LBA of the range to give the internal LBA
    static_assert(sizeof(PackedAdjustmentRecord) == 20 && alignof(PackedAdjustmentRecord) == 1);

    // Host LBA x in lbaRange maps to internal LBA x + adjustment.
    struct AdjustmentRecord {
        LbaRange lbaRange;
        uint32_t adjustment = 0;

        AdjustmentRecord() = default;
        AdjustmentRecord(LbaRange const& range, uint32_t adjust) : lbaRange(range), adjustment(adjust) {}
        explicit AdjustmentRecord(PackedAdjustmentRecord const& packed)
            : lbaRange(packed.lbaRange), adjustment(packed.adjustment) {}
        operator PackedAdjustmentRecord() const { return {lbaRange, adjustment}; }
    };

    // Sorted by start, tiling host LBAs 0 to MaxAddressableLba without gap or overlap, the first
    // record at 0 with adjustment 0, adjustments never decreasing along the list (so the internal
    // ranges never overlap; up to 7 internal blocks between two records belong to no host block).
    using AdjustmentTable = std::vector<AdjustmentRecord>;

    // A host run's pieces inside the array (host/AdjustedRuns.h).
    using AdjustedRun = ::AdjustedRun;
    using AdjustedRuns = ::AdjustedRuns;
    static_assert(AdjustedRuns::kCapacity == MaxRecordsPerLun + 1);  // every record and the beyond

    // The store of the 16 tables in zone-0 entry 2 ("TI0Z-MA"): a 512-byte header "AM-ODS" with its
    // version, then one table of 128 records per LUN: 20-byte records in version 2, 12-byte ones in
    // version 1, which is still read and written. At pack load it reads every stored table into a
    // cache of stored records, which the table rebuild drains as it meets the same partitions again.
    // Every operation but construction runs under the alignment lock, held exclusively by the caller.
    class OnDiskStore {
      public:
        static constexpr unsigned long CurrSupportedLuns = 16;
        static constexpr unsigned long Zone0Id = 2;
        static constexpr unsigned long Zone0EntryVersion = 1;
        static constexpr unsigned long Zone0EntryBytes = 82432;
        static constexpr unsigned char Zone0Signature[8] = {'T', 'I', '0', 'Z', '-', 'M', 'A', '\0'};
        static constexpr uint32_t LatestVersion = 2;
        static constexpr uint32_t HeaderBytes = 512;

        struct Signature {
            static constexpr char ExpectedSignature[] = "AM-ODS";
            char bytes[8] = {};
            // The bytes up to the first NUL are "AM-ODS" (byte 7 is not looked at).
            bool IsCorrect() const;
        };
        struct Version {
            LE32 value;
            uint32_t Get() const { return value; }
        };
        struct OnDiskHeader {
            Signature signature;
            Version version;
            uint8_t unused[500] = {};
            // "AM-ODS" and version 2.
            void Initialise();
        };
        // Layout, bytes:
        //   offset  size  field      meaning
        //        0     8  signature  "AM-ODS", NUL-padded
        //        8     4  version    LatestVersion, or 1 for the narrow records
        //       12   500  unused     zero
        static_assert(sizeof(OnDiskHeader) == HeaderBytes);

        // A record as version 1 keeps it.
        struct PackedAdjustmentRecordV1 {
            LE32 start;
            LE32 numBlocks;
            LE32 adjustment;
        };
        // Layout, bytes:
        //   offset  size  field       meaning
        //        0     4  start       first host LBA of the range
        //        4     4  numBlocks   blocks of the range
        //        8     4  adjustment  added to a host LBA of the range to give the internal LBA
        static_assert(sizeof(PackedAdjustmentRecordV1) == 12 && alignof(PackedAdjustmentRecordV1) == 1);

        class TableReaderBase;
        class TableReaderDefault;
        class TableReaderV1;

        // Empty cache, zeroed header image, no reader.
        OnDiskStore();
        ~OnDiskStore();
        OnDiskStore(OnDiskStore const&) = delete;
        OnDiskStore& operator=(OnDiskStore const&) = delete;

        // Finds or creates entry 2, reads the header and every LUN's table into the cache, or writes a
        // fresh version-2 store when the entry is new or its header unusable. The header read's status
        // when it fails; the last failed table read's; else Success (a fresh store: its first failed
        // write's status).
        StatusCode LoadDiskPack();
        // Writes one LUN's table in the store's version; a version-1 store that cannot hold one of its
        // values becomes version 2 in this write. The write's status (DiskPackNotLoaded before the
        // first load).
        StatusCode WriteToStore(unsigned long lun, AdjustmentTable const& table);
        // The LUN's stored record that starts at lba: copied out and taken from the cache (true);
        // false, with the cache unchanged, when no stored record starts there.
        bool GetFromCache(unsigned long lun, uint64_t const& lba, AdjustmentRecord& record);
        // Forgets every stored record of the LUN.
        void ClearCache(unsigned long lun);

        // The header version of the loaded store (0 before the first load).
        uint32_t GetVersion() const { return mHeader.version.Get(); }

      private:
        StatusCode loadExistingHeader(IOTracker& iot, bool& usable);
        StatusCode writeFreshStore(IOTracker& iot);
        StatusCode readTables();
        StatusCode convertToVersion2(unsigned long lun, AdjustmentTable const& table);
        StatusCode conversionFailed(unsigned long lun, char const* how, StatusCode status);
        ZoneMetaDataTracker& zoneCache() const;
        AdjustmentTable& cacheOf(unsigned long lun);

        std::vector<AdjustmentTable> mCache;  // stored records by LUN, in table order
        OnDiskHeader mHeader;
        Zone0InfoTable* mZone0InfoTable;
        Zone0UserInfo mZone0Info = {};
        std::unique_ptr<TableReaderBase> mReader;
    };

    static AlignmentManager* GetInstance();

    AlignmentManager(AlignmentManager const&) = delete;
    AlignmentManager& operator=(AlignmentManager const&) = delete;

    // The highest host LBA any LUN can present: the pack's MaxLBA, taken at each pack load. The
    // volume parsers and the host-data commands check ranges against it without a lock.
    static inline std::atomic<uint64_t> MaxAddressableLba{0};

    // At pack load, before any range is added: takes the pack's highest LBA (which its CAT has
    // set; unset is a fatal assertion), gives every LUN a fresh table and loads the store; the
    // store's status.
    StatusCode LoadDiskPack();

    // At pack load, for each partition and extended-partition header found on the LUN: places the
    // range with the adjustment stored for its start, or with a fresh one (AddLbaRange) when none
    // is stored or the stored one would overlap its neighbours. The store is not written. False,
    // with an error trace and nothing changed, for a range AddLbaRange refuses.
    bool LoadLbaRange(unsigned long lun, uint64_t lba, uint64_t numBlocks);
    // At the end of a LUN's load: writes its table to the store (the status) and forgets the
    // LUN's stored records that no partition claimed.
    StatusCode SynchroniseStore(unsigned long lun);

    // The LUN's table made the default one over the pack's current highest LBA (taken again, as
    // a LUN resize changes it) and stored: the store write's status.
    StatusCode ResetLun(unsigned long lun);

    // When the host creates a partition or extended-partition header: AddLbaRange, then the table
    // is written to the store (a failed write is traced, not answered). Whether it was placed.
    bool LockAndAddLbaRange(unsigned long lun, uint64_t lba, uint64_t numBlocks);
    // Inserts a record at lba reaching up to the next record (numBlocks only has to end before
    // it), with the smallest adjustment not below the previous record's that puts lba on a
    // multiple of 8, or the previous record's when that would pass the next record's. The caller
    // holds the lock exclusively. False, with an error trace and nothing changed, for a range the
    // table cannot take: at a record's start (0 included), past the next record's start, above
    // MaxAddressableLba, or a table already full.
    bool AddLbaRange(unsigned long lun, uint64_t lba, uint64_t numBlocks) REQUIRES(mLock);
    // When the host deletes a partition or extended-partition header: the record starting at lba
    // merges into the one before it (the records after it keep their adjustments) and the table is
    // written to the store (status not answered). False, with an error trace and nothing changed,
    // when no record but the first starts at lba.
    bool LockAndRemoveLbaRange(unsigned long lun, uint64_t lba);

    // The internal LBA of a host block; all ones above MaxAddressableLba.
    uint64_t GetAdjustedLba(unsigned long lun, uint64_t hostLba) const;
    // The host LBA of an internal block (one in the gap before a record's internal start is taken
    // back with the previous record's adjustment); unchanged above MaxAddressableLba.
    uint64_t GetUnadjustedLba(unsigned long lun, uint64_t internalLba) const;
    // A run of count host blocks from hostLba, cut where records start: the pieces cover the run
    // exactly, in order, each inside one record; blocks above MaxAddressableLba form the last piece.
    AdjustedRuns GetAdjustedRuns(unsigned long lun, uint64_t hostLba, uint32_t count) const;

    // Every LUN that has CAT zones, 0 to 15, as DumpWithoutLock prints it.
    void Dump(std::ostream& out) const;
    // One LUN's table; the caller holds the lock.
    void DumpWithoutLock(std::ostream& out, unsigned long lun) const REQUIRES_SHARED(mLock);

  private:
    AlignmentManager();

    AdjustmentTable& table(unsigned long lun, char const* function) REQUIRES(mLock);
    AdjustmentTable const& table(unsigned long lun, char const* function) const REQUIRES_SHARED(mLock);
    static AdjustmentTable freshTable();
    // Where a record at lba goes in the LUN's table: before the first record starting at or after
    // lba. None, with an error trace, when the table cannot take it there (the range must also end
    // before that record's start).
    std::optional<AdjustmentTable::iterator> insertPointFor(char const* function, unsigned long lun,
                                                            uint64_t lba, uint64_t numBlocks) REQUIRES(mLock);
    // Inserts {lba, up to the next record, adjustment} before insertPoint and ends the record
    // before it at lba, where insertPointFor allowed it.
    static void place(AdjustmentTable& table, AdjustmentTable::iterator insertPoint, uint64_t lba,
                      uint32_t adjustment);
    // Writes the LUN's table to the store under mLock; a failure is traced, not answered.
    void writeTable(char const* function, unsigned long lun, AdjustmentTable const& table) REQUIRES(mLock);
    void traceRefusal(char const* function, unsigned long lun, uint64_t lba, uint64_t numBlocks,
                      char const* why) const;
    void traceChange(char const* function, unsigned long lun, uint64_t lba, uint64_t const* numBlocks) const
        REQUIRES_SHARED(mLock);

    std::vector<AdjustmentTable> mTables GUARDED_BY(mLock);  // by LUN

  public:
    // Open to the store's callers, who hold the lock around its operations.
    mutable LockObject mLock{"lAlignmentManager"};
    OnDiskStore mOnDiskStore;
};

// GetInstance()->Dump(out): the console command "alignment" and the scavenger's diagnostics.
void DisplayAlignmentTable(std::ostream& out);
