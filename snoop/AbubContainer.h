// The container of every allocation-block update bitmap, keyed lun << 16 | partition. The host write
// monitor creates a bitmap when it learns where a volume's allocation map lies, renumbers it with
// its partition and removes it with the volume or partition; the cluster scavenger walks it for
// work. At a pack load it lists the bitmaps the scavenger store holds as unclaimed; volumes found
// during the load claim theirs, and RemoveUnloadedRecords then frees the store areas nobody claimed.
// A removed bitmap stays alive until the transaction that removed it has committed (its lock may be
// extended to it): LockAndEraseAbub deletes it then. The container starts empty at every pack load
// and is emptied at unload, so no bitmap of one pack ever writes into another pack's store.
//
// Concurrency: "eAbubContainerLock" guards both maps and comes before every bitmap's own lock. The
// host write monitor holds it extended to its transaction (LockExtending) around every bitmap change,
// the scavenger shared while it copies segment counts and extended for each step of work, the
// diagnostics and console shared (and then the bitmap's own lock too, for a change or a dump, since
// the scavenger's count copy runs beside them). AddBbub, AddFcub, AddEbub, RemoveAbub, RemapAbub,
// RemoveUnloadedRecords, GetAbub and HasAbubNoLock take no lock: their callers hold it (the changes
// check at their top that the transaction holds it, a fatal assertion otherwise). HasAbub and
// LockAndEraseAbub take it themselves. LoadDiskPack and UnloadDiskPack run on the pack-loading task
// while nothing else uses the bitmaps. One container (GetInstance), never destroyed.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "util/ExtendingLockObject.h"
#include "util/LbaRangesList.h"
#include "util/StatusCode.h"
#include "util/ThreadSafety.h"

class Abub;
class IOTracker;
class OnDiskStore;

class AbubContainer {
  public:
    // The container, empty; the first call registers the console commands "abub" and "bbub".
    static AbubContainer* GetInstance();

    AbubContainer(AbubContainer const&) = delete;
    AbubContainer& operator=(AbubContainer const&) = delete;

    // The first step of the host write monitor's pack load: the container emptied, then every
    // bitmap record of the store's index listed as unclaimed. Success.
    // Not checked: it runs while no other task uses the container.
    StatusCode LoadDiskPack() NO_THREAD_SAFETY_ANALYSIS;
    // Every bitmap deleted (none may be in use) and the lists and the corruption mark cleared.
    // Not checked: it runs while no other task uses the container.
    void UnloadDiskPack() NO_THREAD_SAFETY_ANALYSIS;
    // The last step of the pack load, in the monitor's transaction: for a version-3 store the flags
    // reset that its rules ask for and the store converted to version 4; then the areas of the
    // records still unclaimed freed. The first removal's failure, else Success.
    StatusCode RemoveUnloadedRecords(IOTracker& iot);

    // A new bitmap for the volume, given its map (ranges in map order, the FAT's cluster size, the
    // ext2 bitmap sectors) and bound to its store area; setAll asks that a newly placed one start
    // with every flag set. 1 when it was newly placed in the store (or could not be: it then lives
    // in memory only), 0 when it was loaded from the store or the key is taken (traced, nothing
    // changes).
    int AddBbub(unsigned long lun, unsigned int partition, LbaRangesList const& ranges, bool setAll,
                IOTracker& iot);
    int AddFcub(unsigned long lun, unsigned int partition, LbaRangesList const& ranges,
                unsigned long clusterSize, bool setAll, IOTracker& iot);
    int AddEbub(unsigned long lun, unsigned int partition, unsigned long numBitmapSectors, bool setAll,
                IOTracker& iot);
    // Takes the bitmap out of the map and frees its store area in the transaction; it is deleted by
    // LockAndEraseAbub once the transaction has committed. No bitmap: nothing happens.
    void RemoveAbub(unsigned long lun, unsigned int partition, IOTracker& iot);
    // Under the container lock (plain): deletes every bitmap the transaction removed. Called after
    // it committed.
    void LockAndEraseAbub(IOTracker const& iot) EXCLUDES(mLock);
    // The bitmap of (lun, oldPartition) renumbered, in the store too, and entered under
    // newPartition; a bitmap already there is removed first, in the same transaction. No bitmap:
    // nothing happens.
    void RemapAbub(unsigned long lun, unsigned int oldPartition, unsigned int newPartition, IOTracker& iot);

    // The bitmap, which must exist (a fatal assertion otherwise).
    // Not checked: its callers hold the lock shared or for their transaction, out of the analysis' sight.
    Abub* GetAbub(unsigned long lun, unsigned int partition) NO_THREAD_SAFETY_ANALYSIS;
    // Under a shared hold, and without a lock.
    bool HasAbub(unsigned long lun, unsigned int partition) const EXCLUDES(mLock);
    // Not checked: its callers hold the lock shared or for their transaction, out of the analysis' sight.
    bool HasAbubNoLock(unsigned long lun, unsigned int partition) const NO_THREAD_SAFETY_ANALYSIS;

    // The container lock exclusively, extended to the transaction, and the end of one such take.
    void LockExtending(IOTracker& iot);
    void LockReleaseExtending();
    // The container lock shared, plain, and its release.
    void LockShared() const ACQUIRE_SHARED(mLock);
    void LockRelease() const RELEASE_GENERIC(mLock);

    // lun x 65536 + partition; the partition must be below 65536 (a fatal assertion otherwise).
    static unsigned long MakeLunPartitionHash(unsigned long lun, unsigned int partition);
    static void GetLunandPartitionFromHash(unsigned long key, unsigned long& lun, unsigned int& partition);

  private:
    AbubContainer();

    // Steps 1 and 2 of the three adds: false, traced, when the key is taken; else the key is no
    // longer unclaimed.
    bool claim(char const* function, unsigned long key, unsigned long lun, unsigned int partition)
        REQUIRES(mLock);
    // Step 5: Initialise's answer as the add's.
    int initialise(Abub& abub, unsigned long key, bool setAll, IOTracker& iot) REQUIRES(mLock);
    // RemoveUnloadedRecords' version-3 rule: every loaded bitmap of the LUN (all LUNs when allLuns)
    // gets every flag set.
    void setAllLoaded(bool allLuns, unsigned long lun, IOTracker& iot) REQUIRES(mLock);
    void clear() REQUIRES(mLock);
    // RemoveAbub's store step: the bitmap's area freed in the store and forgotten.
    // Not checked: the bitmap's lock is not taken, since the transaction may already hold the
    // store's index lock, which comes after it; the container's exclusive hold (asserted) keeps
    // every other task off the bitmap, as each of them holds the container's lock.
    void freeArea(unsigned long lun, Abub& abub, IOTracker& iot) REQUIRES(mLock) NO_THREAD_SAFETY_ANALYSIS;

    mutable ExtendingLockObject mLock{"eAbubContainerLock"};
    std::unordered_map<unsigned long, std::unique_ptr<Abub>> mAbubsMap GUARDED_BY(mLock);
    // Per removing transaction, every bitmap it removed.
    std::unordered_map<IOTracker const*, std::vector<std::unique_ptr<Abub>>> mRemovedMap GUARDED_BY(mLock);
    std::list<unsigned long> mUnloadedRecords GUARDED_BY(mLock);
    OnDiskStore* mStore;
    bool mCorruptionDetected GUARDED_BY(mLock) = false;
    std::vector<unsigned long> mLoaded GUARDED_BY(mLock);
};

// "showing all current ABUBs", then every bitmap of a LUN's partition table with its dump, "done".
void DisplayAbubDiagnostics(std::ostream& out);
