// The daemon's object and its update: the capacity calculation, the watermarks and the meter, the
// host write slow-down and the new-LUN check, the capacity figures and the host's hand-overs.
#include "snoop/DiskUtilizationDaemon.h"

#include <fcntl.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include "cat/ClusterManager.h"
#include "host/HRManager.h"
#include "host/TopEnd.h"
#include "hostfs/FilesystemManager.h"
#include "platform/Clock.h"
#include "platform/FrontPanel.h"
#include "platform/Io.h"
#include "services/EventLog.h"
#include "services/EventManager.h"
#include "services/FlashConfigData.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "snoop/ClusterScavenger.h"
#include "snoop/DudFormat.h"
#include "util/DrivePackInfo.h"
#include "util/OsWrappers.h"
#include "util/Trace.h"
#include "util/Traces.h"
#include "zone/ZoneCounts.h"
#include "zone/ZoneManager.h"

namespace {

constexpr uint64_t kFullShare = 10000;                     // hundredths of a percent
// With 4096-byte clusters these 524288 clusters are 2 GiB, the same bound as kLowFreeBytes. This
// one is compared with mFreeClusters, what is left of the total; the other with the cluster
// manager's unallocated clusters.
constexpr uint64_t kPurpleFreeClusters = 0x80000;          // free user clusters below which the delay grows
constexpr uint64_t kLowFreeBytes = uint64_t{1} << 31;      // 2 GiB of the cluster manager's free clusters
constexpr uint64_t kLowPhysicalBytes = uint64_t{5} << 32;  // 20 GiB of zones the disks could still hold
constexpr uint32_t kMaxDelaySeconds = 8;
// Keeps the shift in decideSlowMode inside 32 bits: the longest delay it can form is 1u << 30
// ticks, which the cap then cuts down.
constexpr uint32_t kLongestExponent = 30;

// Holds "mDUD" for one update step.
class StepHold {
  public:
    // Takes the mutex until the end of the scope, so an early return releases it too. Holds nest
    // within one task, as when DUDUpdate calls CalculateCapacity.
    explicit StepHold(SEM_ID& mutex) : mMutex(mutex) { vxworks_lock(&mMutex); }
    ~StepHold() { vxworks_unlock(&mMutex); }
    StepHold(StepHold const&) = delete;
    StepHold& operator=(StepHold const&) = delete;

  private:
    SEM_ID& mMutex;
};

}  // namespace

// Never destroyed: tasks may use it until the process ends.
DiskUtilizationDaemon* DiskUtilizationDaemon::GetInstance() {
    static DiskUtilizationDaemon* const instance = new DiskUtilizationDaemon;
    return instance;
}

// The managers are singletons that outlive the daemon; taking them here lets the update run in a
// process whose daemon task was never started.
DiskUtilizationDaemon::DiskUtilizationDaemon()
    : mClusterManager(ClusterManager::GetInstance()), mZoneManager(ZoneManager::GetInstance()) {
    // Must come before reset, which already takes this mutex.
    vxworks_mutex_init(&mMutex, "mDUD");
    reset();
}

// Puts the update's state back to its starting values, for the constructor and for each pack load.
// It also clears mDiskPackLoaded, so the caller sets that flag afterwards. The watermark status is
// not touched here; loading and unloading set it themselves.
void DiskUtilizationDaemon::reset() {
    // The flash keys are read before "mDUD" is taken: its lock is no part of the daemon's order.
    FlashConfigData* const flash = FlashConfigData::GetInstance();
    uint32_t scale = 1;
    (void)flash->GetValueUint32("scalefactor", scale);  // a key that cannot be read keeps its default
    uint32_t demo = 0;
    (void)flash->GetValueUint32("demomode", demo);  // likewise
    // The task's steps read these under "mDUD".
    StepHold hold(mMutex);
    mClustersPerZone = 0;
    ZM_PotentialZones = 0;
    ZM_UnprotectedZones = 0;
    mCachedPotentialZones = 0;
    mCachedFreeZones = 0;
    mUsedClusters = 0;
    mbDegradedZones = false;
    mHighWatermark = kDefaultHighWatermark;
    mLowWatermark = kDefaultLowWatermark;
    mScaleFactor = scale;
    mbDemoMode = demo != 0;
    mbRedModeSlowdownDisabled = demo != 0;
    // The fill is in hundredths of a percent, so 100 gives one tick of delay for each whole
    // percent above the high watermark.
    redModeFactor = 100;
    // Scaled so that the delay nears two seconds as the free clusters near 0. At 100 ticks a
    // second the factor is 524288 / 200 = 2621, and no free clusters give 524288 / 2621 = 200
    // ticks. decideSlowMode divides by it, so the clock rate must leave it above 0.
    purpleModeFactor = uint32_t(kPurpleFreeClusters / (2 * uint32_t(sysClkRateGet())));
    mManageCapacityLEDs = true;
    mLastUICallTime = 0;
    mLastDUDRunTime = 0;
    mLastTempRunTime = 0;
    mLastCPURunTime = 0;
    mLastThroughputRunTime = 0;
    mLastFlushTime = 0;
    for (int32_t& temperature : mMaxDriveTemp) {
        temperature = 0;
    }
    mDiskPackLoaded = false;
    mbShowCapacityHostView = false;
    mUsedClustersHost = 0;
}

StatusCode DiskUtilizationDaemon::LoadDiskPack() {
    reset();
    // Set after reset, which clears it, and before the update, whose steps all return early
    // without a pack. The watermark status is emptied before the update too, so a mark the new
    // pack has already reached counts as a change and is posted.
    mDiskPackLoaded = true;
    mWatermarkStatus = WATERMARK_STATUS_NONE;
    DUDUpdate(false);
    return StatusCode::Success;
}

// Waits for a step that holds the mutex to finish, then drops the flag and the totals together, so
// the next step sees no pack rather than half of the old figures.
StatusCode DiskUtilizationDaemon::UnloadDiskPack() {
    StepHold hold(mMutex);  // as in reset
    mbSelfMirroredZones = false;
    mDiskPackLoaded = false;
    mUsedClustersHost = 0;
    mWatermarkStatus = WATERMARK_STATUS_NONE;
    mFreeClusters = 0;
    mTotalClusters = 0;
    mUsedClusters = 0;
    mTotalClustersProtected = 0;
    mTotalClustersPossible = 0;
    mUnprotectedZones = 0;
    return StatusCode::Success;
}

// Asks the zone manager for the counts in the order takeZoneCounts checks them: unprotected, free,
// then potential and allocated. Each is asked for only when those before it succeeded. The fields
// start from the last stored counts.
DiskUtilizationDaemon::ZoneFigures DiskUtilizationDaemon::QueryZoneFigures() {
    ZoneFigures zones;
    if (!mDiskPackLoaded) {
        // A pack loaded after this check does not take these figures for the zone manager's.
        zones.unprotectedStatus = StatusCode::DiskPackNotLoaded;
        // SetSlowMode looks at this status alone, not at the unprotected one, so both have to say
        // that there is no pack.
        zones.physicalFreeStatus = StatusCode::DiskPackNotLoaded;
        return zones;
    }
    zones.unprotected = ZM_UnprotectedZones;
    zones.unprotectedStatus = mZoneManager->zoneCounts().GetSelfMirroredZoneTotal(zones.unprotected);
    zones.free = ZM_FreeZones;
    if (zones.unprotectedStatus == StatusCode::Success) {
        IOTracker tracker(IOTracker::ReadOnly);
        zones.freeStatus = mZoneManager->zoneCounts().GetFreeZoneCount(zones.free, tracker);
    }
    zones.potential = ZM_PotentialZones;
    zones.allocated = ZM_AllocatedZones;
    if (zones.unprotectedStatus == StatusCode::Success && zones.freeStatus == StatusCode::Success) {
        zones.countsStatus = mZoneManager->zoneCounts().GetZoneCounts(zones.potential, zones.allocated);
        if (zones.countsStatus == StatusCode::Success) {
            zones.selfMirrored = mZoneManager->zoneCounts().SelfMirroredZones();
            IOTracker tracker(IOTracker::ReadOnly);
            zones.degraded = mZoneManager->zoneCounts().DegradedZones(tracker);
        }
    }
    // Asked for whatever became of the counts above: the slow-down can still be decided when the
    // capacity could not be calculated.
    IOTracker tracker(IOTracker::ReadOnly);
    zones.physicalFreeStatus =
        mZoneManager->zoneCounts().GetPhysicalFreeZoneCount(zones.physicalFree, tracker);
    zones.pooled = mZoneManager->Table().EntriesInitialized();
    // When this count fails, CapacityOf leaves out its limit by reachable zones and goes by the
    // potential count alone.
    zones.reachableCounted =
        mZoneManager->zoneCounts().GetCreatableZoneCount(zones.creatable, tracker) == StatusCode::Success;
    return zones;
}

DiskUtilizationDaemon::ClusterFigures DiskUtilizationDaemon::QueryClusterFigures() const {
    ClusterFigures clusters;
    clusters.clustersPerZone = mClusterManager->ClustersPerZone();
    clusters.unallocated = mClusterManager->UnallocatedClusters();
    clusters.allocated = mClusterManager->AllocatedClusters();
    clusters.userDataZones = mClusterManager->GetZonesInUse();
    return clusters;
}

// The zone manager is asked inside the calculation's hold of "mDUD" (the mutex is recursive), as
// the other steps ask their parts: figures asked before it may be from before a load or another
// update that ran meanwhile, and would overwrite theirs.
void DiskUtilizationDaemon::DUDUpdate(bool force) {
    ZoneFigures zones;
    {
        StepHold hold(mMutex);
        zones = QueryZoneFigures();
        CalculateCapacity(zones, QueryClusterFigures());
    }
    // Called with the mutex released; each step takes it again for itself. A pack unloaded in
    // between is caught by the step's own check of mDiskPackLoaded.
    showCapacity(zones, force);
}

// The same sequence as DUDUpdate, but with figures the caller supplies instead of ones asked of
// the managers.
void DiskUtilizationDaemon::Update(ZoneFigures const& zones, ClusterFigures const& clusters, bool force) {
    CalculateCapacity(zones, clusters);
    showCapacity(zones, force);
}

void DiskUtilizationDaemon::showCapacity(ZoneFigures const& zones, bool force) {
    // The meter and the watermarks follow the host's figure once the host has handed one over. The
    // slow-down below goes by the array's own used clusters in either case.
    SetLEDs(mbShowCapacityHostView ? mUsedClustersHost.load() : mUsedClusters.load(), force);
    SetSlowMode(mUsedClusters, zones);
    CheckLun();
}

void DiskUtilizationDaemon::CalculateCapacity(ZoneFigures const& zones, ClusterFigures const& clusters) {
    StepHold hold(mMutex);
    if (!mDiskPackLoaded) {
        return;
    }
    mClustersPerZone = clusters.clustersPerZone;
    CM_TotalFreeClusters = clusters.unallocated;
    mCMAllocatedClusters = clusters.allocated;
    mCMUserDataZones = clusters.userDataZones;
    // When a zone count failed, the cluster manager's figures above are already stored, but the
    // totals, used clusters and zone states stay as the last complete calculation left them.
    if (takeZoneCounts(zones)) {
        deriveTotals(zones, clusters);
    }
}

// Stores the counts one after another and stops at the first failed status, so the counts after it
// keep their earlier values. False tells CalculateCapacity not to derive totals from such a mixed
// set.
bool DiskUtilizationDaemon::takeZoneCounts(ZoneFigures const& zones) {
    ZM_UnprotectedZones = uint32_t(zones.unprotected);
    if (zones.unprotectedStatus != StatusCode::Success) {
        dudTraceErrorFlow << "DuD::CalculateCapacity: Could not get unprotected zone count: "
                          << zones.unprotectedStatus << std::endl;
        return false;
    }
    ZM_FreeZones = uint32_t(zones.free);
    if (zones.freeStatus != StatusCode::Success) {
        dudTraceErrorFlow << "DuD::CalculateCapacity: Could not get free zone count: " << zones.freeStatus
                          << std::endl;
        return false;
    }
    ZM_PotentialZones = uint32_t(zones.potential);
    ZM_AllocatedZones = uint32_t(zones.allocated);
    if (zones.countsStatus != StatusCode::Success) {
        dudTraceErrorFlow << "DuD::CalculateCapacity: Could not get potential and allocated zone counts: "
                          << zones.countsStatus << std::endl;
        return false;
    }
    return true;
}

// Works on the figures passed in alone and changes no member. For example, 1000 potential and 300
// allocated zones, 280 of them holding user data, give 20 metadata zones and 980 usable ones. If
// the potential count is below the metadata zones, the zones in use are taken as the usable ones.
DiskUtilizationDaemon::Capacity DiskUtilizationDaemon::CapacityOf(ZoneFigures const& zones,
                                                                  ClusterFigures const& clusters,
                                                                  bool protectionMode) {
    Capacity c;
    uint32_t const potential = uint32_t(zones.potential);
    c.metadataZones = uint32_t(zones.allocated) - clusters.userDataZones;
    c.usableZones = potential >= c.metadataZones ? potential - c.metadataZones : clusters.userDataZones;
    // The potential count lays every zone out striped over the whole disks, reserve and metadata
    // zones included; where the zones in use, the pool and the zones that can still be created
    // come to less, that is the capacity the host can actually fill.
    if (zones.reachableCounted) {
        // Summed in 64 bits so that it cannot wrap before the comparison. With 280 zones in use,
        // 50 pooled and 600 creatable, 930 are reachable, and 980 usable zones are cut to 930.
        uint64_t const reachable = uint64_t(clusters.userDataZones) + zones.pooled + zones.creatable;
        c.usableZones = uint32_t(std::min<uint64_t>(c.usableZones, reachable));
    }
    c.used = uint32_t(clusters.allocated);
    c.totalProtected = clusters.clustersPerZone * c.usableZones;
    c.totalPossible = c.totalProtected;
    // The mode decides only whether the unprotected zones are added to totalPossible; total equals
    // totalProtected either way. With 100 clusters a zone, 930 usable and 10 unprotected zones,
    // totalProtected is 93000 and totalPossible is 94000 without protection mode, 93000 with it.
    if (!protectionMode) {
        c.totalPossible += clusters.clustersPerZone * uint32_t(zones.unprotected);
        c.total = c.totalProtected;
    } else {
        c.total = c.totalPossible;
    }
    c.overfull = c.used > c.total;
    // The subtraction is unsigned, so an overfull pack is given 0 free: 95000 used of 93000 must
    // not wrap to a huge free count.
    c.free = c.overfull ? 0 : c.total - c.used;
    return c;
}

// Steps 5 to 10 of the calculation: the usable zones, the totals and the zone states.
void DiskUtilizationDaemon::deriveTotals(ZoneFigures const& zones, ClusterFigures const& clusters) {
    // Compared before the cached count is overwritten below. The result is kept because the second
    // trace, further down, prints the new totals and can run only once they are stored.
    bool const potentialChanged = mCachedPotentialZones != ZM_PotentialZones;
    if (potentialChanged) {
        dudTraceVRBLFlow << "DUD::CalculateCapacity: ZM_PotentialZones changed: " << mCachedPotentialZones
                         << " -> " << ZM_PotentialZones << std::endl;
    }
    mCachedFreeZones = ZM_FreeZones;
    mCachedPotentialZones = ZM_PotentialZones;
    mbProtectionMode = mZoneManager->GetProtectionMode();
    Capacity const capacity = CapacityOf(zones, clusters, mbProtectionMode);
    mCMMetaDataZones = capacity.metadataZones;
    mUsedClusters = capacity.used;
    mTotalClustersProtected = capacity.totalProtected;
    mTotalClustersPossible = capacity.totalPossible;
    mTotalClusters = capacity.total;
    mFreeClusters = capacity.free;
    if (capacity.overfull) {
        dudTraceVRBMFlow << "DUD error: mFreeClusters negative. "
                         << "mUsedClusters = " << mUsedClusters;
        if (!mbProtectionMode) {
            dudTraceVRBMFlow << ", mTotalClustersProtected = " << mTotalClustersProtected << std::endl;
        } else {
            dudTraceVRBMFlow << ", mTotalClusters = " << mTotalClusters << std::endl;
        }
    }
    if (potentialChanged) {
        dudTraceVRBLFlow << "DUD::CalculateCapacity: "
                         << "mUsedClusters = " << mUsedClusters << ", mTotalClusters = " << mTotalClusters
                         << ", mTotalClustersProtected = " << mTotalClustersProtected
                         << ", mFreeClusters = " << mFreeClusters << std::endl;
    }
    mUnprotectedZones = ZM_UnprotectedZones;
    mbSelfMirroredZones = zones.selfMirrored;
    mbDegradedZones = zones.degraded;
}

void DiskUtilizationDaemon::SetLEDs(uint64_t used, bool force) {
    StepHold hold(mMutex);
    uint64_t const total = mTotalClusters;
    if (!mDiskPackLoaded || total == 0) {
        return;
    }
    // Multiplied before the division, which would otherwise cut every partial fill to 0: 850 of
    // 1000 clusters at scale 1 give 8500, that is 85.00%. A scale of 2 makes a half full pack read
    // as 10000. From full upwards the value stays at the scale times 10000.
    uint64_t const fill = used < total ? mScaleFactor * used * kFullShare / total : mScaleFactor * kFullShare;
    dudTraceVRBHFlow << "DUD percentage = " << fill
                     << "/100, Self mirrored=" << (mbSelfMirroredZones ? "true" : "false")
                     << ", Status=" << std::hex << mWatermarkStatus << std::dec << std::endl;
    if (updateWatermarkBits(fill)) {
        dudTraceVRBHFlow << "DUD:post event = 0x" << std::hex << mWatermarkStatus << std::dec << std::endl;
        EventManager::GetInstance()->NewEvent(eDUDWMark, true, (unsigned long)mWatermarkStatus);
    }
    // A forced update moves the meter even while the GUI controls it. The watermarks and their
    // event above do not depend on who controls the meter.
    if (mManageCapacityLEDs || force) {
        os::ioctl(mRegisterFd, kRegCapacityMeter, intptr_t(fill / 100));
    }
}

// Each bit follows its watermark (set at it, cleared below it); only set bits are cleared, so the
// scavenger's priority ends as the last change left it.
bool DiskUtilizationDaemon::updateWatermarkBits(uint64_t fill) {
    ClusterScavenger* const scavenger = ClusterScavenger::GetInstance();
    uint32_t status = mWatermarkStatus;
    bool changed = false;
    if ((status & WATERMARK_STATUS_BAD) != 0 && !mbSelfMirroredZones && !mbDegradedZones) {
        status &= ~WATERMARK_STATUS_BAD;
        changed = true;
    }
    // HIGH is handled before LOW so that a fall past both marks in one update sets NORMAL first
    // and ends at MINIMAL; the other way round the scavenger would be left at NORMAL.
    if ((status & WATERMARK_STATUS_HIGH) != 0 && fill < mHighWatermark) {
        dudTraceVRBMFlow << "DUD:below HIGH water mark at " << fill << std::endl;
        status &= ~WATERMARK_STATUS_HIGH;
        scavenger->SetPriority(JobControlBlock::NORMAL);
        changed = true;
    }
    if ((status & WATERMARK_STATUS_LOW) != 0 && fill < mLowWatermark) {
        dudTraceVRBMFlow << "DUD:below LOW water mark at " << fill << std::endl;
        status &= ~WATERMARK_STATUS_LOW;
        scavenger->SetPriority(JobControlBlock::MINIMAL);
        changed = true;
    }
    // LOW is set only between the two marks. A fill that jumps from below the low mark to the high
    // one sets HIGH alone.
    if (fill < mHighWatermark) {
        if (fill >= mLowWatermark && (status & WATERMARK_STATUS_LOW) == 0) {
            dudTraceVRBMFlow << "DUD:trigger LOW water mark at " << fill << std::endl;
            status |= WATERMARK_STATUS_LOW;
            scavenger->SetPriority(JobControlBlock::NORMAL);
            changed = true;
        }
    } else if ((status & WATERMARK_STATUS_HIGH) == 0) {
        dudTraceVRBMFlow << "DUD:trigger HIGH water mark at " << fill << std::endl;
        status |= WATERMARK_STATUS_HIGH;
        scavenger->SetPriority(JobControlBlock::ELEVATED);
        changed = true;
    }
    // Reports a change on every call while such zones exist, so SetLEDs posts the event again at
    // each update, not just when the bit is first set.
    if (mbSelfMirroredZones || mbDegradedZones) {
        status |= WATERMARK_STATUS_BAD;
        changed = true;
    }
    mWatermarkStatus = status;
    return changed;
}

void DiskUtilizationDaemon::SetSlowMode(uint64_t used, ZoneFigures const& zones) {
    StepHold hold(mMutex);
    if (!mDiskPackLoaded || mTotalClusters == 0 || mTotalClustersProtected == 0) {
        return;
    }
    // Measured against the protected clusters and, unlike the meter's fill, not held at full: 1100
    // used of 1000 at scale 1 give 11000, so the delay can go on growing once the pack is
    // overfull.
    uint64_t const fill = mScaleFactor * used * kFullShare / mTotalClustersProtected;
    unsigned long const physicalFree = zones.physicalFree;
    if (zones.physicalFreeStatus != StatusCode::Success) {
        dudf(__LINE__, "SetSlowMode: Failed to GetPhysicalFreeZoneCount : %s\n",
             zones.physicalFreeStatus.Dump().c_str());
        // Leaves before anything is decided, so the I/O mode and the throttle stay as the last
        // successful run set them.
        return;
    }
    TopEnd* const topEnd = TopEnd::GetInstance();
    bool const alreadySlow = topEnd->inOneAtATimeMode();
    SlowDecision const decision = decideSlowMode(fill, physicalFree, alreadySlow);
    if (decision.slow) {
        topEnd->setOneAtATime();
    } else if (alreadySlow) {
        dudf(__LINE__, "Disk no longer full - Transitioning to asynchronous coalesced I/O mode\n");
        stateLine(physicalFree);
        topEnd->clearOneAtATime();
    }
    // Set on every run, also when the delay is 0, since that is what lifts an earlier throttle.
    HRManager::GetInstance()->setThrottleTicks(decision.delayTicks);
}

// Two groups of rules, one on the fill and one on physical space, each able to ask for slow mode.
// The longer delay wins and is then capped. Apart from its messages it changes nothing;
// SetSlowMode applies the result.
DiskUtilizationDaemon::SlowDecision DiskUtilizationDaemon::decideSlowMode(uint64_t fill,
                                                                          uint64_t physicalFree,
                                                                          bool alreadySlow) {
    SlowDecision decision;
    // Each rule that holds calls this. The message and the state line appear only on entering slow
    // mode, but two rules that hold in the same run each write theirs.
    auto transition = [&](char const* message) {
        decision.slow = true;
        if (!alreadySlow) {
            dudf(__LINE__, "%s", message);
            stateLine(physicalFree);
        }
    };
    bool const hfsPlus = FilesystemManager::GetNumHfsPlusVolumes() != 0;
    // Strictly above the mark, whereas the HIGH bit is already set at it. Demo mode switches off
    // this rule only; the physical rules below still apply.
    if (fill > mHighWatermark && !mbRedModeSlowdownDisabled) {
        if (mFreeClusters < kPurpleFreeClusters) {
            // Grows as the free clusters shrink: at 100 ticks a second, 262144 free clusters give
            // 262144 / 2621 = 100 ticks, one second.
            decision.delayTicks = uint32_t((kPurpleFreeClusters - mFreeClusters) / purpleModeFactor);
            transition(
                "Disk getting critically full - Transitioning to synchronous one-at-a-time I/O mode\n");
        } else {
            // A fill 250 above the mark gives 2 ticks. Less than 100 above it gives no delay, but
            // slow mode is still entered.
            decision.delayTicks = uint32_t((fill - mHighWatermark) / redModeFactor);
            transition("Disk getting full - Transitioning to synchronous one-at-a-time I/O mode\n");
        }
        if (hfsPlus) {
            decision.delayTicks *= 2;
        }
    }
    // The physical rules need the pack's geometry; without it they cannot hold.
    uint32_t const clusterBytes = SystemDrivePackInfo.mClusterSize;
    uint32_t const zoneBytes = SystemDrivePackInfo.mZoneSize;
    if (clusterBytes != 0 && zoneBytes != 0 && CM_TotalFreeClusters < kLowFreeBytes / clusterBytes) {
        uint64_t const lowZones = kLowPhysicalBytes / zoneBytes;
        // Both must hold: less physical space than the low bound, and fewer zones allocated or
        // free than the potential count. The second keeps the rule quiet once all potential zones
        // already exist.
        if (lowZones > physicalFree &&
            allocatedOrReadyZones(physicalFree) + uint32_t(physicalFree) < ZM_PotentialZones) {
            uint64_t const shortZones = lowZones - physicalFree;
            // Doubles with each missing zone. With 1 GiB zones the bound is 20; 17 free zones are
            // 3 short and give 1 << 2 = 4 ticks. The check above makes shortZones at least 1, so
            // the exponent cannot wrap.
            uint32_t const delay = 1u << (shortZones <= kLongestExponent ? shortZones - 1 : kLongestExponent);
            decision.delayTicks = std::max(decision.delayTicks, delay);
            transition(
                "Running low on physically free Zones - Transitioning to synchronous one-at-a-time I/O "
                "mode\n");
        }
        // Applies even where the rule above did not, and then asks for at least one tick.
        if (physicalFree == 0) {
            decision.delayTicks = std::max(decision.delayTicks, 1u);
            transition("Zero physically free Zones - Transitioning to synchronous one-at-a-time I/O mode\n");
        }
    }
    // At 100 ticks a second the limit is 800 ticks, or 1600 with an HFS+ volume. The doubling
    // further up covers only the delay from the fill; this doubled limit covers the physical delay
    // as well.
    uint32_t const cap = kMaxDelaySeconds * uint32_t(sysClkRateGet()) * (hfsPlus ? 2 : 1);
    decision.delayTicks = std::min(decision.delayTicks, cap);
    return decision;
}

// Unsigned 32-bit as the counts are kept, so that with the physically free zones added back the
// sum is the allocated plus the free zones whatever the order of the counts.
uint32_t DiskUtilizationDaemon::allocatedOrReadyZones(uint64_t physicalFree) const {
    // For example, 100 allocated, 3 free and 5 physically free zones: 3 - 5 wraps, the sum wraps
    // back to 98, and adding the 5 again gives 103, which is 100 + 3.
    return ZM_AllocatedZones + (ZM_FreeZones - uint32_t(physicalFree));
}

void DiskUtilizationDaemon::stateLine(uint64_t physicalFree) const {
    uint32_t const allocatedOrReady = allocatedOrReadyZones(physicalFree);
    dudf(__LINE__,
         "DUD: (freeClusters=%llu, potentialZones=%lu, allocatedZones=%lu, physicallyFreeZones=%lu)\n",
         (unsigned long long)CM_TotalFreeClusters, (unsigned long)ZM_PotentialZones,
         (unsigned long)allocatedOrReady, (unsigned long)physicalFree);
}

void DiskUtilizationDaemon::CheckLun() {
    StepHold hold(mMutex);
    if (!mDiskPackLoaded) {
        return;
    }
    HRManager* const hrm = HRManager::GetInstance();
    // The size in units of 2^31 blocks, rounded up: a highest block address of 2^32 - 1 gives 2
    // units.
    uint64_t const lunUnits = (SystemDrivePackInfo.mMaxLBA + (uint64_t{1} << 31) - 1) >> 31;
    // Presents LUNs until together they cover the capacity. Each pass must raise the LUN count, or
    // the loop ends, so a request that succeeds without adding a LUN cannot keep it spinning under
    // the mutex.
    for (unsigned luns = hrm->maxLun() + 1u; CheckNewLunNeeded(uint8_t(luns), mTotalClusters);) {
        if (hrm->createLun((unsigned long)lunUnits) != StatusCode::Success) {
            return;
        }
        unsigned const now = hrm->maxLun() + 1u;
        if (now <= luns) {
            return;  // nothing more was presented: try again at the next update
        }
        luns = now;
    }
}

// mMaxLBA is the last address, so a LUN has one block more. That size is taken once, when first
// known, and kept; reset does not clear it.
bool DiskUtilizationDaemon::CheckNewLunNeeded(uint8_t lunCount, uint32_t totalClusters) {
    if (mLunBlocks == 0 && SystemDrivePackInfo.mMaxLBASet) {
        mLunBlocks = SystemDrivePackInfo.mMaxLBA + 1;
    }
    if (mLunBlocks == 0 || SystemDrivePackInfo.mClusterSizeBits < 9) {
        return false;  // no LUN or cluster size known yet
    }
    // Blocks are 512 bytes, so the cluster size must be at least 9 bits, as checked above. With 12
    // bits, 600 million clusters are 4.8 billion blocks: more than one LUN of 2^32 blocks, so
    // another is needed, but less than two.
    uint64_t const blocks = uint64_t(totalClusters) << (SystemDrivePackInfo.mClusterSizeBits - 9);
    return blocks > lunCount * mLunBlocks;
}

// Converts the figures of the last calculation to bytes without taking the mutex or recalculating.
// Without a pack the three arguments are left as they were.
StatusCode DiskUtilizationDaemon::GetArrayCapacityInfo(uint64_t& freeBytes, uint64_t& usedBytes,
                                                       uint64_t& unprotectedBytes) {
    if (!mDiskPackLoaded) {
        return StatusCode::InternalError;
    }
    // Widened before the shift, because a 32-bit cluster count turned into bytes would overflow
    // from 4 GiB up.
    freeBytes = uint64_t(mFreeClusters) << SystemDrivePackInfo.mClusterSizeBits;
    usedBytes = uint64_t(mUsedClusters) << SystemDrivePackInfo.mClusterSizeBits;
    unprotectedBytes = uint64_t(mUnprotectedZones) * SystemDrivePackInfo.mZoneSize;
    return StatusCode::Success;
}

DiskUtilizationDaemon::Capacity DiskUtilizationDaemon::CachedCapacity() const {
    Capacity c;
    c.metadataZones = mCMMetaDataZones;
    c.used = mUsedClusters;
    c.totalProtected = mTotalClustersProtected;
    c.totalPossible = mTotalClustersPossible;
    c.total = mTotalClusters;
    c.free = mFreeClusters;
    // The usable zones are not stored, so they are worked back from the protected total. Clusters
    // per zone is 0 from a reset until the first calculation, hence the check.
    c.usableZones = mClustersPerZone != 0 ? c.totalProtected / mClustersPerZone : 0;
    c.overfull = c.used > c.total;
    return c;
}

void DiskUtilizationDaemon::GetCachedZoneCounts(uint32_t& potential, uint32_t& allocated, uint32_t& free) {
    potential = mCachedPotentialZones;
    allocated = ZM_AllocatedZones;
    free = mCachedFreeZones;
}

void DiskUtilizationDaemon::PostEventCapacity() {
    {
        StepHold hold(mMutex);  // as in DUDUpdate
        // Brings the figures up to date but does not touch the meter, the slow-down or the LUNs,
        // as an update would.
        CalculateCapacity(QueryZoneFigures(), QueryClusterFigures());
    }
    uint64_t free = 0;
    uint64_t used = 0;
    uint64_t unprotected = 0;
    (void)GetArrayCapacityInfo(free, used, unprotected);  // without a pack the figures stay 0
    std::ostringstream line;
    // The total shown is free plus used, so for an overfull pack, whose free figure is 0, it is
    // the used space.
    line << "Capacity: Free=" << CapacityFigure{free, used} << ", Total=" << SizeText{free + used}
         << ", Unprotected=" << SizeText{unprotected} << ".";
    dudPostEvent(line.str());
}

void DiskUtilizationDaemon::SetUsedCapacityHost(uint64_t usedBytes) {
    // Takes the meter back if the GUI had it, so that the next update can show the host's figure.
    mManageCapacityLEDs = true;
    dudTraceVRBMFlow << "DUD: usedCapacityHost = " << usedBytes
                     << ", mUsedClustersHost = " << mUsedClustersHost << std::endl;
    uint64_t const clusterBytes =
        SystemDrivePackInfo.mClusterSize == 0 ? 4096 : SystemDrivePackInfo.mClusterSize;
    // Rounds up to whole clusters: 4097 bytes in 4096-byte clusters count as 2. The fallback size
    // above keeps the division valid while the pack's cluster size is unknown.
    mUsedClustersHost = (usedBytes + clusterBytes - 1) / clusterBytes;
    if (!mbShowCapacityHostView) {
        dudTraceVRBLFlow << "Used capacity values now under the control of the GUI" << std::endl;
    }
    mbShowCapacityHostView = true;
}

// The meter keeps its last value until the GUI or a forced update changes it.
void DiskUtilizationDaemon::StopManagingCapacityLEDs() {
    if (mManageCapacityLEDs) {
        std::cout << "Capacity meter LEDs now under the control of the GUI" << std::endl;
        mManageCapacityLEDs = false;
    }
}

// Writes nothing to the meter itself; the next update does.
void DiskUtilizationDaemon::StartManagingCapacityLEDs() {
    if (!mManageCapacityLEDs) {
        std::cout << "Capacity meter LEDs now under the control of the array" << std::endl;
        mManageCapacityLEDs = true;
    }
}
