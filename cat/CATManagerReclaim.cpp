// The cluster-range reads and reclaims of the CAT manager, in the least form the scavenger needs.
#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/ScavengerTicker.h"
#include "journal/IOTracker.h"

#include <cstring>

namespace {

constexpr unsigned kClusterShift = 3;

// Rounds the start down to a cluster boundary first, so a cluster that is only partly covered at
// either end counts in full. Clusters are 8 sectors: lba 10 with 8 sectors gives first = 8, then
// (10 + 8 - 1 - 8) >> 3 = 1, plus 1 makes 2 clusters.
unsigned long clusterCountOf(unsigned long long lba, unsigned long sectorCount) {
    unsigned long long const first = lba >> kClusterShift << kClusterShift;
    return sectorCount == 0
               ? 0
               : static_cast<unsigned long>(((lba + sectorCount - 1 - first) >> kClusterShift) + 1);
}

}  // namespace

// Success leaves mCATMLock held exclusively, to be released by CATEntryComplete or by the reclaim;
// after a failure the caller holds nothing. An empty range, or one of more than kMaxEntries
// clusters, is refused before the lock is taken.
StatusCode CATManager::ClusterRangeGet(unsigned long lun, unsigned long long& lba, unsigned long sectorCount,
                                       CATEntries& entries, unsigned long& clusterCount, IOTracker& tracker) {
    clusterCount = clusterCountOf(lba, sectorCount);
    if (clusterCount == 0 || clusterCount > CATEntries::kMaxEntries) {
        return StatusCode::CATM_LBAOutOfRange;
    }
    mCATMLock.LockExclusive();
    StatusCode const status = mCATLookupTable.GetCATEntry(entries, lun, lba, clusterCount, tracker);
    if (status != StatusCode::Success) {
        mCATMLock.LockRelease();
    }
    return status;
}

// Ends a ClusterRangeGet that succeeded. The lock is let go even when the completion fails, so
// this runs exactly once per successful get.
StatusCode CATManager::CATEntryComplete(CATEntries& entries, IOTracker& tracker, bool write) {
    StatusCode const status = mCATLookupTable.Complete(entries, tracker, write);
    mCATMLock.LockRelease();
    return status;
}

StatusCode CATManager::ClusterRangeReclaim(unsigned long lun, unsigned long long& lba,
                                           unsigned long sectorCount, unsigned long& unallocatedCount) {
    unsigned long skipped = 0;
    return ClusterRangeReclaim(lun, lba, sectorCount, unallocatedCount, false, 0, skipped);
}

StatusCode CATManager::ClusterRangeReclaim(unsigned long lun, unsigned long long& lba,
                                           unsigned long sectorCount, unsigned char tick8AtRead,
                                           unsigned long& skippedCount, unsigned long& unallocatedCount) {
    return ClusterRangeReclaim(lun, lba, sectorCount, unallocatedCount, true, tick8AtRead, skippedCount);
}

StatusCode CATManager::ClusterRangeReclaim(unsigned long lun, unsigned long long& lba,
                                           unsigned long sectorCount, unsigned long& unallocatedCount,
                                           bool useGuard, unsigned char tick8AtRead,
                                           unsigned long& skippedCount) {
    IOTracker ro(IOTracker::ReadOnly);
    CATEntries entries;
    unsigned long n = 0;
    if (StatusCode const status = ClusterRangeGet(lun, lba, sectorCount, entries, n, ro);
        status != StatusCode::Success) {
        return status;
    }
    uint8_t const now = ScavengerTicker::GetInstance()->tick8;
    // Ages are taken modulo 256, so the tick may wrap: now 10 and tick8AtRead 250 are 16 apart,
    // and the guard is 21. An entry stamped at 246 has age 20 and is skipped; one stamped at 245
    // has age 21 and is reclaimed. Without useGuard the guard is 0, and no age lies below it.
    uint8_t const guard = useGuard ? uint8_t(uint8_t(now - tick8AtRead) + 5) : 0;
    ClusterManager* const cm = ClusterManager::GetInstance();
    IOTracker rw(IOTracker::ReadWrite);
    StatusCode result = StatusCode::Success;
    ClusterRun pending{0, 0, 0};
    // Keeps the first failure while the loop goes on. It does not empty pending: the caller
    // replaces the run at once or is done with it.
    auto freePending = [&] {
        if (pending.numberOfClusters != 0) {
            if (StatusCode const status = cm->DeallocateClusters(pending, rw);
                status != StatusCode::Success && result == StatusCode::Success) {
                result = status;
            }
        }
    };
    bool cleared = false;
    for (unsigned long i = 0; i < n; ++i) {
        CATEntry& entry = entries.entries[i];
        if (entry.HasNoCluster()) {
            ++unallocatedCount;
            continue;
        }
        if (uint8_t(now - entry.GetTimestamp()) < guard) {
            ++skippedCount;
            continue;
        }
        uint32_t const zone = entry.GetZoneNumber();
        uint32_t const cluster = entry.GetClusterNumber();
        // Neighbouring clusters of one zone go back in one call: clusters 20, 21 and 22 of zone 7
        // become the run {7, 20, 3}.
        if (pending.numberOfClusters != 0 && pending.zoneNumber == zone &&
            pending.startCluster + pending.numberOfClusters == cluster) {
            ++pending.numberOfClusters;
        } else {
            freePending();
            pending = ClusterRun{zone, cluster, 1};
        }
        // A zone-0 entry is damaged: cleared, never freed.
        if (zone == 0) {
            pending.numberOfClusters = 0;
        }
        std::memset(entry.bytes, 0, 4);
        entry.SetState(CATEntry::Freed);
        entry.SetChangeTick(now);
        cleared = true;
    }
    // A run is freed in the loop only when the next one starts, so the last is still pending here.
    freePending();
    StatusCode const completed = mCATLookupTable.Complete(entries, rw, cleared);
    mCATMLock.LockRelease();
    if (result == StatusCode::Success) {
        result = completed;
    }
    (void)rw.commitIfDirty();
    return result;
}
