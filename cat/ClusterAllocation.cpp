// The cluster manager's free pool and the allocation and release of clusters and zones.
#include <algorithm>
#include <bit>
#include <optional>
#include <ostream>

#include "cat/ClusterManager.h"
#include "cat/ClusterManagerTrace.h"
#include "platform/Clock.h"
#include "platform/LockOrder.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "util/DataAssert.h"
#include "util/Trace.h"
#include "util/Traces.h"
#include "zone/ZoneManager.h"

// ---- The pool ----

unsigned ClusterManager::bucketOf(uint32_t length) {
    // Bucket b holds lengths from 2^b to 2^(b+1) - 1, and the last bucket also takes everything
    // longer: length 5 has bit width 3 and goes to bucket 2 with lengths 4 to 7. The length must
    // be at least 1, since for 0 the subtraction wraps.
    return std::min(unsigned(std::bit_width(length)) - 1, kBuckets - 1);
}

std::vector<ClusterRun> ClusterManager::BucketRuns(unsigned bucket) const {
    return {mBuckets[bucket].begin(), mBuckets[bucket].end()};
}

// The bucket must not be empty. Only the pool and its two totals change: the bitmap and the
// allocated and unallocated counters are left to the caller.
ClusterRun ClusterManager::takeFront(unsigned bucket) {
    ClusterRun const run = mBuckets[bucket].front();
    mBuckets[bucket].pop_front();
    --mPoolRuns;
    mPoolClusters -= run.numberOfClusters;
    return run;
}

// Finds a bucket whose front run may be taken; the run can be shorter than count, so takeRuns
// calls again for the rest. A zoneLimit of 0 means no limit, and the limit itself is still
// allowed. With a limit the search changes the pool, as front runs above it are dropped even if
// nothing is found.
StatusCode ClusterManager::LocateBucket(unsigned long count, unsigned long& bucket, unsigned long zoneLimit) {
    // Rounds up where bucketOf rounds down, so that below the last bucket the front run is long
    // enough: 5 clusters start at bucket 3 (8 to 15), 4 clusters at bucket 2 (4 to 7).
    unsigned const request = count <= 1 ? 0 : std::min(unsigned(std::bit_width(count - 1)), kBuckets - 1);
    auto const usable = [&](unsigned b) {
        while (!mBuckets[b].empty()) {
            if (zoneLimit == 0 || mBuckets[b].front().zoneNumber <= zoneLimit) {
                return true;
            }
            takeFront(b);  // stays free in its bitmap; the zone's next parse pools it again
        }
        return false;
    };
    for (unsigned b = request; b < kBuckets; ++b) {
        if (usable(b)) {
            bucket = b;
            return StatusCode::Success;
        }
    }
    // Nothing at or above the request: go down from the next smaller bucket, so the longest
    // remaining runs come first and the request is split into few pieces.
    for (unsigned b = request; b-- > 0;) {
        if (usable(b)) {
            bucket = b;
            return StatusCode::Success;
        }
    }
    return StatusCode::CM_ZeroClusters;
}

// Both ends are inclusive, so first = last is a run of one cluster. The caller sees to it that the
// clusters are free and not pooled already; nothing here checks for overlap.
void ClusterManager::AddFreeRun(uint32_t zone, uint32_t first, uint32_t last, bool atFront) {
    if (mPoolRuns > kMaxPoolRuns - 1) {
        unsigned long needed = 0;
        // The order of the tests matters: CanZonesBeReclaimed fills in needed, which
        // GetNthZoneInUse then takes. A run in a zone below the needed-th one in use joins a full
        // pool without an eviction, up to kLowZoneAdmissions times, so the pool can grow past
        // kMaxPoolRuns.
        bool const lowZone = mFirstScanDone && CanZonesBeReclaimed(needed) &&
                             zone < GetNthZoneInUse(needed) && mLowZoneRuns < kLowZoneAdmissions;
        if (lowZone) {
            ++mLowZoneRuns;
        } else {
            EvictSmallestRun();
        }
    }
    ClusterRun const run{zone, first, last - first + 1};
    std::deque<ClusterRun>& bucket = mBuckets[bucketOf(run.numberOfClusters)];
    // takeRuns puts the rest of a cut run at the front, where the next search of that bucket meets
    // it first; released runs queue at the back.
    atFront ? bucket.push_front(run) : bucket.push_back(run);
    ++mPoolRuns;
    mPoolClusters += run.numberOfClusters;
}

// Drops the front run of the lowest bucket in use, so the smallest by bucket and not by exact
// length: with runs of 7 and 4 in bucket 2, the one in front goes. Its clusters stay free in the
// bitmap.
void ClusterManager::EvictSmallestRun() {
    for (unsigned b = 0; b < kBuckets; ++b) {
        if (!mBuckets[b].empty()) {
            takeFront(b);
            return;
        }
    }
    CM_ERROR_AT("EvictSmallestRun: No match found - all buckets must be empty\n");
}

void ClusterManager::EvictClustersInZone(uint32_t zone) {
    for (std::deque<ClusterRun>& bucket : mBuckets) {
        // A partition keeps the runs of the zone intact behind the returned position, so the loop
        // below can still read their lengths for the totals; the elements left behind by a
        // remove_if would be unspecified. Being stable, it also keeps the order of the runs that
        // stay.
        auto const gone = std::stable_partition(
            bucket.begin(), bucket.end(), [zone](ClusterRun const& run) { return run.zoneNumber != zone; });
        for (auto it = gone; it != bucket.end(); ++it) {
            --mPoolRuns;
            mPoolClusters -= it->numberOfClusters;
        }
        bucket.erase(gone, bucket.end());
    }
}

void ClusterManager::emptyBuckets() {
    for (std::deque<ClusterRun>& bucket : mBuckets) {
        bucket.clear();
    }
    mPoolRuns = 0;
    mPoolClusters = 0;
}

// ---- Counters ----

bool ClusterManager::zoneCounted(uint32_t zone) const {
    // Before the first scan is done, a zone counts only if its bit is set: zone 10 is bit 2 of
    // byte 1. DeallocateClusters asks this to decide whether freed clusters move between the
    // counters.
    return mFirstScanDone || (zone < mCounted.size() * 8 && (mCounted[zone / 8] >> (zone % 8) & 1u) != 0);
}

void ClusterManager::markCounted(uint32_t zone) {
    if (zone < mCounted.size() * 8) {
        mCounted[zone / 8] |= uint8_t(1u << (zone % 8));
    }
}

// The overdrawn text is a format that takes the amount as %lu and the unallocated count as %llu,
// in that order.
void ClusterManager::moveToAllocated(uint64_t amount, char const* overdrawn) {
    if (m_unallocated_clusters < amount) {
        tracef(cmTraceErrorFlow, overdrawn, (unsigned long)amount,
               (unsigned long long)m_unallocated_clusters);
        // Raised first so that the unsigned subtraction ends at 0 instead of wrapping: with 3
        // unallocated and an amount of 8, the count ends at 0 and the allocated count still grows
        // by 8.
        m_unallocated_clusters = amount;
    }
    m_unallocated_clusters -= amount;
    m_allocated_clusters += amount;
}

// The allocated count stops at 0 rather than wrapping, while the unallocated count grows by the
// full amount.
void ClusterManager::moveToUnallocated(uint64_t amount) {
    m_allocated_clusters -= std::min<uint64_t>(m_allocated_clusters, amount);
    m_unallocated_clusters += amount;
}

uint64_t ClusterManager::NeededZones() const {
    uint64_t const perZone = m_clusters_per_zone;
    // Adding a whole zone before dividing keeps one zone more than the full ones. Slack aside, at
    // 1000 clusters a zone both 2000 and 2500 allocated clusters need 3 zones. A zone size of 0
    // answers 0 instead of dividing by it.
    return perZone == 0 ? 0 : (m_allocated_clusters + perZone + kNeededSlack) / perZone;
}

bool ClusterManager::CanZonesBeReclaimed(unsigned long& needed) const {
    needed = NeededZones();
    return mZonesInUse > needed;
}

// ---- Allocation ----

namespace {
char const kWholeRunOverdrawn[] =
    "FAILURE: CM::AllocateClusters usedRun.numberOfClusters(%lu) > "
    "m_unallocated_clusters(%llu), adjusting to prevent going negative\n";
char const kCutRunOverdrawn[] =
    "FAILURE: CM::AllocateClusters clustersUsed(%lu) > m_unallocated_clusters(%llu), "
    "adjusting to prevent going negative\n";
}  // namespace

// Takes runs from the pool, trims them, then marks them in the bitmap, all under the bucket lock.
// The counters move when a run is taken, before its bits are set, so each failure path has to move
// back whatever was not marked. A request for count clusters fills at most count entries of runs,
// since each covers at least one cluster.
StatusCode ClusterManager::AllocateClusters(unsigned long count, unsigned long zoneLimit,
                                            unsigned long& runCount, ClusterRun* runs, IOTracker& iot) {
    DiagnosticContextOf<CMAllocateContext> context{uint32_t(count)};
    StatusCode injected = StatusCode::Success;
    if (mErrorInjection.injectReturn(kAllocateZeroFree, StatusCode::CM_ZeroClusters, injected)) {
        return injected;
    }
    // Asked before the lock is taken: afterwards the lock carries this transaction's ID, and a new
    // hold could not be told from an extended one.
    bool const fresh = mBucketLock.GetTransID() != iot.getID();
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mBucketLock, iot);
    beginChange(iot, fresh);
    AllocationPass pass{count, zoneLimit, mPoolRuns > kConsolidatingRuns, runCount, runs};
    ++m_allocation_calls;
    mClustersRequested += uint32_t(count);
    // Zeroed before takeRuns, which uses it as the index of the next entry to fill.
    runCount = 0;
    if (StatusCode const status = takeRuns(pass, iot); status != StatusCode::Success) {
        moveToUnallocated(pass.moved);  // the runs taken and not marked
        return status;
    }
    // With many runs in the pool, the first run was taken whole and small runs now replace part of
    // it. For 100 clusters from a run of 1000, small runs of 5 and 3 lower used to 92; the other
    // 908 go back to the pool, and 92 + 5 + 3 is still 100.
    if (pass.consolidating && runCount > 0) {
        addSmallRuns(pass);
        uint32_t const tail = uint32_t(runs[0].numberOfClusters - pass.used);
        if (tail > 0) {
            AddFreeRun(runs[0].zoneNumber, runs[0].startCluster + uint32_t(pass.used),
                       runs[0].startCluster + runs[0].numberOfClusters - 1, false);
            if (runCount > 1) {
                tracef(cmTraceVRBLFlow,
                       "CM::Allocate() for %lu clusters, final run count = %lu, clusters returned from first "
                       "run = "
                       "%lu\n",
                       count, runCount, (unsigned long)tail);
            }
            runs[0].numberOfClusters = uint32_t(pass.used);
            DATA_ASSERT_BINARY(uint64_t(m_allocated_clusters), >=, uint64_t(tail));
            moveToUnallocated(tail);
            pass.moved -= tail;
        }
    }
    if (StatusCode const status = markRunsAllocated(runCount, runs, iot); status != StatusCode::Success) {
        return status;
    }
    // Checked after the tail went back, so that the pool is judged by what it really has left.
    if (mPoolClusters < kLowPoolClusters) {
        InitiateBackgroundScan(false, false);
    }
    return StatusCode::Success;
}

// Each turn takes the front run of one bucket until the request is covered. On a failure the runs
// taken so far stay in pass.runs, and pass.moved tells the caller how much to move back in the
// counters.
StatusCode ClusterManager::takeRuns(AllocationPass& pass, IOTracker& iot) {
    unsigned long remaining = pass.count;
    while (remaining > 0) {
        unsigned long bucket = 0;
        if (StatusCode const status = locateOrAddZone(remaining, bucket, pass.zoneLimit, iot);
            status != StatusCode::Success) {
            return status;
        }
        ClusterRun const run = takeFront(unsigned(bucket));
        touchZone(run.zoneNumber);
        ClusterRun& out = pass.runs[pass.runCount++];
        // The whole run is counted as allocated for now, and pass.used notes the part the request
        // needs. The rest is held back from the pool until addSmallRuns has compared it with the
        // small runs.
        if (pass.consolidating && pass.runCount == 1) {
            out = run;
            moveToAllocated(run.numberOfClusters, kWholeRunOverdrawn);
            pass.moved += run.numberOfClusters;
            pass.used = std::min<unsigned long>(remaining, run.numberOfClusters);
            remaining -= pass.used;
            continue;
        }
        uint32_t const take =
            uint32_t(std::min<unsigned long>({remaining, run.numberOfClusters, mMaxRunLength}));
        // The unused end returns to the pool at once: 10 clusters from a run of 16 starting at 40
        // take 40 to 49, and 50 to 55 go back.
        if (take < run.numberOfClusters) {
            AddFreeRun(run.zoneNumber, run.startCluster + take, run.startCluster + run.numberOfClusters - 1,
                       true);
        }
        out = {run.zoneNumber, run.startCluster, take};
        moveToAllocated(take, kCutRunOverdrawn);
        pass.moved += take;
        remaining -= take;
    }
    return StatusCode::Success;
}

StatusCode ClusterManager::locateOrAddZone(unsigned long remaining, unsigned long& bucket,
                                           unsigned long zoneLimit, IOTracker& iot) {
    if (LocateBucket(remaining, bucket, zoneLimit) == StatusCode::Success) {
        return StatusCode::Success;
    }
    // A new zone could lie above the limit, so a limited request fails here instead of growing the
    // pool.
    if (zoneLimit != 0) {
        CM_ERROR_AT("No clusters available below zone: %u, returning CM_ZeroClusters\n", unsigned(zoneLimit));
        return StatusCode::CM_ZeroClusters;
    }
    if (m_unallocated_clusters > 0) {
        cmTraceErrorFlow << "Allocating a new Zone synchronously since Free Cluster pool empty, even "
                            "though there are "
                         << m_unallocated_clusters << " Clusters unallocated" << std::endl;
    }
    // AddNewZone reports no status; whether it helped shows only in the second search of the pool.
    AddNewZone(iot);
    if (LocateBucket(remaining, bucket, zoneLimit) != StatusCode::Success) {
        CM_ERROR_AT("Free cluster pool empty - allocation failed\n");
        return StatusCode::CM_ZeroClusters;
    }
    return StatusCode::Success;
}

// Uses up small runs in place of clusters of the first run, keeping the total equal to the request
// and the number of runs at 4 or fewer. If the first run is needed in full, its spare part is 0
// and the loop stops at the first candidate.
void ClusterManager::addSmallRuns(AllocationPass& pass) {
    while (pass.runCount <= 3) {
        unsigned long bucket = 0;
        if (LocateBucket(1, bucket, pass.zoneLimit) != StatusCode::Success) {
            break;
        }
        ClusterRun const& small = mBuckets[bucket].front();
        // The run must be shorter than used, so the first run keeps at least one cluster. It must
        // also be under an eighth of the first run's spare part: with 1000 taken and 100 used,
        // that is 900 >> 3 = 112, so a run of 5 passes and one of 112 does not.
        if (small.numberOfClusters >= pass.used ||
            small.numberOfClusters >= (pass.runs[0].numberOfClusters - pass.used) >> 3) {
            break;
        }
        // This ends the life of the element that small refers to, so from here on only the copy is
        // used.
        ClusterRun const run = takeFront(unsigned(bucket));
        touchZone(run.zoneNumber);
        pass.runs[pass.runCount++] = run;
        pass.used -= run.numberOfClusters;
        moveToAllocated(run.numberOfClusters, kWholeRunOverdrawn);
        pass.moved += run.numberOfClusters;
    }
}

// Marks in order and stops at the first failure. Runs before that one keep their bits and their
// place in the allocated count.
StatusCode ClusterManager::markRunsAllocated(unsigned long runCount, ClusterRun* runs, IOTracker& iot) {
    for (unsigned long i = 0; i < runCount; ++i) {
        StatusCode const status = SetClusterState(runs[i], true, iot);
        if (status != StatusCode::Success) {
            CM_ERROR_AT("Error marking allocated clusters as allocated in the bitmap\n");
            // The runs from this one on changed no bit: the counters give them back.
            uint64_t unmarked = 0;
            for (unsigned long j = i; j < runCount; ++j) {
                unmarked += runs[j].numberOfClusters;
            }
            moveToUnallocated(unmarked);
            return status;
        }
    }
    return StatusCode::Success;
}

// ---- Deallocation ----

StatusCode ClusterManager::validateRun(ClusterRun const& run, IOTracker& iot) {
    unsigned long zone = run.zoneNumber;
    StatusCode const status = ZoneManager::GetInstance()->CheckZoneValid(zone, iot);
    if (status != StatusCode::Success) {
        CM_ERROR_AT("2. Invalid ZoneNumber %u\n", run.zoneNumber);
        return status;
    }
    bool owned = false;
    if (mZoneSpaceBitmap.GetZoneBitmapState(run.zoneNumber, owned) != StatusCode::Success) {
        CM_ERROR_AT("Error validating zone %u\n", run.zoneNumber);
        return StatusCode::CM_InvalidZoneNumber;
    }
    if (!owned) {
        CM_ERROR_AT("1. Zone %u not allocated to the ClusterManager\n", run.zoneNumber);
        return StatusCode::CM_InvalidZoneNumber;
    }
    // Must come before the end is computed: a zero length at start 5 would give last = 4 and pass
    // the range check.
    if (run.numberOfClusters == 0) {
        CM_ERROR_AT("Zero length ClusterRun being deallocated\n");
        return StatusCode::CM_InvalidCluster;
    }
    // Added in 64 bits, so that a large start and length cannot wrap to a small cluster number.
    // With 1000 clusters a zone, start 990 and length 10 end at 999 and pass; length 11 ends at
    // 1000 and is refused.
    uint64_t const last = uint64_t(run.startCluster) + run.numberOfClusters - 1;
    if (last > m_clusters_per_zone - 1) {
        CM_ERROR_AT("End of ClusterRun being deallocated goes off the end of the bitmap\n");
        CM_ERROR_AT("ClusterRun is from %u to %u, largest valid ClusterNumber in bitmap is %u\n",
                    run.startCluster, unsigned(last), m_clusters_per_zone - 1);
        return StatusCode::CM_InvalidCluster;
    }
    return StatusCode::Success;
}

// Clears the run's bits, moves the counters and returns the run to the pool. The bucket lock is
// taken before the bitmaps' lock, as in the other methods here that need both. The run is
// validated before anything is changed, so a refused run leaves pool, counters and bitmaps as they
// were.
StatusCode ClusterManager::DeallocateClusters(ClusterRun& run, IOTracker& iot) {
    DiagnosticContextOf<CMDeallocateContext> context(run);
    StatusCode injected = StatusCode::Success;
    if (mErrorInjection.injectReturn(kDeallocateInvalid, StatusCode::CM_InvalidCluster, injected)) {
        return injected;
    }
    bool const fresh = mBucketLock.GetTransID() != iot.getID();
    ExtendingLockObject::ExtendingExclusiveLockInstance bucketHold(&mBucketLock, iot);
    // Under a bucket hold the transaction had already, the take waits for nothing (see TakeBackRefused).
    std::optional<lockorder::Unordered> underBucket;
    if (!fresh) {
        underBucket.emplace();
    }
    ExtendingLockObject::ExtendingExclusiveLockInstance zoneHold(&mZoneSpaceBitmap.m_zonespace_bitmap_lock,
                                                                 iot);
    // The exemption from the lock order covers that one take and ends here.
    underBucket.reset();
    beginChange(iot, fresh);
    StatusCode status = validateRun(run, iot);
    if (status != StatusCode::Success) {
        return status;
    }
    touchZone(run.zoneNumber);
    ++m_deallocation_calls;
    mClustersFreed += run.numberOfClusters;
    unsigned long freed = 0;
    // freed receives the number of bits that really changed: for a run of 8 with 3 clusters
    // already free it is 5, so the counters move by 5 and the run is not pooled below.
    status = SetClusterState(run, false, iot, &freed);
    if (status != StatusCode::Success) {
        return status;
    }
    if (zoneCounted(run.zoneNumber)) {
        moveToUnallocated(freed);  // a cluster that was free already moves nothing
    }
    status = mZoneSpaceBitmap.SetSpaceBitmapState(run.zoneNumber, true, iot);
    // A run that was partly free may be pooled already: the zone's next parse pools it once.
    if (mZoneBeingParsed != run.zoneNumber && freed == run.numberOfClusters) {
        AddFreeRun(run.zoneNumber, run.startCluster, run.startCluster + run.numberOfClusters - 1, false);
    }
    return status;
}

// ---- A refused commit ----

void ClusterManager::beginChange(IOTracker& iot, bool fresh) {
    // A transaction that takes the lock anew starts a change of its own: whatever an earlier one
    // changed was committed (or left nothing to take back) when it let the lock go.
    if (!fresh && mPending.transaction == iot.getID()) {
        // A nested call, such as AddNewZone within AllocateClusters, keeps the first snapshot, so
        // a refusal goes back to the state before the whole transaction.
        return;
    }
    // Has to run before the first change to a counter, since TakeBackRefused restores exactly
    // these values.
    mPending.transaction = iot.getID();
    mPending.allocated = m_allocated_clusters;
    mPending.unallocated = m_unallocated_clusters;
    mPending.zonesInUse = mZonesInUse;
    mPending.zones.clear();
}

// Notes a zone whose pooled runs or bits this transaction may change, once however often it is
// touched. A zone left out would keep its altered runs in the pool after a refused commit.
void ClusterManager::touchZone(uint32_t zone) {
    if (std::find(mPending.zones.begin(), mPending.zones.end(), zone) == mPending.zones.end()) {
        mPending.zones.push_back(zone);
    }
}

// A commit that went through needs nothing here: the next change overwrites the snapshot.
void ClusterManager::commitEnded(IOTracker& iot, bool refused) {
    if (refused) {
        GetInstance()->TakeBackRefused(iot);
    }
}

// Brings memory back in line with the disks in a fixed order: counters from the snapshot, bitmaps
// read again, then the pool of each touched zone rebuilt from those bitmaps. Pooling before the
// reload would use the refused bits.
void ClusterManager::TakeBackRefused(IOTracker& iot) {
    if (mPending.transaction != iot.getID() || mBucketLock.GetTransID() != iot.getID()) {
        return;  // the transaction changed nothing here
    }
    ExtendingLockObject::ExtendingExclusiveLockInstance bucketHold(&mBucketLock, iot);
    // Every other holder of the bitmaps' lock holds the bucket lock first, which is this
    // transaction's: the take waits for nothing, also under the zone table lock the transaction holds.
    std::optional<lockorder::Unordered> underBucket(std::in_place);
    ExtendingLockObject::ExtendingExclusiveLockInstance zoneHold(&mZoneSpaceBitmap.m_zonespace_bitmap_lock,
                                                                 iot);
    underBucket.reset();
    CM_ERROR_AT("Commit of transaction 0x%x refused: the free pool and the counters are taken back\n",
                unsigned(iot.getID()));
    m_allocated_clusters = mPending.allocated;
    m_unallocated_clusters = mPending.unallocated;
    mZonesInUse = mPending.zonesInUse;
    // The cached answer may count a zone that the refused transaction had added.
    mNthArgument = mNthAnswer = 0;
    // The journal has marked what the transaction wrote as not valid: these reads come from the disks.
    if (StatusCode const status = mZoneSpaceBitmap.Reload(iot); status != StatusCode::Success) {
        CM_ERROR_AT("Unable to read the zone and space bitmaps again: %s\n", status.Dump().c_str());
    }
    for (uint32_t const zone : mPending.zones) {
        // Evicted whether or not the zone is still owned: one that the refused transaction added
        // is no longer owned after the reload, and its runs must not stay in the pool.
        EvictClustersInZone(zone);
        bool owned = false;
        if (mZoneSpaceBitmap.GetZoneBitmapState(zone, owned) == StatusCode::Success && owned) {
            if (StatusCode const status = repoolZone(zone, iot); status != StatusCode::Success) {
                CM_ERROR_AT("Unable to pool Zone %u again: %s\n", zone, status.Dump().c_str());
            }
        }
    }
    // Forgotten, so that the same snapshot is not applied a second time.
    mPending = PendingChange{};
}

// ---- Zones ----

void ClusterManager::giveZoneBack(unsigned long zone, IOTracker& iot) {
    // Only error paths give a zone back: one the zone manager keeps is lost to the cluster manager.
    if (StatusCode const status = ZoneManager::GetInstance()->DeallocateZone(zone, iot);
        status != StatusCode::Success) {
        CM_ERROR_AT("Unable to give Zone %lu back: %s\n", zone, status.Dump().c_str());
    }
}

// Gets a zone from the zone manager, sets its ownership bit, clears its cluster bits and parses it
// into the pool. There is no status: after a failure the steps done so far are undone and the pool
// simply gains nothing. Callers must look in the pool again.
void ClusterManager::AddNewZone(IOTracker& iot) {
    bool const fresh = mBucketLock.GetTransID() != iot.getID();
    ExtendingLockObject::ExtendingExclusiveLockInstance bucketHold(&mBucketLock, iot);
    // Under a bucket hold the transaction had already, the take waits for nothing (see TakeBackRefused).
    std::optional<lockorder::Unordered> underBucket;
    if (!fresh) {
        underBucket.emplace();
    }
    ExtendingLockObject::ExtendingExclusiveLockInstance zoneHold(&mZoneSpaceBitmap.m_zonespace_bitmap_lock,
                                                                 iot);
    underBucket.reset();
    beginChange(iot, fresh);
    unsigned long zone = 0;
    if (ZoneManager::GetInstance()->AllocateZone(zone, iot) != StatusCode::Success) {
        CM_ERROR_AT("Error allocating new Zone\n");
        return;
    }
    // The bitmap has no bit for such a zone, so it could never be recorded as owned.
    if (zone >= mZoneSpaceBitmap.BitCount()) {
        giveZoneBack(zone, iot);
        return;
    }
    uint32_t const z = uint32_t(zone);
    // Noted before the first bit changes, so that a refused commit also covers this zone.
    touchZone(z);
    cmTraceVRBMFlow << "Adding zone = " << z << " to the Zone bitmap in the CM" << std::endl;
    bool owned = false;
    if (mZoneSpaceBitmap.GetZoneBitmapState(z, owned) != StatusCode::Success) {
        CM_ERROR_AT("Error getting Zone bitmap state for zone: %u\n", z);
        giveZoneBack(zone, iot);
        return;
    }
    // The zone manager handed out a zone that the bitmap shows as owned. Its runs leave the pool
    // and its clusters are all marked allocated, so that none of them is given out; the zone is
    // not handed back, and mZonesInUse stays as it is.
    if (owned) {
        CM_ERROR_AT("Zone %u is already owned by the cluster manager!\n", z);
        EvictClustersInZone(z);
        if (SetCompleteClusterBitmap(z, true, iot) != StatusCode::Success) {
            CM_ERROR_AT("Unable to set all bits in cluster bitmap for zone %u to allocated!\n", z);
            cmTraceVRBMFlow << "Error setting zone bitmap state to allocated in error path for zone " << z
                            << std::endl;
        }
        return;
    }
    StatusCode status = mZoneSpaceBitmap.SetZoneBitmapState(z, true, iot);
    if (status == StatusCode::Success) {
        mErrorInjection.injectInline(kSetZoneBitmapFail, StatusCode::InvalidZoneNumber, status);
    }
    if (status != StatusCode::Success) {
        CM_ERROR_AT("Error setting Zone bitmap state for zone: %u\n", z);
        bool stillOwned = false;
        // The failure may have come after the bit was set, as with the injected error, so the bit
        // is read again and cleared only if it is there.
        if (mZoneSpaceBitmap.GetZoneBitmapState(z, stillOwned) == StatusCode::Success && stillOwned &&
            mZoneSpaceBitmap.SetZoneBitmapState(z, false, iot) != StatusCode::Success) {
            CM_ERROR_AT("Error setting Zone bitmap state\n");
        }
        giveZoneBack(zone, iot);
        cmTraceVRBMFlow << "Error setting zone bitmap state for zone " << z << std::endl;
        return;
    }
    if (SetCompleteClusterBitmap(z, false, iot) != StatusCode::Success) {
        CM_ERROR_AT("Error setting cluster bitmap to zero for Zone %u\n", z);
        // The bit goes first: once the zone is given back the zone manager no longer knows it.
        if (mZoneSpaceBitmap.SetZoneBitmapState(z, false, iot) != StatusCode::Success) {
            CM_ERROR_AT("Error setting Zone bitmap state\n");
        }
        giveZoneBack(zone, iot);
        cmTraceVRBMFlow << "Error setting cluster bitmap to zero for zone " << z << std::endl;
        return;
    }
    RecoveryBlock::_ZISRecovery::_ZoneOwnership owner{};
    owner.kind = RecoveryBlock::_ZISRecovery::_ZoneOwnership::CM;
    // Traced there; the owner record only leads a region found on disk back to its owner, and the
    // zone serves without it.
    (void)ZoneManager::GetInstance()->SetZoneOwnership(zone, owner, iot);
    if (ParseClusterBitmap(z, true, iot) != StatusCode::Success) {
        CM_ERROR_AT("Error parsing new Zone\n");
        if (mZoneSpaceBitmap.SetZoneBitmapState(z, false, iot) != StatusCode::Success) {
            CM_ERROR_AT("Error setting Zone bitmap state\n");
        }
        // Unlike the earlier failures, this one also clears the space bit, so that the zone is not
        // left marked as having room.
        if (mZoneSpaceBitmap.SetSpaceBitmapState(z, false, iot) != StatusCode::Success) {
            CM_ERROR_AT("Error setting Space bitmap state for zone: %u\n", z);
        }
        giveZoneBack(zone, iot);
        return;
    }
    // Counted only after every step has succeeded, so the error paths above have nothing to take
    // off.
    ++mZonesInUse;
    mNthArgument = mNthAnswer = 0;
}

// Counts owned zones from 1 in ascending order: with zones 2, 5 and 9 owned, n = 2 gives 5. If n
// is 0 or more than are owned, the answer is the number of owned zones, here 3. The last answer is
// cached, so code that changes which zones are owned must reset it.
unsigned long ClusterManager::GetNthZoneInUse(unsigned long n) {
    if (mNthArgument != 0 && mNthArgument == n && mNthAnswer != 0) {
        return mNthAnswer;
    }
    mNthArgument = n;
    unsigned long found = 0;
    for (uint32_t zone = 0; zone < mZoneSpaceBitmap.BitCount(); ++zone) {
        bool owned = false;
        if (mZoneSpaceBitmap.GetZoneBitmapState(zone, owned) == StatusCode::Success && owned &&
            ++found == n) {
            mNthAnswer = zone;
            return zone;
        }
    }
    mNthAnswer = found;
    return found;
}

StatusCode ClusterManager::ReleaseAllClusters() {
    // Polls once a second, before either lock is taken.
    while (mParsing) {
        taskDelay(sysClkRateGet());
    }
    ExtendingLockObject::ExclusiveLockInstance bucketHold(&mBucketLock);
    ExtendingLockObject::ExclusiveLockInstance zoneHold(&mZoneSpaceBitmap.m_zonespace_bitmap_lock);
    // Zones past the end of the bitmap or beyond the zone table's created entries are not visited.
    uint32_t const zones =
        std::min<uint32_t>(mZoneSpaceBitmap.BitCount(), ZoneManager::GetInstance()->Table().EntriesCreated());
    // Every zone is given back even after one fails; the first failure is the answer.
    StatusCode status = StatusCode::Success;
    for (uint32_t zone = 0; zone < zones; ++zone) {
        bool owned = false;
        if (mZoneSpaceBitmap.GetZoneBitmapState(zone, owned) != StatusCode::Success || !owned) {
            continue;
        }
        EvictClustersInZone(zone);
        // One transaction per zone, so a failed commit for one does not undo the release of
        // another.
        IOTracker iot(IOTracker::ReadWrite);
        StatusCode const freed = ZoneManager::GetInstance()->DeallocateZone(zone, iot);
        // The commit is an argument and so runs even if the zone manager refused; the earlier
        // failure is still the one reported.
        StatusCode const released = firstFailure(freed, iot.commitIfDirty());
        if (released != StatusCode::Success) {
            CM_ERROR_AT("Unable to release Zone %u: %s\n", zone, released.Dump().c_str());
            status = firstFailure(status, released);
        }
    }
    if (mZoneSpaceBitmap.BitCount() != 0) {
        IOTracker iot(IOTracker::ReadWrite);
        StatusCode const zoneBits = mZoneSpaceBitmap.ClearZoneBitmap(iot);
        // The space bitmap is cleared even when clearing the zone bitmap failed, and both share
        // one commit.
        StatusCode const spaceBits = firstFailure(zoneBits, mZoneSpaceBitmap.ClearSpaceBitmap(iot));
        status = firstFailure(status, firstFailure(spaceBits, iot.commitIfDirty()));
    }
    // Pool and counters are emptied even after a failure, which the caller learns of only through
    // the returned status.
    emptyBuckets();
    m_allocated_clusters = 0;
    m_unallocated_clusters = 0;
    mZonesInUse = 0;
    mNthArgument = mNthAnswer = 0;
    return status;
}
