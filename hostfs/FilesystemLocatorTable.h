// The filesystem locator tables: per LUN, the host blocks that hold file-system structure the
// system watches (the MBR, the GPT or Apple map area, extended boot records, boot sectors and volume
// headers, the FAT, the NTFS $Bitmap record, ext2 volumes, NTFS and HFS+ bitmap blocks), each as a
// record with its role and partition. Every host write is checked against its LUN's table: most
// are dismissed by one comparison with the highest LBA of a kind, the rest find the records they
// touch, cut to the write. `Flt` is one LUN's table, `FltContainer` the map from LUN to table.
// In memory only: the host-write monitor, the only writer, rebuilds them after every pack load.
//
// Locks, in this order: the container's "lCSFLTContainerLock", then a table's own lock (no name),
// then, from the allocation search's ext2 conversion, "lFilesystemsManagerLock". The monitor holds
// the container lock shared to find a table, the table's lock exclusively to change it and shared
// to search it; adding or removing a table takes the container lock exclusively.
//
// The records come from host structures, which may overlap (a FAT or an $Bitmap run reaching into
// a later partition) and may number their partitions out of disk order: the list is kept in order
// of first LBA, an overlapping record goes in at its first LBA's place, the three highest-LBA fields
// always equal what the records give, and the lookups by partition find exactly that partition's
// records wherever they lie. None of this asserts; a caller's broken contract does.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "util/LbaRange.h"
#include "util/LbaRangesList.h"
#include "util/LockObject.h"
#include "util/ThreadSafety.h"

struct FltRecord {
    enum Role : uint32_t {
        Unassigned = 0,
        Block0Role = 1,              // the MBR: LBA 0, whole LUN
        ApmOrGptRole = 2,            // LBAs 1 to 63, then the GPT or APM area; whole LUN
        LogPartitionHeaderRole = 3,  // one extended boot record
        PartitionBootSectorRole = 4,
        VolumeHeaderRole = 5,  // first LBA + 2: HFS+ header, ext2 superblock
        PrimaryFatRole = 6,
        BitmapRecordRole = 7,  // the first block of the NTFS $Bitmap record
        Ext2VolRole = 8,       // an ext2 volume from its descriptor table to its end
        BitmapBlock = 9,       // NTFS and HFS+ bitmap blocks; ext2 bitmaps in search results
        Ext2GdtRole = 10,      // an ext2 volume's group descriptor table
    };

    // The partition number of the records of the whole LUN.
    static constexpr uint32_t WholeLun = 0xFFFFFFFF;

    // isAlloc is set for roles 6, 8 and 9.
    FltRecord(LbaRange const& range, uint32_t partition, Role role);
    FltRecord(unsigned long long first, unsigned long long count, uint32_t partition, Role role);

    bool IsAllocRecord() const { return isAlloc; }
    bool IsMetaRecord() const { return !isAlloc; }

    friend bool operator==(FltRecord const&, FltRecord const&) = default;

    LbaRange lbaRange;
    uint32_t partition;
    Role role;
    bool isAlloc;
};

// Search results: copies of records, each cut to the range searched.
using FltRecords = std::vector<FltRecord>;

// The table is a lock of its own for the analysis: its steps forward to the lock inside.
class CAPABILITY("Flt") Flt {
  public:
    using Records = std::list<FltRecord>;
    using iterator = Records::iterator;
    using const_iterator = Records::const_iterator;

    // The table of `lun` with its two records of the whole LUN: {0, 1, Block0Role} and
    // {1, 63, ApmOrGptRole}.
    explicit Flt(unsigned long lun);
    Flt(Flt const&) = delete;
    Flt& operator=(Flt const&) = delete;

    // The table's own lock; SharedLockInstance<Flt const> holds it shared for a scope.
    void LockExclusive() const ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { mLock.LockExclusive(); }
    void LockShared() const ACQUIRE_SHARED() NO_THREAD_SAFETY_ANALYSIS { mLock.LockShared(); }
    void LockRelease() const RELEASE_GENERIC() NO_THREAD_SAFETY_ANALYSIS { mLock.LockRelease(); }

    // The records in order of first LBA.
    iterator Begin() { return mRecords.begin(); }
    iterator End() { return mRecords.end(); }
    const_iterator Begin() const { return mRecords.begin(); }
    const_iterator End() const { return mRecords.end(); }

    // Changes; the caller holds the table's lock exclusively.
    // Inserts the record at its first LBA's place, cut at the LUN's highest LBA, unless a record
    // of the same range is held (whatever its role or partition: nothing changes). A record of no
    // blocks, or one beginning past the LUN, watches nothing and is not stored (traced).
    void Add(FltRecord const& record);
    // Unlinks and frees the record. Removing the last record of the metadata kind is a fatal
    // assertion (the records of the whole LUN are never removed).
    void Remove(iterator it);
    // Every record of the partition, its extended-boot-record records only when alsoEbr.
    void RemoveByPartition(unsigned partitionNum, bool alsoEbr);
    void RemoveByRoleAndPartition(FltRecord::Role role, unsigned partitionNum);
    // Renumbers the partition's records (its extended-boot-record records only when alsoEbr); the
    // records keep their places.
    void RemapByPartition(unsigned oldNum, unsigned newNum, bool alsoEbr);

    // Under the table's lock (taken here), resizes the ApmOrGptRole record from oldCount blocks to
    // newCount. The table must hold its Block0Role and ApmOrGptRole records, the second of oldCount
    // blocks (fatal assertions).
    void LockAndModifyApmOrGptRecord(unsigned long oldCount, unsigned long newCount);

    // Searches; the caller holds the table's lock, shared is enough. Copies of the records of the
    // kind that overlap the range, each cut to it, in list order. The allocation search turns an
    // ext2 volume's record into the part of the range inside the first block bitmap it touches
    // (role BitmapBlock), and drops it when the range touches none.
    FltRecords FindAllMatchingMetaRecords(LbaRange const& range) const;
    FltRecords FindAllMatchingAllocRecords(LbaRange const& range) const;
    // The ranges of the partition's first record of the role and of the partition's records that
    // follow it while they have the role, in list order, unmerged; empty when there is none.
    LbaRangesList FindLBAsByRoleAndPartitionNum(FltRecord::Role role, unsigned partitionNum) const;
    // The partition's first record of the role, or End.
    const_iterator FindFirstByRoleAndPartitionNum(FltRecord::Role role, unsigned partitionNum) const;
    iterator FindFirstByRoleAndPartitionNum(FltRecord::Role role, unsigned partitionNum);
    // The partition's first record, or End when it has none; and the record after its last one
    // (End when it has none). Every record of the partition lies in [lower, upper); when the host
    // numbers its partitions out of disk order, records of others may lie between.
    const_iterator FindPartitionLowerBound(unsigned partitionNum) const;
    const_iterator FindPartitionUpperBound(unsigned partitionNum) const;
    // The ext2 conversion of the allocation search, in place.
    void ReplaceExt2VolRecords(FltRecords& records) const;

    // The highest last LBA of any record, of a metadata record, and of an allocation record (0
    // when there is none).
    uint64_t GetHighestLbaInTable() const { return highestLbaInTable; }
    uint64_t GetHighestLbaOfMetaRecord() const { return highestLbaOfMetaRecord; }
    uint64_t GetHighestLbaOfAllocRecord() const { return highestLbaOfAllocRecord; }
    unsigned long GetLun() const { return mLun; }

  private:
    // The three highest-LBA fields from the records (a fatal assertion without a metadata record).
    void RecomputeHighestLbas();
    // Unlinks every record the predicate holds for, then recomputes the highest-LBA fields if one
    // of them held a maximum.
    template <class Pred>
    void RemoveIf(Pred&& removed);
    // The records of the kind overlapping the range, cut to it.
    FltRecords FindAllMatching(LbaRange const& range, bool alloc) const;

    Records mRecords;
    uint64_t highestLbaInTable = 0;
    uint64_t highestLbaOfMetaRecord = 0;
    uint64_t highestLbaOfAllocRecord = 0;
    mutable LockObject mLock{nullptr};
    uint32_t mLun;
};

class CAPABILITY("FltContainer") FltContainer {
  public:
    // The container, built on the first call together with the console commands "flt" and "blt";
    // it lives until the process ends.
    static FltContainer& GetInstance();

    FltContainer(FltContainer const&) = delete;
    FltContainer& operator=(FltContainer const&) = delete;

    // The container lock; SharedLockInstance<FltContainer> holds it shared for a scope.
    void LockShared() const ACQUIRE_SHARED() NO_THREAD_SAFETY_ANALYSIS { mLock.LockShared(); }
    void LockRelease() const RELEASE_GENERIC() NO_THREAD_SAFETY_ANALYSIS { mLock.LockRelease(); }

    // Look-ups; the caller holds the container lock. GetFlt requires a LUN that has a table (a
    // fatal assertion).
    bool HasFlt(unsigned long lun) const REQUIRES_SHARED(this);
    Flt& GetFlt(unsigned long lun) REQUIRES_SHARED(this);
    Flt const& GetFlt(unsigned long lun) const REQUIRES_SHARED(this);

    // Under the container lock (exclusive): the LUN gets a new table with its two records of the
    // whole LUN, replacing any it had.
    void LockAndAddFlt(unsigned long lun) EXCLUDES(this);
    // Under the container lock (exclusive): the LUN's table is deleted, if it has one.
    void LockAndRemoveFlt(unsigned long lun) EXCLUDES(this);

    // Whether the partition's first record of the role starts at `lba`; false for a LUN without a
    // table. Takes the container lock exclusively and the table's shared.
    bool IsLbaInFlt(unsigned long lun, unsigned partitionNum, unsigned long long const& lba,
                    FltRecord::Role role) const;

  private:
    FltContainer() = default;

    Flt const* Find(unsigned long lun) const;

    std::map<uint32_t, std::unique_ptr<Flt>> mFlts;
    mutable LockObject mLock{"lCSFLTContainerLock", 14};
};

// "showing FLTs for all active LUNs", then every table of a LUN whose CAT has been used, then
// "done". Takes the container lock shared and each table's lock shared while it prints.
void DisplayFltDiagnostics(std::ostream& out);

std::ostream& operator<<(std::ostream& out, FltRecord::Role role);
// "LBA " first " blocks " count " partition " partition (signed) and the role's name, a line.
std::ostream& operator<<(std::ostream& out, FltRecord const& record);
// Every record, then "Highest LBA in table " ... " highest alloc record " ..., a line.
std::ostream& operator<<(std::ostream& out, Flt const& table);
