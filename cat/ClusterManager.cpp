// The cluster manager's life: construction, pack load and unload, the task "tClusterM" with its
// scans of the cluster bitmaps, the consistency checks, the dump and the timings.
#include "cat/ClusterManager.h"
#include "cat/ClusterManagerTrace.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <ostream>

#include "journal/J2Manager.h"
#include "layout/UtilizationHooks.h"
#include "platform/Clock.h"
#include "platform/MessageQueues.h"
#include "platform/Semaphores.h"
#include "platform/Tasks.h"
#include "services/ConsistencyCheck.h"
#include "services/FlashConfigData.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "services/scheduler/sched.h"
#include "util/DataAssert.h"
#include "util/DrivePackInfo.h"
#include "util/OsWrappers.h"
#include "util/Trace.h"
#include "util/Traces.h"
#include "zone/ZoneManager.h"

namespace {
// Streams the manager through operator<<, so this shows the short form of Dump without the list of
// zones. GetInstance builds the manager if nothing has used it yet.
void ClusterManagerDiags(std::ostream& out) {
    out << "These are the diags for the ClusterManager\n\n" << *ClusterManager::GetInstance() << "\n";
}

// The cluster manager's row of the debug console's consistency checks.
ConsistencyCheck const clusterCheck(kCheckClusterManager, "cm", "ClusterManager:", 15,
                                    ConsistencyCheck::Of<ClusterManager>::internal,
                                    ConsistencyCheck::Of<ClusterManager>::external);

// A flash value that cannot be read counts as demo mode off. LoadDiskPack asks only while creating
// the record of a new pack, to choose between 30,000 and 32,000 zone-0 bitmaps; changing the flag
// later does not affect a pack that already holds the record.
bool demoMode() {
    uint32_t demo = 0;
    return FlashConfigData::GetInstance()->GetValueUint32(FlashConfigData::DemoMode, demo) ==
               StatusCode::Success &&
           demo != 0;
}
}  // namespace

DiagnosticHandler ClusterManagerDiagnosticsHandler(ClusterManagerDiags, 50);

void CMAllocateContext::DisplayContext(std::ostream& out) {
    out << "ClusterManager::AllocateClusters() context\nnumberOfClusters = " << mNumberOfClusters << "\n";
}

void CMDeallocateContext::DisplayContext(std::ostream& out) {
    out << "ClusterManager::DeallocateClusters() context\nnumberOfClusters = " << mNumberOfClusters
        << ", ZoneNumber = " << mZone << ", start ClusterNumber = " << mStartCluster << "\n";
}

// Never destroyed: tasks may use it until the process ends.
ClusterManager* ClusterManager::GetInstance() {
    // The language runs this initializer once, even when several tasks make the first call
    // together, and the later callers get the same pointer.
    static ClusterManager* const instance = new ClusterManager;
    return instance;
}

// Declares the points at which tests can make the cluster calls and the zone bitmap updates fail.
// The manager is built once per process, so each name is declared once; the module is registered
// after its points are in place.
ClusterManager::ClusterManager() {
    mErrorInjection.declareAPIInjectionPoint("cm.AllocateClusters_ZF", kAllocateZeroFree,
                                             "CM API Error Injection AllocateClusters Fails with Zero Free");
    mErrorInjection.declareAPIInjectionPoint(
        "cm.DeallocateClusters_IC", kDeallocateInvalid,
        "CM API Error Injection DeallocateClusters Fails with Invalid Clusters");
    mErrorInjection.declareAPIInjectionPoint("cm.SetZoneBitmap.Fail.0", kSetZoneBitmapFail,
                                             "CM Setting Zone bitmap fails");
    mErrorInjection.declareAPIInjectionPoint("cm.SaveZoneBitmap.Fail.0", kSaveZoneBitmapFail,
                                             "CM Saving the Zone bitmap fails");
    mErrorInjection.RegisterModule("cm");
}

// Puts the counts and the free pool back to those of a manager without a pack. The call counters
// and mCounted are not touched here; LoadDiskPack clears those itself, so a new caller that needs
// a full reset must do the same.
void ClusterManager::resetCounters() {
    emptyBuckets();
    mLowZoneRuns = 0;
    m_allocated_clusters = 0;
    m_unallocated_clusters = 0;
    mZonesInUse = 0;
    mFirstScanDone = false;
    mPoolMinimum = 0;
    mNthArgument = mNthAnswer = 0;
    mPending = PendingChange{};
}

StatusCode ClusterManager::Initialize() {
    resetCounters();
    return StatusCode::Success;
}

// ---- Pack load and unload ----

StatusCode ClusterManager::LoadDiskPack() {
    stopTask();  // a task left by a load whose later step failed
    resetCounters();
    J2Manager::GetInstance()->addCommitHook(&ClusterManager::commitEnded);
    m_allocation_calls = m_deallocation_calls = 0;
    mAllocationCallsAtScan = mDeallocationCallsAtScan = mClustersRequested = mClustersFreed = 0;
    // One bit per zone, 131,072 / 8 = 16,384 bytes, all clear. A set bit means the zone's clusters
    // are already in the totals, so a bit left from an earlier load would make the first scan
    // leave that zone out.
    mCounted.assign(cm::kMaxZones / 8, 0);
    if (!SystemDrivePackInfo.mZoneSet) {
        cmTraceErrorFlow << "Failed to initialize metadata: " << StatusCode(StatusCode::DiskPackNotLoaded)
                         << std::endl;
        return StatusCode::DiskPackNotLoaded;  // no pack geometry to size the bitmaps by
    }
    // The cluster size must be set before it is read back on the next line, because the bitmap
    // sizes and the clusters per zone below are derived from it. UnloadDiskPack takes the setting
    // away again.
    SystemDrivePackInfo.SetClusterSizeBits(12);
    mClusterSize = SystemDrivePackInfo.mClusterSize;
    bool present = false;
    StatusCode status = mMetaData.IsInitialized(present);
    if (status != StatusCode::Success) {
        cmTraceErrorFlow << "Failed to initialize metadata: " << status << std::endl;
        return status;
    }
    if (present) {
        (void)mBitmapManager.Initialize(&mMetaData, false);  // always Success
        status = mZoneSpaceBitmap.Initialize(&mMetaData, false);
        if (status != StatusCode::Success) {
            return status;
        }
    } else {
        (void)mBitmapManager.Initialize(&mMetaData, true);  // always Success
        // The order matters for a new pack. The bitmap manager has just worked out the size of a
        // cluster bitmap, the three setters put the sizes into the CIS, and only then does
        // InitialCreate write it to the disks. The zone and space bitmaps follow, since they live
        // in the entry just created.
        mMetaData.SetZoneSpaceBitmapSize(cm::kZoneSpaceBitmapSize);
        mMetaData.SetZ0MaxZones(demoMode() ? cm::kZone0BitmapCountDemo : cm::kZone0BitmapCount);
        mMetaData.SetClusterBitmapSize(mBitmapManager.ClusterBitmapSize());
        status = mMetaData.InitialCreate();
        if (status != StatusCode::Success) {
            cmTraceErrorFlow << "Failed to create initial metadata: " << status << std::endl;
            return status;
        }
        status = mZoneSpaceBitmap.Initialize(&mMetaData, true);
        if (status != StatusCode::Success) {
            cmTraceErrorFlow << "Unable to initialize the zone space bitmaps ... " << status << std::endl;
            return status;
        }
        // Comes last because it records segment 0 in the CIS, which must exist by now. A failed
        // write asserts here instead of returning a status.
        DATA_ASSERT(mBitmapManager.InitialCreate() == StatusCode::Success);
    }
    // Taken from the bitmap rather than kept on disk, so the count agrees with the zone bits at
    // the moment of loading.
    mZonesInUse = mZoneSpaceBitmap.CountZoneBits();
    // A zone of a whole number of bitmap bytes; the few clusters of a zone size that is no
    // multiple of 8 clusters (small test regions) stay unused rather than stopping the array.
    m_clusters_per_zone = SystemDrivePackInfo.mZoneSize / mClusterSize / 8 * 8;
    mMaxRunLength = m_clusters_per_zone;
    DATA_ASSERT_BINARY(m_clusters_per_zone % 8, ==, 0u);
    emptyBuckets();
    status = CreateCMThread();
    if (status != StatusCode::Success) {
        cmTraceErrorFlow << "Unable to create ClusterManager thread! " << status << std::endl;
        return status;
    }
    // Looked at every 5 ticks at most: the task's give ends the wait at once.
    while (!mJobReady) {
        (void)semTake(mJobReadySem, 5);  // a time-out only means: look again
    }
    mZoneBeingParsed = 0;
    // An initial request passes the task's pool test whatever the pool holds, and it is the kind
    // of scan that adds full zones to the totals and sets mFirstScanDone.
    InitiateBackgroundScan(true, false);
    return StatusCode::Success;
}

// The task must be gone before anything else is cleared, since it walks the zone and space bitmaps
// that Destroy releases and fills the buckets emptied here. mMetaData is deliberately left alone:
// its state outlives the unload.
StatusCode ClusterManager::UnloadDiskPack() {
    stopTask();
    emptyBuckets();
    mLowZoneRuns = 0;
    m_allocated_clusters = 0;
    m_unallocated_clusters = 0;
    mZoneSpaceBitmap.Destroy();
    // A load that failed for want of pack geometry never set the cluster size, so there may be
    // nothing to unset.
    if (SystemDrivePackInfo.mClusterSet) {
        SystemDrivePackInfo.UnsetClusterSizeBits();
    }
    return StatusCode::Success;
}

// The task ends between two zones, where it holds no lock and no cache range.
void ClusterManager::stopTask() {
    if (mTaskId != 0) {
        mStopRequested = true;
        // The message only ends the wait in msgQReceive; the loop tests mStopRequested before it
        // looks at the contents. If the queue is full the send fails without harm, as the messages
        // already there wake the task just as well.
        ScanMessage const wake{0, 0, 1, {}};
        msgQSend(mQueue, reinterpret_cast<char const*>(&wake), sizeof wake, NO_WAIT, MSG_PRI_NORMAL);
        while (!mTaskEnded) {
            taskDelay(1);
        }
        mTaskId = 0;
    }
    if (mQueue != nullptr) {
        msgQDelete(mQueue);
        mQueue = nullptr;
    }
    // Cleared for the next load: a new task that found it still set would leave its loop at once.
    mStopRequested = false;
}

// ---- The task ----

StatusCode ClusterManager::CreateCMThread() {
    StatusCode status = StatusCode::Success;
    // Both flags are cleared before the task is created, as it may run at once and set mJobReady
    // before vxworks_thread_create returns. Clearing them afterwards could wipe out that signal
    // and leave LoadDiskPack waiting.
    mJobReady = false;
    mTaskEnded = false;
    if (mJobReadySem == nullptr) {
        mJobReadySem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    }
    mQueue = msgQCreate(kQueueDepth, 64, MSG_Q_PRIORITY);
    if (mQueue == nullptr) {
        CM_ERROR_AT("mqCM was not created\n");
        status = StatusCode::InitFailed;
    }
    int task = 0;
    if (vxworks_thread_create(&task, "tClusterM", ClusterManagerThread, 0, kTaskPriority)) {
        CM_ERROR_AT("tClusterM thread created failed\n");
        mTaskId = 0;
        return StatusCode::InitFailed;
    }
    mTaskId = task;
    return status;
}

int ClusterManager::ClusterManagerThread(TASK_ARG) {
    GetInstance()->ClusterManagerLoop();
    return 0;
}

// The task's body: it waits for a scan request or for the rescan period to run out, runs one scan
// with its own read-only tracker, and waits again. The stop flag is tested both at the loop's head
// and right after the wait, so no new scan begins once stopTask has asked.
void ClusterManager::ClusterManagerLoop() {
    mJob = new JobControlBlock(JobControlBlock::NORMAL, "CMParser");
    mJobReady = true;
    (void)semGive(mJobReadySem);  // a binary semaphore: a give left from a past load is harmless
    while (!mStopRequested) {
        // A scan may have left the job raised because the pool was low. It goes back to NORMAL
        // before each wait, and InitiateBackgroundScan can raise it again when it queues the next
        // request.
        if (mJob->getPri() != JobControlBlock::NORMAL) {
            mJob->setPri(JobControlBlock::NORMAL);
        }
        ScanMessage message{};
        mJob->pause();
        int const received = msgQReceive(mQueue, reinterpret_cast<char*>(&message), sizeof message,
                                         kRescanSeconds * sysClkRateGet());
        // Saved at once, because resume may make calls that overwrite errno, and the time-out test
        // below depends on the value msgQReceive left.
        int const error = errno;
        mJob->resume();
        if (mStopRequested) {
            break;
        }
        // Anything but a whole message ends up here. Only a time-out with a pack loaded starts the
        // periodic rescan, and ScanAllClusterBitmaps still skips that when no allocation or
        // deallocation call came since the last scan.
        if (received != int(sizeof message)) {
            if (error == S_objLib_OBJ_TIMEOUT && SystemContext::GetInstance()->diskPackLoaded()) {
                cmTraceVRBLFlow << "ClusterManager running periodic rescan to defragment free pool"
                                << std::endl;
                IOTracker iot(IOTracker::ReadOnly);
                ScanAllClusterBitmaps(false, false, iot);
            }
            continue;
        }
        if (message.type != 0) {
            CM_ERROR_AT("Unknown message (%u) received in ClusterManager thread\n", message.type);
            continue;
        }
        // A plain request is dropped when the pool has been refilled by the time it is read, for
        // instance by the scan of an earlier request in the queue. Initial and forced requests go
        // through regardless.
        if (message.initial == 0 && message.force == 0 && mPoolClusters >= kLowPoolClusters) {
            continue;
        }
        IOTracker iot(IOTracker::ReadOnly);
        ScanAllClusterBitmaps(message.initial != 0, message.force != 0, iot);
    }
    // The pointer is cleared before the job is deleted, since setJobPriorityFromPool takes a null
    // mJob to mean that there is no job. mTaskEnded is set last, because stopTask goes on to
    // delete the queue as soon as it sees it.
    JobControlBlock* const job = mJob;
    mJob = nullptr;
    delete job;
    mTaskEnded = true;
}

// The emptier the free pool, the more urgent the scan that refills it: 39,999 clusters give
// CRITICAL, 40,000 to 59,999 give ELEVATED and 60,000 or more give NORMAL. The pool is read once,
// so both comparisons use the same figure even while other tasks allocate.
void ClusterManager::setJobPriorityFromPool() {
    JobControlBlock* const job = mJob;
    if (job == nullptr || mStopRequested) {
        return;
    }
    uint32_t const pool = mPoolClusters;
    JobControlBlock::Priority const wanted = pool < 40000    ? JobControlBlock::CRITICAL
                                             : pool >= 60000 ? JobControlBlock::NORMAL
                                                             : JobControlBlock::ELEVATED;
    if (job->getPri() != wanted) {
        job->setPri(wanted);
    }
}

// Queues a scan and returns without waiting for it. Nothing is queued while a scan runs or when
// there is no queue, and a full queue drops the request, so a caller cannot count on a scan
// following each call.
void ClusterManager::InitiateBackgroundScan(bool initial, bool force) {
    if (mParsing || mQueue == nullptr) {
        return;
    }
    setJobPriorityFromPool();
    ScanMessage const message{0, uint8_t(initial), uint8_t(force), {}};
    msgQSend(mQueue, reinterpret_cast<char const*>(&message), sizeof message, NO_WAIT, MSG_PRI_NORMAL);
}

// Handles one zone under both locks, the bucket lock first as everywhere, and lets go of them on
// return so that allocations can run between zones. A zone with free clusters is parsed; a full
// zone only matters to the initial scan, which adds it to the allocated total; other zones are
// passed over.
void ClusterManager::scanZone(uint32_t zone, bool initial, IOTracker& iot) {
    cmTraceVRBMFlow << "Taking BucketLock and ZoneLock in ScanAllClusterBitmaps ..." << std::endl;
    ExtendingLockObject::ExclusiveLockInstance bucketHold(&mBucketLock);
    ExtendingLockObject::ExclusiveLockInstance zoneHold(&mZoneSpaceBitmap.m_zonespace_bitmap_lock);
    bool hasFree = false;
    bool owned = false;
    // Past the bitmaps' end (traced there) both bits read false and the zone is left alone.
    (void)mZoneSpaceBitmap.GetSpaceBitmapState(zone, hasFree);
    (void)mZoneSpaceBitmap.GetZoneBitmapState(zone, owned);  // as above
    if (hasFree) {
        // A zone added or counted since the scan began is in the counters already.
        if (ParseClusterBitmap(zone, initial && !zoneCounted(zone), iot) != StatusCode::Success) {
            CM_ERROR_AT("Error parsing cluster bitmap for Zone %u\n", zone);
        }
    } else if (owned && initial) {
        // With no free clusters the whole zone is allocated, so its bitmap need not be read: a
        // zone of 1000 usable clusters adds 1000. Marking it counted keeps a repeated initial scan
        // from adding it twice.
        if (!zoneCounted(zone)) {
            m_allocated_clusters += m_clusters_per_zone;
            markCounted(zone);
        }
        cmTraceVRBMFlow << "Skipping zone = " << zone << " as it has no free clusters" << std::endl;
    } else {
        cmTraceVRBMFlow << "Skipping zone = " << zone
                        << " as it is not owned by the CM or has no free clusters" << std::endl;
    }
}

// Goes through the zones from the highest number down to 0, feeding the free pool through
// scanZone, and ends in finishScan. Only one scan runs at a time; a second caller returns at once
// without waiting for the first.
void ClusterManager::ScanAllClusterBitmaps(bool initial, bool force, IOTracker& iot) {
    cmTraceVRBMFlow << "ScanAllClusterBitmaps" << std::endl;
    if (mParsing) {
        return;
    }
    cmTraceVRBMFlow << "Allocation Calls: " << m_allocation_calls
                    << " Deallocation Calls: " << m_deallocation_calls << std::endl;
    // With the same call counts as at the end of the last scan the bitmaps hold nothing new, so
    // the walk is saved. A forced scan, or one before the first has finished, runs anyway.
    if (m_allocation_calls == mAllocationCallsAtScan && m_deallocation_calls == mDeallocationCallsAtScan &&
        mFirstScanDone && !force) {
        cmTraceVRBMFlow
            << "No cluster manager allocation or deallocation calls made since last run, skipping.\n";
        cmTraceVRBMFlow.flush();
        return;
    }
    // The test further up is only a shortcut. The exchange decides: of two tasks that both saw
    // false there, just one gets false here and scans.
    if (mParsing.exchange(true)) {
        return;  // another task's scan began meanwhile
    }
    mLowZoneRuns = 0;
    uint32_t const zones =
        std::min<uint32_t>(cm::kMaxZones, ZoneManager::GetInstance()->Table().EntriesCreated());
    bool parsedLast = false;
    uint32_t skipped = 0;
    // Testing before the decrement lets an unsigned counter reach 0 and stop: 3 zones are visited
    // as 2, 1, 0, and with no zones the body never runs.
    for (uint32_t zone = zones; zone-- > 0;) {
        if (mStopRequested) {
            // mParsing has to be released on this way out too, or each later scan would return at
            // once. finishScan is skipped, so an interrupted initial scan does not count as done.
            mParsing = false;
            return;
        }
        // The task gives way after a parsed zone, or once more than 500 zones in a row were passed
        // over. The job belongs to the task, so a scan run by some other task must not schedule
        // it. No lock is held at this point.
        if (mJob != nullptr && taskIdSelf() == mTaskId && (parsedLast || skipped > 500)) {
            mJob->schedule();
        }
        setJobPriorityFromPool();
        // Read without a lock and used only to decide when to give way; scanZone reads the bit
        // again under the locks before acting on it.
        bool hasFree = false;
        (void)mZoneSpaceBitmap.GetSpaceBitmapState(zone, hasFree);  // as in scanZone: false past the end
        scanZone(zone, initial, iot);
        parsedLast = hasFree;
        skipped = hasFree ? 0 : skipped + 1;
    }
    finishScan(initial);
}

// Records where the call counters stand, starts the pool minimum afresh from the present pool, and
// takes on another zone when the pool is still low. Calls made during the scan are included in the
// recorded counters, so they do not cause another scan by themselves.
void ClusterManager::finishScan(bool initial) {
    uint32_t pool = 0;
    {
        ExtendingLockObject::SharedLockInstance hold(&mBucketLock);
        mAllocationCallsAtScan = m_allocation_calls;
        mDeallocationCallsAtScan = m_deallocation_calls;
        mPoolMinimum = pool = mPoolClusters;
    }
    if (pool < kLowPoolClusters) {
        cmTraceVRBMFlow << "Low threshold not reached, allocating another Zone for use by the ClusterManager"
                        << std::endl;
        // The scan's own tracker is read-only, so adding a zone needs a separate one that may
        // write. The shared bucket lock was released at the end of the block above, and mParsing
        // stays true so that no other scan starts meanwhile.
        IOTracker iot(IOTracker::ReadWrite);
        AddNewZone(iot);
        if (StatusCode const committed = iot.commitIfDirty(); committed != StatusCode::Success) {
            // The pool stays low: the next parse tries another zone.
            CM_ERROR_AT("New zone for the ClusterManager not committed: %s\n", committed.Dump().c_str());
        }
    }
    mParsing = false;
    if (initial) {
        mFirstScanDone = true;
        UtilizationHooks::GetInstance()->FirstScanDone();
    }
}

// ---- Checks ----

StatusCode ClusterManager::internalConsistencyCheck(std::ostream&) {
    return StatusCode::Success;
}

// Counts the clear bits among the usable clusters. GetAddress gives the byte holding the cluster,
// whose lowest bit is its first cluster: cluster 13 is tested as bit 13 % 8 = 5. A byte of 0xF0
// adds 4. If the bitmap cannot be read, count keeps its former value.
StatusCode ClusterManager::CountUnallocatedClustersInZone(uint32_t zone, unsigned long& count,
                                                          IOTracker& iot) {
    BitmapSegmentLoader loader;
    StatusCode const status = loader.Load(mBitmapManager, zone, 0, m_clusters_per_zone - 1, iot);
    if (status != StatusCode::Success) {
        CM_ERROR_AT("1. Error reading cluster bitmap for Zone %u\n", zone);
        return status;
    }
    count = 0;
    for (uint32_t cluster = 0; cluster < m_clusters_per_zone; ++cluster) {
        count += (*loader.GetAddress(cluster) >> (cluster % 8) & 1u) == 0 ? 1 : 0;
    }
    cmTraceVRBHFlow << count << " clusters in zone " << zone << std::endl;
    return StatusCode::Success;
}

// Compares the free pool with the disk: each run of this zone in the buckets must have all its
// bits clear, since a set bit would mean that allocated clusters could be handed out again. All
// runs are examined even after a bad one, and one bad run makes the result BadMetadata. The caller
// holds the bucket lock, as the buckets are walked here.
StatusCode ClusterManager::CheckClusterBitmap(std::ostream& out, uint32_t zone, bool verbose,
                                              IOTracker& iot) {
    if (verbose) {
        out << "CheckClusterBitmap: Checking bitmap for Zone " << zone << std::endl;
    }
    BitmapSegmentLoader loader;
    StatusCode status = loader.Load(mBitmapManager, zone, 0, m_clusters_per_zone - 1, iot);
    if (status != StatusCode::Success) {
        CM_ERROR_AT("5. Error reading cluster bitmap for Zone %u\n", zone);
        return status;
    }
    for (std::deque<ClusterRun> const& bucket : mBuckets) {
        for (ClusterRun const& run : bucket) {
            if (run.zoneNumber != zone) {
                continue;
            }
            // Inclusive: a run from 16 with 8 clusters ends at 23. A run must hold at least one
            // cluster, or the subtraction would go below its start.
            uint32_t const last = run.startCluster + run.numberOfClusters - 1;
            uint32_t set = 0;
            for (uint32_t cluster = run.startCluster; cluster <= last; ++cluster) {
                set += *loader.GetAddress(cluster) >> (cluster % 8) & 1u;
            }
            if (set != 0) {
                out << "ClusterRun from Zone " << zone << " from ClusterNumber " << run.startCluster << " to "
                    << last << " is NOT all free in bitmap **********" << std::endl
                    << "There were " << set << " bits set" << std::endl;
                CM_ERROR_AT("ClusterRun from Zone %u from ClusterNumber %u to %u is not all free in bitmap\n",
                            zone, run.startCluster, last);
                CM_ERROR_AT("There were %u bits set\n", set);
                status = StatusCode::BadMetadata;
            } else if (verbose) {
                out << "ClusterRun from Zone " << zone << " from ClusterNumber " << run.startCluster << " to "
                    << last << " is all free in bitmap" << std::endl;
            }
        }
    }
    return status;
}

// Checks each owned zone against the zone manager and the free pool, then compares the clear bits
// of all bitmaps with the running total. The locks are taken per zone, not for the whole pass, so
// the total is noted at the start and compared again at the end to notice activity in between.
StatusCode ClusterManager::externalConsistencyCheck(std::ostream& out) {
    if (mZoneSpaceBitmap.BitCount() == 0) {
        return StatusCode::Success;  // no pack
    }
    uint64_t const unallocated = m_unallocated_clusters;
    uint64_t sum = 0;
    bool good = true;
    for (uint32_t zone = 0; zone < mZoneSpaceBitmap.BitCount(); ++zone) {
        // Skips 32 zones at a time when their four bytes are all zero. At zone 64 these are bytes
        // 8 to 11; adding 31 gives 95, and the loop's own increment moves on to 96.
        if (zone % 32 == 0 && zone + 32 <= mZoneSpaceBitmap.BitCount()) {
            uint32_t word = 0;
            for (uint32_t b = 0; b < 4; ++b) {
                word |= mZoneSpaceBitmap.ZoneByte(zone + b * 8);
            }
            if (word == 0) {
                zone += 31;
                continue;
            }
        }
        bool owned = false;
        if (mZoneSpaceBitmap.GetZoneBitmapState(zone, owned) != StatusCode::Success || !owned) {
            continue;
        }
        // Gives other tasks a turn while no lock is held; both locks below are released again at
        // the end of each pass.
        taskDelay(0);
        ExtendingLockObject::ExclusiveLockInstance bucketHold(&mBucketLock);
        ExtendingLockObject::ExclusiveLockInstance zoneHold(&mZoneSpaceBitmap.m_zonespace_bitmap_lock);
        IOTracker iot(IOTracker::ReadOnly);
        unsigned long checked = zone;
        if (ZoneManager::GetInstance()->CheckZoneValid(checked, iot) != StatusCode::Success) {
            out << "ZoneManager reports Zone " << zone << " is not in use" << std::endl;
            CM_ERROR_AT("ZoneManager reports Zone %u is not in use\n", zone);
            good = false;
            continue;
        }
        // Until the first scan is done the totals are incomplete, so only the zone manager's view
        // of the zone is checked.
        if (!mFirstScanDone) {
            continue;
        }
        if (CheckClusterBitmap(out, zone, false, iot) != StatusCode::Success) {
            out << "Error found in cluster bitmap for Zone " << zone << ", advancing to next Zone"
                << std::endl;
            CM_ERROR_AT("Error found in cluster bitmap for Zone %u, advancing to next Zone\n", zone);
            good = false;
            continue;
        }
        unsigned long count = 0;
        StatusCode const status = CountUnallocatedClustersInZone(zone, count, iot);
        if (status != StatusCode::Success) {
            out << "CountUnallocatedClustersInZone failed: " << status << std::endl;
            CM_ERROR_AT("CountUnallocatedClustersInZone failed: %s\n", status.Dump().c_str());
            return status;
        }
        sum += count;
    }
    // Being unable to compare is reported but does not fail the check; only a real mismatch does.
    // A zone that failed above is missing from the sum, so a mismatch may follow from that failure
    // alone.
    if (!mFirstScanDone) {
        out << "**** Unable to compare cluster counts - initial cluster scan not complete" << std::endl;
        CM_ERROR_AT("**** Unable to compare cluster counts - initial cluster scan not complete\n");
    } else if (m_unallocated_clusters != unallocated) {
        out << "**** Unable to compare cluster counts - allocation activity detected during scan"
            << std::endl;
        CM_ERROR_AT("**** Unable to compare cluster counts - allocation activity detected during scan\n");
    } else if (unallocated == sum) {
        out << "Unallocated Cluster count = " << unallocated << ", bits unset in bitmaps = " << sum
            << std::endl;
    } else {
        out << "**** Mismatch detected: Unallocated Cluster count = " << unallocated
            << ", bits unset in bitmaps = " << sum << std::endl;
        CM_ERROR_AT(
            "**** Mismatch detected: Unallocated Cluster count = %llu, bits unset in bitmaps = %llu\n",
            (unsigned long long)unallocated, (unsigned long long)sum);
        good = false;
    }
    out << (good ? "All checks passed OK." : "One or more checks failed!") << std::endl;
    return good ? StatusCode::Success : StatusCode::BadMetadata;
}

// ---- Displays ----

namespace {
// The product is formed in 64 bits because the cluster count is 64 bits wide: 2,000,000 clusters
// of 4096 bytes make 8,192,000,000 bytes, more than 32 bits can hold.
void withSize(std::ostream& out, uint64_t clusters, uint32_t clusterSize) {
    out << clusters << " (";
    SizeDumper(clusters * clusterSize).dump(out, 2);
    out << ")";
}
}  // namespace

void ClusterManager::Dump(std::ostream& out, bool verbose) const {
    // Read once so that the test and the printed number agree. A value of 0 is shown as work on
    // the space bitmap, so zone 0 itself never appears as the zone being parsed.
    uint32_t const parsed = mZoneBeingParsed;
    out << "ClusterManager background parser is: ";
    if (!mParsing) {
        out << "IDLE\n";
    } else if (parsed == 0) {
        out << "PARSING Space bitmap\n";
    } else {
        out << "PARSING zone " << parsed << "\n";
    }
    out << "Count of ClusterRuns in Free pool = " << mPoolRuns << "\n"
        << "Previous pool low Zone Runs was   = " << mLowZoneRuns << "\n"
        << "Count of Clusters in Free pool    = " << mPoolClusters << "\n"
        << "Minimum Clusters in Free pool     = " << mPoolMinimum << "\n"
        << "Zones in use by the ClusterManager = " << mZoneSpaceBitmap.CountZoneBits() << "\n"
        << "Zones in use by the ClusterManager with free space = " << mZoneSpaceBitmap.CountSpaceBits()
        << "\n"
        << "Minimum zones needed for current cluster usage = " << NeededZones() << "\n"
        << "Usable Clusters per Zone = ";
    withSize(out, m_clusters_per_zone, mClusterSize);
    out << "\nTotal counts:  Clusters Allocated = ";
    withSize(out, m_allocated_clusters, mClusterSize);
    out << "\n             Clusters Unallocated = ";
    withSize(out, m_unallocated_clusters, mClusterSize);
    out << "\n\n\n"
        << "Total Allocation Calls        = " << m_allocation_calls << "\n"
        << "Total Deallocation Calls      = " << m_deallocation_calls << "\n"
        << "Total Clusters Ever Allocated = " << mClustersRequested << "\n"
        << "Total Clusters Ever Freed     = " << mClustersFreed << "\n"
        << mZoneSpaceBitmap;
    // Empty buckets are left out. The clusters are added up run by run, giving a figure to hold
    // against the pool count printed above.
    for (unsigned b = 0; b < kBuckets; ++b) {
        if (mBuckets[b].empty()) {
            continue;
        }
        uint64_t clusters = 0;
        for (ClusterRun const& run : mBuckets[b]) {
            clusters += run.numberOfClusters;
        }
        out << "Bucket " << std::setw(2) << b << " contains " << clusters << " clusters (";
        SizeDumper(clusters * mClusterSize).dump(out, 2);
        out << ") in " << mBuckets[b].size() << " runs.\n";
    }
    out << "\n";
    if (!verbose) {
        return;
    }
    // The verbose part prints one line per owned zone, so it can be long: the loop covers each bit
    // of the zone bitmap, whether or not such a zone exists.
    for (uint32_t zone = 0; zone < mZoneSpaceBitmap.BitCount(); ++zone) {
        bool owned = false;
        bool hasFree = false;
        if (mZoneSpaceBitmap.GetZoneBitmapState(zone, owned) != StatusCode::Success || !owned) {
            continue;
        }
        (void)mZoneSpaceBitmap.GetSpaceBitmapState(zone, hasFree);  // the zone bit above was in range
        out << "Zone " << zone << " used by ClusterManager" << (hasFree ? " (contains free Clusters)" : "")
            << "\n";
    }
}

// With reset set, the four timings are cleared and nothing is printed. Otherwise each is printed
// under its title, in more detail unless brief. The titles below are matched to this array by
// position, so a new timing needs its entry at the same place in both, and the printing loop's
// limit raised.
void ClusterManager::PerfInfo(std::ostream& out, bool brief, bool reset) {
    PerfAccumulator* const timings[] = {&mAllocationTimings, &mDeallocationTimings, &mZoneParsingTimings,
                                        &mBitmapScanTimings};
    if (reset) {
        for (PerfAccumulator* timing : timings) {
            timing->Clear();
        }
        return;
    }
    char const* const titles[] = {"Cluster allocation timings:", "Cluster deallocation timings:",
                                  "Zone parsing timings:", "Zone bitmap scanning timings:"};
    for (unsigned i = 0; i < 4; ++i) {
        out << titles[i] << "\n";
        timings[i]->Dump(out, !brief, 1);
    }
}

// Answers from the bitmap manager's tables without reading the bitmap itself. A zone for which
// Locate finds no bitmap gets a message with the status instead of a location.
void ClusterManager::GetBitmapLocation(uint32_t zone, std::ostream& out) const {
    uint32_t bitmapZone = 0;
    uint32_t offset = 0;
    StatusCode const status = mBitmapManager.Locate(zone, bitmapZone, offset);
    if (status != StatusCode::Success) {
        out << "Unable to get cluster bitmap location: " << status << std::endl;
        return;
    }
    out << "The cluster bitmap for zone " << zone << " resides at zone:offset " << bitmapZone << ":" << offset
        << std::endl;
}

std::ostream& operator<<(std::ostream& out, ClusterManager const& manager) {
    manager.Dump(out, false);
    return out;
}
