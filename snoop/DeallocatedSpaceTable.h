// The deallocated-space tables (DSTs): per LUN, the host ranges the host has given up and whose
// clusters the cluster scavenger has not yet reclaimed. The host write snooping adds ranges when
// space is freed and removes them when it is taken into use again; the scavenger takes the first
// range, reclaims it and removes it. Every change is written at once to the LUN's DST image in the
// scavenger store, so pending reclaim work survives a restart; an image the disks missed (a failed
// write or a refused commit) is rewritten whole before the scavenger reclaims from the table, or
// with the next removal. The container holds the tables of all
// LUNs; a table, once created at a pack load, lives until the next load replaces it.
//
// Concurrency: the container's lock "eDeallocatedSpaceTableContainerLock" comes before a table's
// "eDstLock<lun>"; the host write monitor and the scavenger take both extended to their transaction
// and hold them until it commits, and the table operations that change a list run only under them.
// DeallocatedSpaceTableIsEmpty, the diagnostics and the console hold the container lock shared;
// HasDeallocatedSpaceTable and GetDeallocatedSpaceTable take none: their callers hold it. One container
// (GetInstance), never destroyed.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <list>
#include <memory>
#include <vector>

#include "util/ExtendingLockObject.h"
#include "util/LbaRangesList.h"
#include "util/StatusCode.h"
#include "util/ThreadSafety.h"

class ClusterScavenger;
class IOTracker;
class OnDiskStore;

class DeallocatedSpaceTable {
  public:
    // An empty list for the LUN, its lock named "eDstLock" and the LUN.
    explicit DeallocatedSpaceTable(unsigned long lun);
    DeallocatedSpaceTable(DeallocatedSpaceTable const&) = delete;
    DeallocatedSpaceTable& operator=(DeallocatedSpaceTable const&) = delete;

    // The stored ranges read (under the table lock for the read) when the LUN has a stored DST, a
    // failed read leaving the list empty; otherwise the table lock taken extended to the
    // transaction and an empty DST created in the store. Failures are traced only.
    void Initialise(IOTracker& iot);

    bool TableIsEmpty() const { return mRanges.empty(); }
    // Inserts the range, merging it with the ranges it overlaps or touches, writes the image and
    // wakes the scavenger. A range without blocks or passing 2^64 changes nothing.
    void AddLbaRange(LbaRange const& range, IOTracker& iot);
    // Inserts each range, then writes the image once and wakes the scavenger once.
    void AddLbaRanges(std::list<LbaRange> const& ranges, IOTracker& iot);
    // Erases the range's blocks: 1 with the image written when any was in the list, else 2 with
    // nothing written.
    // Every range dropped and the empty table stored (the LUN's blocks were all given back).
    void Clear(IOTracker& iot);
    unsigned int RemoveLbaRange(LbaRange const& range, IOTracker& iot);
    // The lowest range; the table must not be empty (a fatal assertion otherwise).
    LbaRange& GetLbaRange();

    // The table lock exclusively, extended to the transaction, and the end of one such take.
    void LockExtending(IOTracker& iot);
    void LockReleaseExtending();

    // The list to the LUN's image, the transaction made read-write: the write's status (traced).
    // An image holds 64 ranges: a longer list stores its first 64 and keeps the rest in memory only
    // (traced), so that space may go unreclaimed after a restart but no range ever covers blocks the
    // host did not free.
    StatusCode WriteToStore(unsigned long lun, IOTracker& iot) const;
    // The list written whole when the store's image is stale (a write of it failed or its commit
    // was refused): the write's status; Success, nothing written, when the image is sound.
    StatusCode RewriteIfStale(IOTracker& iot) const;
    // Adds the stored ranges to the list: the read's status (traced). Ranges a damaged image could
    // hold that no host range can be (no blocks, or passing 2^64) are left out, traced.
    StatusCode ReadFromStore(unsigned long lun, IOTracker& iot);

    friend std::ostream& operator<<(std::ostream& out, DeallocatedSpaceTable const& table);

  private:
    // Inserts the range when usable; whether it did.
    bool insert(LbaRange const& range);

    LbaRangesList mRanges;
    ExtendingLockObject mLock;
    uint32_t mLun;
    OnDiskStore* mStore;
    ClusterScavenger* mScavenger;
};

class DeallocatedSpaceTableContainer {
  public:
    // The container, every slot empty; the first call registers the console command "dst".
    static DeallocatedSpaceTableContainer* GetInstance();

    DeallocatedSpaceTableContainer(DeallocatedSpaceTableContainer const&) = delete;
    DeallocatedSpaceTableContainer& operator=(DeallocatedSpaceTableContainer const&) = delete;

    // Under the container lock, extended to the transaction: a new table in the LUN's slot (the one
    // there replaced), initialised in the transaction. A LUN of 32 or above has no slot (traced).
    void LockAndAddDeallocatedSpaceTable(unsigned long lun, IOTracker& iot) EXCLUDES(mLock);
    // Not checked: its callers hold the lock out of the analysis' sight, or look (the scavenger's
    // first glance) while no table can change: tables are replaced only at a pack load.
    bool HasDeallocatedSpaceTable(unsigned long lun) const NO_THREAD_SAFETY_ANALYSIS;
    // Under the container lock shared: whether the LUN's table is empty (true without a table).
    bool DeallocatedSpaceTableIsEmpty(unsigned long lun) const EXCLUDES(mLock);
    // The container lock exclusively, extended to the transaction, and the end of one such take.
    void LockExtending(IOTracker& iot);
    void LockReleaseExtending();
    // The container lock shared, plain, and its release.
    void LockShared() const ACQUIRE_SHARED(mLock);
    void LockRelease() const RELEASE_GENERIC(mLock);
    // The LUN's table, null when it has none.
    // Not checked: its callers hold the lock shared or for their transaction, out of the analysis' sight.
    DeallocatedSpaceTable* GetDeallocatedSpaceTable(unsigned long lun) NO_THREAD_SAFETY_ANALYSIS;

  private:
    static constexpr unsigned long NumSupportedLuns = 32;

    DeallocatedSpaceTableContainer();

    mutable ExtendingLockObject mLock{"eDeallocatedSpaceTableContainerLock"};
    std::vector<std::unique_ptr<DeallocatedSpaceTable>> mTables GUARDED_BY(mLock);
};

// Under the container lock shared: every used LUN's table, as "dst" shows them.
void DisplayDstDiagnostics(std::ostream& out);
int ShowDstCommandHandler(int argc, char** argv, std::ostream& out);
