// The cluster-range operations: a LUN's LBA range as CAT entries and clusters, for the host-data
// cache's miss fill (Get) and write-back (Populate for a post-write unit, Check for one internal
// write). A unit whose clusters are all allocated and lie in one run is rewritten in place; any other
// unit gets fresh clusters and its old ones are freed. A single write keeps its allocated clusters
// and allocates only the missing ones. Every CAT change is committed before the data is written.
#include <memory>

#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/ClusterRun.h"
#include "cat/ScavengerTicker.h"
#include "host/HostRequest.h"
#include "host/PostWriteElem.h"
#include "journal/IOTracker.h"
#include "util/HexPrint.h"
#include "util/Trace.h"
#include "util/Traces.h"

namespace {

// Sectors per cluster as a power of two: 1 << 3 is 8.
constexpr uint32_t kClusterShift = 3;

uint8_t tick8() {
    return ScavengerTicker::GetInstance()->tick8.load();
}

bool allocated(CATEntry const& entry) {
    return !entry.HasNoCluster();
}

// bytes 4 and 5 read together: state 4 with change tick 0.
bool movedHash(CATEntry const& entry) {
    // Lets callers restamp such an entry even when its timestamp already matches, which takes it
    // back to the Allocated state.
    return entry.GetState() == CATEntry::Moved && entry.GetChangeTick() == 0;
}

// The timestamp is the tick at which the whole operation began, the change tick the one current
// now. They differ if the ticker moves in between: an operation begun at tick 7 that stamps at
// tick 8 leaves 7 and 8.
void stamp(CATEntry& entry, uint8_t tickStart) {
    entry.SetTimestamp(tickStart);
    entry.SetState(CATEntry::Allocated);
    entry.SetChangeTick(tick8());
}

// Counts the clusters touched, not sectorCount / 8. Two sectors at LBA 7 touch two clusters: first
// is 0, the last sector is 8, (8 - 0) >> 3 is 1, plus 1 gives 2. sectorCount must be at least 1,
// since the last sector is found by subtracting one.
unsigned long clusterCountOf(unsigned long long lba, unsigned long sectorCount) {
    unsigned long long const first = lba & ~((1ull << kClusterShift) - 1);
    return static_cast<unsigned long>(((lba + sectorCount - 1 - first) >> kClusterShift) + 1);
}

// Grows the open run by the entry's cluster or opens a new one.
void extendRuns(ClusterRun* runs, unsigned long& runCount, CATEntry const& entry) {
    // Only the last run is compared, so the runs keep the order of the entries, which is the order
    // of the data. Clusters 10, 11, 20 of one zone give a run of 2 at 10 and a run of 1 at 20; 10,
    // 20, 11 give three runs. The caller's array needs room for one run per cluster in the worst
    // case.
    if (runCount != 0) {
        ClusterRun& run = runs[runCount - 1];
        if (run.zoneNumber == entry.GetZoneNumber() &&
            run.startCluster + run.numberOfClusters == entry.GetClusterNumber()) {
            ++run.numberOfClusters;
            return;
        }
    }
    runs[runCount++] = {entry.GetZoneNumber(), entry.GetClusterNumber(), 1};
}

// Hands out the clusters of runs one after another.
struct RunCursor {
    ClusterRun const* runs;
    unsigned long run = 0;
    uint32_t used = 0;

    void assign(CATEntry& entry) {
        // Moves on only when another cluster is asked for, so the entry after the last run is not
        // read. Runs of 2 at 100 and 1 at 300 yield 100, 101, 300. There is no end check: callers
        // may assign no more clusters than the runs hold.
        if (used == runs[run].numberOfClusters) {
            ++run;
            used = 0;
        }
        entry.SetZoneNumber(runs[run].zoneNumber);
        entry.SetClusterNumber(runs[run].startCluster + used);
        ++used;
    }
};

// A run of clusters to free, merged while the clusters follow each other.
struct PendingFree {
    // A count of zero means that nothing is pending.
    ClusterRun run{0, 0, 0};

    // A cluster that does not continue the pending run first sends that run off, then starts a new
    // one. The last run stays pending until the user calls flush, as there is no destructor to do
    // it.
    void add(CATEntry const& entry, IOTracker& iot) {
        if (run.numberOfClusters != 0 && run.zoneNumber == entry.GetZoneNumber() &&
            run.startCluster + run.numberOfClusters == entry.GetClusterNumber()) {
            ++run.numberOfClusters;
            return;
        }
        flush(iot);
        run = {entry.GetZoneNumber(), entry.GetClusterNumber(), 1};
    }
    void flush(IOTracker& iot) {
        if (run.numberOfClusters != 0) {
            // A failure is only traced, so the caller's operation goes on; the cost is clusters
            // that may stay marked as in use.
            StatusCode const status = ClusterManager::GetInstance()->DeallocateClusters(run, iot);
            if (status != StatusCode::Success) {
                tracef(
                    catmTraceErrorFlow,
                    "%s:%u ClusterRangePopulate::DeallocateClusters - possible cluster run leak (%lu, %lu, "
                    "%lu) due to error 0x%8.8lx\n",
                    __FILE__, unsigned(__LINE__), (unsigned long)run.zoneNumber,
                    (unsigned long)run.startCluster, (unsigned long)run.numberOfClusters,
                    (unsigned long)status.GetCode());
            }
            // Reset after a failure too, so the same run is not freed a second time by the next
            // flush.
            run.numberOfClusters = 0;
        }
    }
};

}  // namespace

bool CATManager::rangeRefused(unsigned long long lba, unsigned long sectorCount) const {
    // Compares exclusive ends, with mMaxInternalLba as the last valid LBA. If that is 999, 8
    // sectors at 992 end at 1000 and pass, while 8 at 993 end at 1001 and are refused.
    if (lba + sectorCount <= mMaxInternalLba + 1) {
        return false;
    }
    catmTraceErrorFlow << "LBA Out of range " << HexPrint(lba + sectorCount, false) << " > "
                       << HexPrint(mMaxInternalLba + 1, false) << std::endl;
    return true;
}

// On success it returns with mCATMLock still held exclusively, and the caller must finish with
// CATEntryComplete, which releases it. On any error the lock is already released here and
// CATEntryComplete must not follow.
StatusCode CATManager::ClusterRangeGet(unsigned long lun, unsigned long long& lba, unsigned long sectorCount,
                                       CATEntries& entries, unsigned long& clusterCount, IOTracker& tracker) {
    mCATMLock.LockExclusive();
    if (rangeRefused(lba, sectorCount)) {
        mCATMLock.LockRelease();
        return StatusCode::CATM_LBAOutOfRange;
    }
    clusterCount = clusterCountOf(lba, sectorCount);
    StatusCode const status = mCATLookupTable.GetCATEntry(entries, lun, lba, clusterCount, tracker);
    if (status != StatusCode::Success) {
        mCATMLock.LockRelease();
    }
    return status;
}

StatusCode CATManager::CATEntryComplete(CATEntries& entries, IOTracker& tracker, bool write) {
    StatusCode const status = mCATLookupTable.Complete(entries, tracker, write);
    // Released whatever Complete reports, since this is the closing half of ClusterRangeGet.
    mCATMLock.LockRelease();
    return status;
}

// Takes no lock itself, unlike ClusterRangeGet. newClusters returns how many clusters were
// missing, and runs receives old and new clusters together in LBA order. With entries at 10, none,
// 11 and a fresh cluster 50, the result is three runs: 10, 50, 11.
StatusCode CATManager::ClusterRangeCheck(unsigned long lun, unsigned long long& lba,
                                         unsigned long sectorCount, ClusterRun* runs, unsigned long& runCount,
                                         unsigned long& newClusters) {
    newClusters = 0;
    uint8_t const tickStart = tick8();
    if (rangeRefused(lba, sectorCount)) {
        return StatusCode::CATM_LBAOutOfRange;
    }
    IOTracker change(IOTracker::ReadWrite);
    auto entries = std::make_unique<CATEntries>();
    unsigned long const n = clusterCountOf(lba, sectorCount);
    StatusCode status = mCATLookupTable.GetCATEntry(*entries, lun, lba, n, change);
    if (status != StatusCode::Success) {
        return status;
    }
    for (unsigned long i = 0; i < n; ++i) {
        newClusters += allocated(entries->entries[i]) ? 0 : 1;
    }
    // One slot per missing cluster covers the worst split, where each lands in a run of its own;
    // the extra slot keeps the array non-empty when none is missing.
    auto fresh = std::make_unique<ClusterRun[]>(newClusters + 1);
    if (newClusters != 0) {
        unsigned long freshCount = 0;
        status =
            ClusterManager::GetInstance()->AllocateClusters(newClusters, 0, freshCount, fresh.get(), change);
        // No entry has been altered yet, so the lookup is closed without a write.
        if (status != StatusCode::Success) {
            (void)mCATLookupTable.Complete(*entries, change, false);
            (void)change.commitIfDirty();
            return status;
        }
    }
    bool changed = false;
    RunCursor cursor{fresh.get()};
    runCount = 0;
    for (unsigned long i = 0; i < n; ++i) {
        CATEntry& entry = entries->entries[i];
        if (!allocated(entry)) {
            cursor.assign(entry);
            stamp(entry, tickStart);
            changed = true;
        } else if (entry.GetTimestamp() != tickStart || movedHash(entry)) {
            stamp(entry, tickStart);
            changed = true;
        }
        extendRuns(runs, runCount, entry);
    }
    status = mCATLookupTable.Complete(*entries, change, changed);
    (void)change.commitIfDirty();
    return status;
}

// Looks up every tag while testing whether all clusters form one run, then either keeps that run
// or moves the whole unit to fresh clusters. Results go to the tags' heads as well as to the
// return value: one out-of-range tag is refused alone, but a failed lookup or allocation ends the
// unit.
StatusCode CATManager::ClusterRangePopulate(PostWriteElem& element, unsigned long& clusterCount,
                                            ClusterRun* runs, unsigned long& runCount) {
    uint8_t const tickStart = tick8();
    clusterCount = 0;
    bool contiguous = true;
    bool changed = false;
    unsigned long k = 0;
    IOTracker change(IOTracker::ReadWrite);
    auto entries = std::make_unique<CATEntries[]>(element.numEntries);
    bool looked[PostWriteElem::kMaxEntries] = {};
    unsigned long counts[PostWriteElem::kMaxEntries] = {};
    // Each successful lookup has to be matched by one Complete, so the loop carries on past an
    // error and reports the first one. With write false, stamps already made in the entries are
    // not written.
    auto completeAll = [&](bool write) {
        StatusCode first = StatusCode::Success;
        for (uint32_t i = 0; i < element.numEntries; ++i) {
            if (looked[i]) {
                StatusCode const status = mCATLookupTable.Complete(entries[i], change, write);
                if (status != StatusCode::Success && first == StatusCode::Success) {
                    first = status;
                }
            }
        }
        return first;
    };
    bool anyLooked = false;
    for (uint32_t i = 0; i < element.numEntries; ++i) {
        PostWriteElem::Entry& tag = element.entries[i];
        // A refused tag keeps looked false and a count of zero, so it adds no clusters and the
        // later steps pass over it.
        if (rangeRefused(tag.lba, tag.length)) {
            tag.head->mStatus = StatusCode::CATM_LBAOutOfRange;
            continue;
        }
        counts[i] = clusterCountOf(tag.lba, tag.length);
        StatusCode const status =
            mCATLookupTable.GetCATEntry(entries[i], tag.lun, tag.lba, counts[i], change);
        tag.head->mStatus = status;
        if (status != StatusCode::Success) {
            tracef(catmTraceErrorFlow, "%s:%u ClusterRangePopulate::GetCATEntry failed req = %ld\n", __FILE__,
                   unsigned(__LINE__), long(k));
            (void)completeAll(false);
            (void)change.commitIfDirty();
            return status;
        }
        looked[i] = true;
        anyLooked = true;
        // k runs on across tags, so the run must also continue over tag borders. Clusters 40, 41
        // in the first tag and 42 in the second match 40 + k for k = 0, 1, 2; a 43 in the second
        // would not equal 40 + 2. Once the test fails, later tags are still looked up, because
        // their entries are needed for the move.
        for (unsigned long e = 0; contiguous && e < counts[i]; ++e) {
            CATEntry& entry = entries[i].entries[e];
            if (!allocated(entry)) {
                contiguous = false;
                break;
            }
            if (k == 0) {
                // The count stays 0 until the scan of all tags has confirmed the run and the total
                // is known.
                runs[0] = {entry.GetZoneNumber(), entry.GetClusterNumber(), 0};
            }
            if (entry.GetZoneNumber() != runs[0].zoneNumber ||
                entry.GetClusterNumber() != runs[0].startCluster + k) {
                contiguous = false;
                break;
            }
            if (entry.GetTimestamp() != tickStart || movedHash(entry)) {
                stamp(entry, tickStart);
                changed = true;
            }
            ++k;
        }
        clusterCount += counts[i];
    }
    // Also taken when every tag was refused: the run then has zero clusters, nothing is allocated,
    // and the function returns LastStatusCode further down.
    if (contiguous) {
        runCount = 1;
        runs[0].numberOfClusters = static_cast<uint32_t>(clusterCount);
    } else if (clusterCount != 0) {
        // Allocates for the entire unit, not just for missing clusters, and does so before any old
        // cluster is freed, so the unit cannot be given its own old clusters while a failure still
        // leaves the old mapping in use.
        StatusCode const status =
            ClusterManager::GetInstance()->AllocateClusters(clusterCount, 0, runCount, runs, change);
        if (status != StatusCode::Success) {
            // Running into too many runs is passed to the caller without a trace; other errors are
            // traced as well.
            if (status != StatusCode::CM_TooManyRuns) {
                tracef(catmTraceErrorFlow, "%s:%u ClusterRangePopulate::AllocateCluster failed (%s)\n",
                       __FILE__, unsigned(__LINE__), status.Dump().c_str());
            }
            (void)completeAll(false);
            (void)change.commitIfDirty();
            return status;
        }
        changed = true;
        RunCursor cursor{runs};
        PendingFree pending;
        for (uint32_t i = 0; i < element.numEntries; ++i) {
            if (!looked[i] || element.entries[i].head->mStatus != StatusCode::Success) {
                continue;
            }
            for (unsigned long e = 0; e < counts[i]; ++e) {
                CATEntry& entry = entries[i].entries[e];
                // The old cluster must be noted before assign overwrites the entry's zone and
                // cluster numbers. Entries in any state but Allocated or Moved are not trusted to
                // name a cluster worth freeing: they are logged, and still receive a new cluster.
                if (allocated(entry)) {
                    if (entry.GetState() == CATEntry::Allocated || entry.GetState() == CATEntry::Moved) {
                        pending.add(entry, change);
                    } else {
                        catmTraceErrorFlow << "Skip freeing cluster : detected bad hash " << entry
                                           << " catEntriesUsed = " << e << std::endl;
                    }
                }
                cursor.assign(entry);
                stamp(entry, tickStart);
            }
        }
        // Sends off the last merged run, which no further add would flush. The frees use the same
        // tracker as the allocation and the entry updates, and the commit follows below.
        pending.flush(change);
    }
    StatusCode result = anyLooked ? completeAll(changed) : StatusCode(StatusCode::LastStatusCode);
    (void)change.commitIfDirty();
    if (result != StatusCode::Success) {
        tracef(catmTraceErrorFlow, "%s:%u ClusterRangePopulate::SetCATEntry failed (%s)\n", __FILE__,
               unsigned(__LINE__), result.Dump().c_str());
    }
    return result;
}
