// The scavenger store: zone-0 entry 7 (0x80000 bytes), where the cluster scavenger's knowledge of the
// host's space survives a restart. It holds the index (OnDiskMetaIndex.h), per LUN an allocated-space
// table (ASB) and a deallocated-space table (DST) of up to 64 ranges, the allocation-block update
// bitmaps and the scavenger tick. Every pack load reads the index or writes a new one and converts
// older layouts; afterwards the store serves table and bitmap I/O and the tick. Every write goes
// through the zone metadata cache inside the caller's transaction, so it becomes durable with that
// transaction's commit; no access ever leaves the entry, and bitmap I/O never leaves the bitmap area.
//
// Concurrency: "eCSDiskStoreLock" is held, extended to the load's transaction, only while a pack
// loads. Every change of the index image is made and written under "eCSDiskIndexLock", held extended
// to the changing transaction until it commits, so the image is never written half-changed and
// changes reach the disk in the order they were made; it is the innermost lock of the space tables
// and bitmaps. Table and bitmap operations take no other lock: the callers hold the AST's, the DST's
// and the bitmaps' locks for their transaction. Readers of the image (GetIndex, GetTick) take none.
// What each transaction wrote and the stale marks are kept under a guard of their own, taken last
// and never held while waiting; the journal's commit hook settles them on the committing task.
// One instance (GetInstance), never destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "snoop/OnDiskMetaIndex.h"
#include "util/ExtendingLockObject.h"
#include "util/LbaRange.h"
#include "util/PlainMutex.h"
#include "util/StatusCode.h"
#include "zone/Zone0InfoTable.h"

class IOTracker;
class ZoneMetaDataTracker;

class OnDiskStore {
  public:
    // The directory entry: NUL and "TI0Z-SC", version 1, 1024 blocks. The stored form's place and
    // sizes, for the code that lays out or reads the store's images.
    static constexpr char Zone0Signature[8] = {'\0', 'T', 'I', '0', 'Z', '-', 'S', 'C'};
    static constexpr unsigned long kZone0Entry = 7;
    static constexpr unsigned long kEntryBytes = 0x80000;
    // Ranges one table image holds; the space tables' readers are bounded by it.
    static constexpr unsigned long NumRecordsPerLun = 64;

    // Reads and writes one LUN's table at an absolute block of zone 0 through the zone metadata
    // cache (SystemManager's, taken when the reader is built). Writing stores the list's ranges in
    // list order and zeroes the rest; a list of more than 64 ranges is a fatal assertion. Reading
    // appends one range per record with a block count to the caller's list, in record order.
    class TableReaderBase {
      public:
        explicit TableReaderBase(Zone0UserInfo const* entry);
        virtual ~TableReaderBase() = default;
        TableReaderBase(TableReaderBase const&) = delete;
        TableReaderBase& operator=(TableReaderBase const&) = delete;

        virtual StatusCode WriteTableToStore(unsigned long const& block, std::list<LbaRange> const& ranges,
                                             IOTracker& iot) const = 0;
        virtual StatusCode ReadTableFromStore(unsigned long const& block, std::list<LbaRange>& ranges,
                                              IOTracker& iot) const = 0;
        // Writes a table of zero records.
        virtual StatusCode ResetTableInStore(unsigned long const& block, IOTracker& iot) const = 0;

      protected:
        // The store's transfer through this reader's cache.
        StatusCode transfer(unsigned long block, unsigned long count, void* data, bool write,
                            IOTracker& iot) const;

        ZoneMetaDataTracker* mCache;
        Zone0UserInfo const* mEntry;
    };

    // Versions 3 and 4: 2 blocks of 64 records {u64 first LBA, u64 number of blocks}.
    class TableDefaultReader : public TableReaderBase {
      public:
        using TableReaderBase::TableReaderBase;
        StatusCode WriteTableToStore(unsigned long const& block, std::list<LbaRange> const& ranges,
                                     IOTracker& iot) const override;
        StatusCode ReadTableFromStore(unsigned long const& block, std::list<LbaRange>& ranges,
                                      IOTracker& iot) const override;
        StatusCode ResetTableInStore(unsigned long const& block, IOTracker& iot) const override;
    };

    // Version 2: 1 block of 64 records {u32, u32}; a range written must fit 32 bits (a fatal
    // assertion otherwise). Used only while a version-2 store is converted.
    class TableV2Reader : public TableReaderBase {
      public:
        using TableReaderBase::TableReaderBase;
        StatusCode WriteTableToStore(unsigned long const& block, std::list<LbaRange> const& ranges,
                                     IOTracker& iot) const override;
        StatusCode ReadTableFromStore(unsigned long const& block, std::list<LbaRange>& ranges,
                                      IOTracker& iot) const override;
        StatusCode ResetTableInStore(unsigned long const& block, IOTracker& iot) const override;
    };

    // The store; the first call builds it and registers the console command "csods".
    static OnDiskStore* GetInstance();

    OnDiskStore(OnDiskStore const&) = delete;
    OnDiskStore& operator=(OnDiskStore const&) = delete;

    // The pack load step "CS OnDiskStore": entry 7 created when missing or not the store's; its
    // index read, or written new when it is not a sound index of this entry; a version-2 store
    // converted to version 3. Success; the index read's or a new index write's failure; BadMetadata
    // for a version other than 2, 3 or 4 or a failed conversion. Called by the pack-load task.
    StatusCode LoadDiskPack();

    // The LUN's ASB (DST) marked in use, the index written and the table emptied. The first
    // failure; InternalError before a load or for LUN 32 and above.
    StatusCode AddAsb(unsigned long lun, IOTracker& iot);
    StatusCode AddDst(unsigned long lun, IOTracker& iot);
    // Clears the LUN's DST bit and writes the index whatever the bit was: the write's status.
    StatusCode RemoveDst(unsigned long lun, IOTracker& iot);
    // The LUN's table through the reader: its status; InternalError before a load or for LUN 32
    // and above.
    StatusCode ReadAsbFromStore(unsigned long lun, std::list<LbaRange>& ranges, IOTracker& iot) const;
    StatusCode WriteAsbToStore(unsigned long lun, std::list<LbaRange> const& ranges, IOTracker& iot);
    StatusCode ReadDstFromStore(unsigned long lun, std::list<LbaRange>& ranges, IOTracker& iot) const;
    StatusCode WriteDstToStore(unsigned long lun, std::list<LbaRange> const& ranges, IOTracker& iot);

    // The index's answer for the pair's bitmap area (relative offset and blocks).
    OnDiskIndex::ChangeStatus GetLocationOfAbub(unsigned long lun, unsigned int partition,
                                                unsigned long& offset, unsigned long& numBlocks) const;
    // Places a new bitmap area of numBlocks blocks and writes the index: the write's status, with
    // the area's relative offset; InternalError, nothing written, when there is no room. The
    // bitmap's own blocks are its owner's to write.
    StatusCode AddAbub(unsigned long lun, unsigned int partition, unsigned long numBlocks,
                       unsigned long& offset, IOTracker& iot);
    // Gives the pair's area numBlocks blocks, in place or moved (newOffset, which the caller passes
    // as the present offset, becomes the new one) and writes the index; a moved bitmap is written
    // whole from `bitmap` (numBlocks blocks) at its new place. The first failure; InternalError,
    // nothing written and the area where it was, when it fits nowhere.
    StatusCode ExtendAbub(unsigned long lun, unsigned int partition, unsigned long numBlocks,
                          unsigned long& newOffset, unsigned int const* bitmap, IOTracker& iot);
    // Frees the pair's area and writes the index: the write's status; Success, nothing written, when
    // the pair has none (offset and numBlocks are not used).
    StatusCode RemoveAbub(unsigned long lun, unsigned int partition, unsigned long offset,
                          unsigned long numBlocks, IOTracker& iot);
    StatusCode RemoveAbub(unsigned long lun, unsigned int partition, IOTracker& iot);
    // Renumbers the pair's partition (a missing pair changes nothing) and writes the index in every
    // case: the write's status.
    StatusCode RemapAbub(unsigned long lun, unsigned int oldPartition, unsigned int newPartition,
                         IOTracker& iot);
    // numBlocks blocks at the relative offset (the caller's area; lun and partition are not used):
    // the transfer's status; InternalError, nothing moved, for blocks outside the bitmap area.
    StatusCode ReadAbubFromStore(unsigned long lun, unsigned int partition, unsigned long offset,
                                 unsigned int* buffer, unsigned long const& numBlocks, IOTracker& iot) const;
    StatusCode WriteAbubSegmentsToStore(unsigned long lun, unsigned int partition, unsigned long offset,
                                        unsigned int const* buffer, unsigned long const& numBlocks,
                                        IOTracker& iot);

    // Stores the tick in a transaction of its own, committed before it returns: the index write's
    // status. Called by the scavenger ticker's task.
    StatusCode SetTick(unsigned int tick);
    unsigned int GetTick() const { return mIndex.GetTick(); }

    // Converts a version-2 store in place, in three steps committed one by one (bitmaps up 64
    // blocks, DSTs and then ASBs widened to 2 blocks); a step that fails is not committed. Success
    // (version 3), CS_OnDiskMetadataOutOfSpace when the bitmaps cannot move up, ReadError or
    // WriteError.
    StatusCode MigrateV2Meta2V3Meta();
    // Version 4 in the caller's transaction (first index block written): the write's status.
    StatusCode MigrateV3Meta2V4Meta(IOTracker& iot);

    // The index image as loaded and changed since; read by the tables and bitmaps under their locks.
    OnDiskIndex const& GetIndex() const { return mIndex; }

    // The listing of "csods": the index, then every table and bitmap as read from the store.
    void Dump(std::ostream& out) const;

    // ---- Writes the disks do not hold ----

    // A part written in a transaction whose commit the journal refused, or whose write failed, is
    // stale: memory is ahead of the disks there until a transaction that writes the part whole
    // commits. The index heals itself (every index write is whole while it is stale); a table's or
    // a bitmap's owner writes it whole at its next chance. A load forgets every mark.
    bool IndexIsStale() const { return mStale.index.load(); }
    bool AsbIsStale(unsigned long lun) const { return staleBit(mStale.asbs, lun); }
    bool DstIsStale(unsigned long lun) const { return staleBit(mStale.dsts, lun); }
    bool AbubIsStale(unsigned long lun, unsigned int partition) const EXCLUDES(mWrittenGuard);

  private:
    static constexpr unsigned long kEntryVersion = 1;

    // What one transaction wrote to the store since its start, each part whole or not.
    struct Written {
        uint32_t transaction = 0;
        uint32_t asbs = 0;  // a bit per LUN
        uint32_t dsts = 0;
        bool index = false;
        bool indexWhole = false;
        std::vector<std::pair<std::pair<unsigned long, unsigned int>, bool>> abubs;  // whole or not
        uint32_t failedAsbs = 0;
        uint32_t failedDsts = 0;
        bool failedIndex = false;
        std::vector<std::pair<unsigned long, unsigned int>> failedAbubs;
    };
    enum class Part { Index, Asb, Dst, Abub };

    static bool staleBit(std::atomic<uint32_t> const& bits, unsigned long lun) {
        return lun < 32 && (bits.load() & (1u << lun)) != 0;
    }
    // Notes a write of the part in iot's transaction and what it answered.
    void noteWrite(Part part, unsigned long lun, unsigned int partition, bool whole, StatusCode status,
                   IOTracker& iot) EXCLUDES(mWrittenGuard);
    // The journal's hook: the parts the transaction wrote turn stale when it was refused, and those
    // it wrote whole are sound again when it was taken.
    static void commitEnded(IOTracker& iot, bool refused);
    // The same for one record; the caller holds mWrittenGuard.
    void settleHeld(Written const& written, bool refused) REQUIRES(mWrittenGuard);
    // A pair's stale mark follows its area: renumbered, or dropped (null) with the area.
    void renameStaleAbub(unsigned long lun, unsigned int partition, unsigned int const* newPartition)
        EXCLUDES(mWrittenGuard);

    OnDiskStore();

    // Moves count blocks from the absolute block of zone 0 on between data and the entry's zone
    // through the cache: the cache's status; InternalError, nothing moved, for blocks outside the
    // entry or without a cache. A write makes iot read-write.
    static StatusCode transferBlocks(ZoneMetaDataTracker* cache, Zone0UserInfo const& entry,
                                     unsigned long block, unsigned long count, void* data, bool write,
                                     IOTracker& iot);
    StatusCode transfer(unsigned long block, unsigned long count, void* data, bool write,
                        IOTracker& iot) const;
    // The first `blocks` blocks of the image at the entry's start; the caller holds the index lock.
    StatusCode writeIndex(unsigned long blocks, IOTracker& iot) REQUIRES(mIndexLock);
    // Whether [block, block + count) lies in the bitmap area.
    bool inAbubStore(unsigned long block, unsigned long count) const;
    // The loaded reader, or null (traced) before a load or for LUN 32 and above.
    TableReaderBase const* readerFor(unsigned long lun, char const* function) const;
    // AddAsb (dst false) and AddDst, and the table I/O of either kind.
    StatusCode addTable(unsigned long lun, bool dst, IOTracker& iot);
    StatusCode readTable(unsigned long lun, bool dst, std::list<LbaRange>& ranges, IOTracker& iot) const;
    StatusCode writeTable(unsigned long lun, bool dst, std::list<LbaRange> const& ranges, IOTracker& iot);
    // Steps of LoadDiskPack.
    bool entryIsOurs() const;
    StatusCode createEntry(IOTracker& tracker);
    StatusCode readIndex(IOTracker& tracker);
    StatusCode writeNewIndex(IOTracker& tracker);
    // Steps of MigrateV2Meta2V3Meta.
    StatusCode moveAbubsUp();
    StatusCode widenDsts();
    StatusCode widenAsbs();
    // Copies the 32 one-block tables of a kind to their two-block places, LUN 31 first.
    StatusCode widenTables(bool dsts, IOTracker& step);
    void dumpTables(std::ostream& out, IOTracker& iot) const;
    void dumpAbubs(std::ostream& out, IOTracker& iot) const;

    std::unique_ptr<TableReaderBase> mReader;
    Zone0InfoTable* mZone0InfoTable;
    Zone0UserInfo mEntry{};
    OnDiskIndex mIndex;
    ExtendingLockObject mStoreLock{"eCSDiskStoreLock"};
    ExtendingLockObject mIndexLock{"eCSDiskIndexLock"};

    // Transactions noted at most; the oldest beyond them is taken as refused.
    static constexpr size_t kWrittenKept = 64;
    // Guards mWritten, mStaleAbubs and every change of mStale; taken last, on its own.
    mutable PlainMutex mWrittenGuard;
    std::vector<Written> mWritten GUARDED_BY(mWrittenGuard);
    // mWritten's size, so that the hook passes the commits that wrote nothing here without the guard.
    std::atomic<size_t> mNoted{0};
    struct {
        std::atomic<bool> index{false};
        std::atomic<uint32_t> asbs{0};
        std::atomic<uint32_t> dsts{0};
    } mStale;
    std::vector<std::pair<unsigned long, unsigned int>> mStaleAbubs GUARDED_BY(mWrittenGuard);
};
