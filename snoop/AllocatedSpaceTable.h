// The allocated-space table (AST): per LUN, the host ranges the host write monitor holds as allocated
// (the partitions and volumes it tracks), sorted and disjoint, at most 64. It is the snooping code's
// memory across restarts: at a pack load the partitions found are matched against the stored ranges,
// and what nothing confirms any more goes to the LUN's deallocated-space table. Every change rewrites
// the LUN's ASB image in the scavenger store in the changing transaction.
//
// Concurrency: "eAstLock" guards the lists. The changes, FindRange and MarkRangeValid take no lock:
// the host write monitor and the pack load hold it extended to their transaction (LockExtending) for
// as long as it lasts, after the DST container's and the DST's locks and before the bitmap
// container's; each checks at its top that its caller holds it (a fatal assertion otherwise). The
// pack load's reads of the stored lists and ClearMarks take it exclusively for their change, the
// console and diagnostics (Dump) shared, so they wait for a changing transaction's commit. One
// instance (GetInstance), never destroyed.
#pragma once

#include <iosfwd>
#include <list>
#include <vector>

#include "util/ExtendingLockObject.h"
#include "util/LbaRange.h"
#include "util/StatusCode.h"
#include "util/ThreadSafety.h"

class IOTracker;
class OnDiskStore;

class AllocatedSpaceTable {
  public:
    // The table; the first call registers the console command "ast".
    static AllocatedSpaceTable* GetInstance();

    AllocatedSpaceTable(AllocatedSpaceTable const&) = delete;
    AllocatedSpaceTable& operator=(AllocatedSpaceTable const&) = delete;

    // For each LUN of the CAT: its stored ASB read, or an empty one created and committed at once.
    // Success, or the first failed read (the later LUNs not loaded).
    StatusCode LoadDiskPack() EXCLUDES(mLock);

    // "eAstLock" exclusively, extended to the transaction (the hold ends at its commit), and the end
    // of one such take.
    void LockExtending(IOTracker& iot);
    void LockReleaseExtending();

    // Records the range and rewrites the LUN's image: the write's status; Success without a write
    // when the same range is stored or the range has no blocks. Refused, traced and nothing stored
    // (so nothing is ever freed because of it): a range that overlaps a stored one without being it
    // or whose end passes 2^64 (InternalError), or a 65th range (CS_OnDiskMetadataOutOfSpace).
    StatusCode AddRange(unsigned long lun, unsigned long long const& start,
                        unsigned long long const& numBlocks, IOTracker& iot);
    // Removes the range that starts at start, if any, and rewrites the image in every case: the
    // write's status.
    StatusCode RemoveRange(unsigned long lun, unsigned long long const& start, IOTracker& iot);
    // Moves every stored range that overlaps range without being it to `removed`, in list order, and
    // rewrites the image when any moved: Success or the write's status.
    StatusCode RemoveMismatchingRanges(unsigned long lun, LbaRange const& range, std::list<LbaRange>& removed,
                                       IOTracker& iot);
    // Whether a stored range of the LUN starts at start.
    bool FindRange(unsigned long lun, unsigned long long start) const;
    // Notes the range as confirmed by this process's pack loads (memory only, never cleared).
    void MarkRangeValid(unsigned long lun, unsigned long long const& start,
                        unsigned long long const& numBlocks);
    // Forgets the LUN's marks: a pack load confirms its partitions afresh, so a range confirmed by
    // an earlier load of this process but not by this one is swept.
    void ClearMarks(unsigned long lun) EXCLUDES(mLock);
    // Every range and mark of the LUN dropped and the empty image stored: the write's status.
    StatusCode ForgetLun(unsigned long lun, IOTracker& iot);
    // Moves every stored range whose start is no mark's start to `removed`, in list order, and
    // rewrites the image: the write's status.
    StatusCode RemoveAllInvalidRanges(unsigned long lun, IOTracker& iot, std::list<LbaRange>& removed);

    // The LUN's list from its stored image, in stored order (a range out of order or overlapping an
    // earlier one is dropped, traced): the read's status.
    StatusCode ReadFromDisk(unsigned long lun) EXCLUDES(mLock);
    // The LUN's list to its image, the transaction made read-write: the write's status.
    StatusCode WriteToDisk(unsigned long lun, IOTracker& iot) const REQUIRES_SHARED(mLock);

    // "displaying AST:", each LUN with ranges, "done", under the lock shared.
    void Dump(std::ostream& out) const EXCLUDES(mLock);

  private:
    static constexpr unsigned long NumSupportedLuns = 32;
    static constexpr unsigned long NumRecordsPerLun = 64;

    AllocatedSpaceTable();

    // Whether the LUN has a list (traced on the error stream when not).
    static bool lunOk(unsigned long lun, char const* function);

    mutable ExtendingLockObject mLock{"eAstLock"};
    std::vector<std::list<LbaRange>> mRanges GUARDED_BY(mLock);
    std::vector<std::list<LbaRange>> mMarks GUARDED_BY(mLock);
    OnDiskStore* mStore;
};

std::ostream& operator<<(std::ostream& out, AllocatedSpaceTable const& table);

// Builds the table if needed and dumps it: the scavenger's diagnostics and "ast".
void DisplayAstDiagnostics(std::ostream& out);
int ShowAstCommandHandler(int argc, char** argv, std::ostream& out);
