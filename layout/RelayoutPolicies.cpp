// The relayout policies of a rebuild pass: whether one zone deserves a better layout, the relayout
// of the zone that most relieves the full disks, and the rebalancing of free regions.
#include <algorithm>
#include <ostream>
#include <vector>

#include "diskpack/DiskPackManager.h"
#include "layout/LayoutErrorTrace.h"
#include "layout/LayoutManager.h"
#include "region/RegionManager.h"
#include "services/IOTracker.h"
#include "services/scheduler/sched.h"
#include "util/Trace.h"
#include "util/Traces.h"
#include "zone/ZoneCounts.h"
#include "zone/ZoneManager.h"

using Entry = ZoneTable::ZoneTableEntry;
using FreeRegions = ZoneManager::FreeRegions;

namespace {

// A disk of the full-disk list (free regions plus the reserve) with this count or less is full.
constexpr uint64_t kFullDiskCount = 72;
// Rebalancing needs more free regions than this in all.
constexpr uint64_t kRebalanceMinimum = 96;

// Redundancy kinds are compared through this table and not by their enum values; a higher result
// is a better layout. `kind` must be a valid index, as no bound is tested here.
unsigned rank(uint32_t kind) {
    return ZoneTable::RedundancyOrder[kind];
}

// The available disks, each with its free regions plus `extra`, most free first; unread counts
// stay 0.
std::vector<FreeRegions> freeRegionList(IOTracker& tracker, uint64_t extra) {
    std::vector<unsigned short> disks;
    (void)DiskPackManager::GetInstance()->getAvailableDiskList(disks);  // the list is all the answer
    std::vector<FreeRegions> list;
    for (unsigned short disk : disks) {
        uint32_t free = 0;
        // A disk gone since the list counts 0 free: the fullest, so nothing moves onto it.
        (void)RegionManager::GetInstance()->GetFreeRegionCount(disk, free, tracker);
        // Widened to 64 bits before the sum, so a free count near the 32-bit limit cannot wrap.
        list.push_back({disk, uint64_t(free) + extra});
    }
    // Callers rely on this order: front() is the disk with the most free regions, back() the
    // fullest. Stability keeps disks with equal counts in the order of the available list, so
    // RebalanceDisks can compare two lists element by element.
    std::stable_sort(list.begin(), list.end(), ZoneManager::FreeRegionsComparer());
    return list;
}

// Fewer than a zone's worth of regions of the fullest disk are in use: moving zones off it cannot help.
bool fullestNearlyEmpty(std::vector<FreeRegions> const& list, IOTracker& tracker) {
    // The list must not be empty; the loop in RebalanceDisks tests its size before it calls this.
    uint16_t const disk = list.back().disk;
    uint32_t free = 0, usable = 0;
    RegionManager* const rm = RegionManager::GetInstance();
    // A disk gone since the list counts 0 of each: nearly empty, so no zone is moved off it.
    (void)rm->GetFreeRegionCount(disk, free, tracker);
    (void)rm->GetAvailableRegionCount(disk, usable, tracker);  // as above
    // Same as usable - free < kReserve, but written as a sum, so that a free count above the
    // usable one cannot wrap the unsigned difference.
    return uint64_t(free) + ZoneManager::kReserve > usable;
}

uint64_t totalOf(std::vector<FreeRegions> const& list) {
    uint64_t total = 0;
    for (FreeRegions const& entry : list) {
        total += entry.count;
    }
    return total;
}

}  // namespace

// Judges a zone as if its own regions were already given back: they are added to the free counts,
// the best redundancy for that space is computed, and its rank is compared with the present one.
// It only reports; the relayout itself is left to the caller. Zone 1 and a zone that fails the
// lookup answer Success with no need.
StatusCode LayoutManager::CheckZoneForRelayout(unsigned long zone, bool& needRelayout) {
    tracef(lmTraceVRBHFlow, "CheckZoneForRelayout entered for Zone: %u\n", unsigned(zone));
    // Cleared before anything can return, so a failed status never comes with a stale true.
    needRelayout = false;
    if (zone == 1) {
        return StatusCode::Success;
    }
    ZoneManager* const zm = ZoneManager::GetInstance();
    Entry entry;
    if (zm->LookupValidZone(zone, entry) != StatusCode::Success) {
        return StatusCode::Success;
    }
    std::vector<unsigned short> disks;
    StatusCode status = DiskPackManager::GetInstance()->getAvailableDiskList(disks);
    if (status != StatusCode::Success) {
        tracef(lmTraceErrorFlow, "SelectZoneToRelayout failed to get available disk list\n");
        return status;
    }
    unsigned long perDisk[16] = {};
    entry.GetRegionsPerLogicalDisk(perDisk);
    std::vector<FreeRegions> list;
    for (unsigned short disk : disks) {
        IOTracker tracker(IOTracker::ReadOnly);
        uint32_t free = 0;
        status = RegionManager::GetInstance()->GetFreeRegionCount(disk, free, tracker);
        if (status != StatusCode::Success) {
            tracef(lmTraceErrorFlow, "SelectZoneToRelayout failed to get region count for LD: %u\n",
                   unsigned(disk));
            return status;
        }
        // A disk with 10 free regions on which this zone holds 4 counts as 14, since a relayout
        // would release those 4. The slot is the disk number modulo 16, so disk 18 reads slot 2.
        list.push_back({disk, uint64_t(free) + perDisk[disk % 16]});
    }
    std::stable_sort(list.begin(), list.end(), ZoneManager::FreeRegionsComparer());
    bool canStripe = false;
    {
        IOTracker tracker(IOTracker::ReadOnly);
        status = zm->CanUseStripedZones(canStripe, tracker);
    }
    if (status != StatusCode::Success) {
        tracef(lmTraceErrorFlow, "CalcBestRedundancy : Error calling CanUseStripedZones, StatusCode = %s\n",
               status.Dump().c_str());
        return status;
    }
    Entry::RedundancyType best = Entry::NotChosen;
    {
        IOTracker tracker(IOTracker::ReadOnly);
        status = zm->CalcBestRedundancyUsingArray(list, best, tracker, canStripe, false,
                                                  entry.HasState(Entry::Metadata));
    }
    if (status != StatusCode::Success) {
        return status;
    }
    uint32_t const current = entry.Redundancy;
    tracef(lmTraceVRBHFlow, "Best currently available redundancy level for zone %u is %u\n", unsigned(zone),
           unsigned(best));
    tracef(lmTraceVRBHFlow, "Zone %u current redundancy level is %u\n", unsigned(zone), unsigned(current));
    bool const mirrorOnly = entry.HasState(Entry::MirrorOnly);
    // A MirrorOnly zone must not be drawn to a striped layout by its rank. With dual redundancy
    // on, a Mirrored3 zone whose best is a stripe gets Mirrored3 as its best, ranks equal, and is
    // left alone.
    if (mirrorOnly && rank(best) > rank(Entry::Mirrored3)) {
        best = DualRedundancyEnabled() ? Entry::Mirrored3 : Entry::Mirrored;
    }
    // The tests below are independent: more than one may trace its line, and none takes back a
    // verdict given earlier.
    auto verdict = [&](char const* line) {
        coutTrace << line << std::endl;
        needRelayout = true;
    };
    // Strictly greater, because a rebuild into an equal rank gains nothing and would be asked for
    // again on the next check.
    if (rank(best) > rank(current)) {
        verdict("CheckZoneForRelayout: Better Zone type available");
    }
    // This move goes down in rank, so the test for a better type is not the one to find it. The
    // last condition holds it back while the space does not allow even the rank of Mirrored.
    if (mirrorOnly && rank(current) > rank(Entry::Mirrored3) && rank(best) >= rank(Entry::Mirrored)) {
        verdict("CheckZoneForRelayout: MirrorOnly Zone currently Striped");
    }
    // Also a move down, and decided without looking at `best`: with dual redundancy off, Mirrored3
    // and whatever ranks at DRStripe4 or higher has to go.
    if (!DualRedundancyEnabled() &&
        (current == Entry::Mirrored3 || rank(current) >= rank(Entry::DRStripe4))) {
        verdict("CheckZoneForRelayout: DualRedundant Zone needs downgrading");
    }
    return StatusCode::Success;
}

// Relayouts at most one zone per call. True means that a relayout was requested, whatever came of
// it, or that the scan stopped early for a restart or a relayout in progress; false means there
// was nothing to do or a step failed.
bool LayoutManager::RelayoutDiskFull(std::ostream& progress) {
    progress << "Starting DiskFull relayout scan" << std::endl;
    ZoneManager* const zm = ZoneManager::GetInstance();
    std::vector<FreeRegions> list;
    {
        IOTracker tracker(IOTracker::ReadOnly);
        // The reserve is included because kFullDiskCount is measured against free regions plus the
        // reserve.
        list = freeRegionList(tracker, ZoneManager::kReserve);
    }
    unsigned long potential = 0, allocated = 0, free = 0;
    StatusCode status = zm->zoneCounts().GetZoneCounts(potential, allocated);
    if (status != StatusCode::Success) {
        tracef(lmTraceErrorFlow, "unable to get Zone counts, status was: %s\n", status.Dump().c_str());
        return false;
    }
    {
        IOTracker tracker(IOTracker::ReadOnly);
        status = zm->zoneCounts().GetFreeZoneCount(free, tracker);
    }
    if (status != StatusCode::Success) {
        tracef(lmTraceErrorFlow, "unable to get free Zone count, status was: %s\n", status.Dump().c_str());
        return false;
    }
    // With 100 potential zones, 70 allocated and 30 free, no capacity is lost to poor layouts and
    // the pass ends. With only 20 free, 10 zones are missing, and a better layout may win some
    // back.
    if (free + allocated >= potential) {
        progress << "DiskFull relayout aborted - already at optimal Zone layout" << std::endl;
        return false;
    }
    unsigned full = 0;
    for (FreeRegions const& entry : list) {
        if (entry.count <= kFullDiskCount) {
            ++full;
            progress << "LogicalDisk " << entry.disk << " is full, fullDisk count is now " << full
                     << std::endl;
        }
    }
    if (full == 0) {
        progress << "No full disks detected, aborting RelayoutDiskFull" << std::endl;
        return false;
    }
    bool result = false;
    unsigned long bestZone = 0;
    unsigned bestUsed = 0;
    if (!fullDiskScan(list, progress, result, bestZone, bestUsed)) {
        return result;
    }
    // No zone scored. A completed scan leaves `result` false here, while one that stopped early
    // has set it true.
    if (bestUsed == 0) {
        return result;
    }
    coutTrace << "Zone " << bestZone << " is inefficient and uses " << bestUsed << " full disks - rebuilding"
              << std::endl;
    // Stays 4 if either count below cannot be read; the relayout goes ahead all the same.
    unsigned int priority = 4;
    {
        IOTracker tracker(IOTracker::ReadOnly);
        unsigned long physicalFree = 0;
        if (zm->zoneCounts().GetPhysicalFreeZoneCount(physicalFree, tracker) == StatusCode::Success &&
            zm->zoneCounts().GetZoneCounts(potential, allocated) == StatusCode::Success) {
            priority = CopyPriority(physicalFree, allocated, potential, 4, 4);
        }
    }
    RelayoutZone(bestZone, false, priority, true);
    return true;
}

// Finds the zone that could have a better redundancy and sits on the most full disks. `list` must
// be in the order of freeRegionList, and the caller zeroes the outputs. False means a step failed
// and the candidate found so far is to be dropped.
bool LayoutManager::fullDiskScan(std::vector<ZoneManager::FreeRegions>& list, std::ostream& progress,
                                 bool& result, unsigned long& bestZone, unsigned& bestUsed) {
    ZoneManager* const zm = ZoneManager::GetInstance();
    // The decrement inside the test suits an unsigned index: 3 entries give zones 2, 1, 0, and an
    // empty table gives no round at all.
    for (unsigned long zone = zm->Table().EntriesCreated(); zone-- > 0;) {
        // Called before the flags are read, so a restart or relayout that begins during the call
        // is noticed before this zone is examined.
        mRepairJob->schedule();
        if (mRestartRequested) {
            lmTraceVRBLFlow << "DiskFull Relayout loop aborting since restart requested" << std::endl;
            result = true;
            return true;
        }
        if (mRelayoutInProgress) {
            tracef(lmTraceVRBLFlow, "Skipping Relayout of Zone %u as a repair is already in progress\n",
                   unsigned(zone));
            result = true;
            return true;
        }
        if (zone == 1) {
            continue;
        }
        Entry entry;
        StatusCode status;
        {
            ExtendingLockObject::SharedLockInstance hold(&zm->TableLock());
            // The lock covers only the copying of the entry; the checks below work on that copy.
            status = zm->RawLookupZoneHeld(zone, entry);
        }
        if (status != StatusCode::Success) {
            tracef(lmTraceErrorFlow, "Zone lookup failed - %s\n", status.Dump().c_str());
            return false;
        }
        if (!entry.HasState(Entry::InUse)) {
            continue;
        }
        IOTracker tracker(IOTracker::ReadOnly);
        bool canStripe = false;
        status = zm->CanUseStripedZones(canStripe, tracker);
        if (status != StatusCode::Success) {
            tracef(lmTraceErrorFlow, "RelayoutDiskFull: Error calling CanUseStripedZones, StatusCode = %s\n",
                   status.Dump().c_str());
            return false;
        }
        Entry::RedundancyType best = Entry::NotChosen;
        // A fresh copy for each zone keeps `list` sorted and unchanged for the walk below and for
        // later zones, whatever the call does with its argument.
        std::vector<FreeRegions> scratch = list;
        // Unlike CheckZoneForRelayout, the zone's own regions are not added back: the better
        // layout must fit the space free now.
        status = zm->CalcBestRedundancyUsingArray(scratch, best, tracker, canStripe, false,
                                                  entry.HasState(Entry::Metadata));
        if (status != StatusCode::Success) {
            tracef(status == StatusCode::OutOfSpace ? lmTraceVRBLFlow : lmTraceErrorFlow,
                   "Redundancy type selection failed, StatusCode = %s\n", status.Dump().c_str());
            return false;
        }
        if (rank(best) <= rank(entry.Redundancy)) {
            continue;
        }
        unsigned used = 0;
        // Walks from the fullest disk and stops at the first one the zone does not use, so `used`
        // is an unbroken run. A zone on the fullest and third fullest disks but not the second
        // scores 1.
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            if (it->count >= kFullDiskCount || !entry.UsesDisk(it->disk)) {
                break;
            }
            ++used;
        }
        // On a tie the earlier find stays, which is the higher zone number, as the scan runs
        // downwards.
        if (used > bestUsed) {
            progress << "Zone " << zone << " is best candidate so far, using " << used << " full disks"
                     << std::endl;
            bestZone = zone;
            bestUsed = used;
        }
    }
    return true;
}

// Moves one zone at a time off the fullest disk, reading the free counts again after each, until
// the freest disk holds no more than half of all free regions or a round brings no change.
void LayoutManager::RebalanceDisks() {
    DiskPackManager* const dpm = DiskPackManager::GetInstance();
    if (dpm->getNumberOfLogicalDisks() == 0) {
        lmTraceVRBLFlow << "No disks available - exiting RebalanceDisks" << std::endl;
        return;
    }
    IOTracker tracker(IOTracker::ReadOnly);
    std::vector<FreeRegions> list = freeRegionList(tracker, 0);
    ZoneManager* const zm = ZoneManager::GetInstance();
    bool first = true;
    unsigned long lastZone = 0;
    // The size test comes first because the later ones read front() and back(). Free counts of 70,
    // 20 and 10 total 100, above the minimum, and 70 exceeds the half of 50, so a zone is moved;
    // at 50, 30 and 20 the loop ends. The half rounds down: two disks at 61 and 60 still go on,
    // and then the progress checks end the loop.
    while (list.size() >= 2 && !fullestNearlyEmpty(list, tracker) && totalOf(list) > kRebalanceMinimum &&
           list.front().count > totalOf(list) / 2) {
        if (mRestartRequested) {
            tracef(lmTraceErrorFlow, "Rebalancing Relayout loop aborting since restart requested\n");
            return;
        }
        unsigned long zone = 0;
        StatusCode status;
        {
            // The fullest disk is the one to relieve, and the freest is passed as the exclusion.
            // The shared table lock ends with this block, before RelayoutZone is called.
            unsigned short disk = list.back().disk, excluded = list.front().disk;
            ExtendingLockObject::SharedLockInstance hold(&zm->TableLock());
            status = zm->SelectZoneUsingDiskWithExclusion(disk, excluded, zone);
        }
        if (status != StatusCode::Success) {
            lmTraceVRBLFlow << "Unable to achieve free space balance over the available disks" << std::endl;
            return;
        }
        // The first round needs its own flag, because `lastZone` starts at 0 and a first choice of
        // zone 0 would look like a repeat.
        if (first) {
            coutTrace << "Rebalancing free Regions between disks" << std::endl;
        } else if (zone == lastZone) {
            // The same zone again: its last relayout moved nothing.
            lmTraceVRBLFlow << "Rebalancing made no progress - exiting RebalanceDisks" << std::endl;
            return;
        }
        first = false;
        lastZone = zone;
        std::vector<FreeRegions> const before = list;
        RelayoutZone(zone, false, automaticPriority("Rebalance"), false);
        if (dpm->getNumberOfLogicalDisks() == 0) {
            lmTraceVRBLFlow << "No disks available - exiting RebalanceDisks" << std::endl;
            return;
        }
        list = freeRegionList(tracker, 0);
        // Sizes are compared first because this form of std::equal reads as many elements of
        // `list` as `before` has.
        bool const unchanged =
            before.size() == list.size() && std::equal(before.begin(), before.end(), list.begin(),
                                                       [](FreeRegions const& a, FreeRegions const& b) {
                                                           return a.disk == b.disk && a.count == b.count;
                                                       });
        if (unchanged) {
            // A relayout that freed nothing would be retried at once for ever.
            lmTraceVRBLFlow << "Rebalancing made no progress - exiting RebalanceDisks" << std::endl;
            return;
        }
    }
}
