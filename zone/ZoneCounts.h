// The zone counts and disk criticality: the capacity simulations behind the free, potential and
// self-mirrored counts, the scans for degraded, self-mirrored and VStripe zones, and whether losing
// a disk would lose data or the last readable zone-table copy. It owns whether VStripe zones may
// still exist (an atomic, cleared for good once a scan finds none); the records it reads are the
// zone table's, each scanned zone under a shared hold of "eZoneTableLock" of its own (none where
// the calling task already holds it). Any task may call it.
#pragma once

#include <atomic>
#include <vector>

#include "util/PerfAccumulator.h"
#include "util/StatusCode.h"
#include "zone/ZoneAccess.h"

class IOTracker;

class ZoneCounts {
  public:
    using FreeRegions = ZoneFreeRegions;
    using RedundancyType = ZoneTable::ZoneTableEntry::RedundancyType;

    // packLoaded and criticalDiskTimings are the manager's, living as long as it.
    ZoneCounts(ZoneRedundancyChoice& choice, ZoneTable& table, std::atomic<bool> const& packLoaded,
               PerfAccumulator& criticalDiskTimings)
        : mChoice(choice),
          mZoneTable(table),
          mPackLoaded(packLoaded),
          mCriticalDiskTimings(criticalDiskTimings) {}

    ZoneCounts(ZoneCounts const&) = delete;
    ZoneCounts& operator=(ZoneCounts const&) = delete;

    // How many zones the listed disks' region counts would hold, zone by zone as the redundancy
    // choice would make them (only the SelfMirrored ones with countSelfMirrored): Success once no
    // kind fits, UnsupportedZoneType for a kind no zone can be made of.
    StatusCode CountZonesUsingArray(std::vector<FreeRegions> disks, bool selfMirrored, bool countSelfMirrored,
                                    IOTracker* tracker, unsigned long& count);
    StatusCode GetPhysicalFreeZoneCount(unsigned long& count, IOTracker& tracker);
    // Zones that could still be created on the free regions as the allocation makes them: beside
    // each disk's reserve (which only a relayout may use), pool zones of the best kind unless one
    // took the last room of a mirrored zone, then mirrored ones.
    StatusCode GetCreatableZoneCount(unsigned long& count, IOTracker& tracker);
    StatusCode GetFreeZoneCount(unsigned long& count, IOTracker& tracker);
    StatusCode GetPotentialZoneCount(unsigned long& count);
    StatusCode GetAllocatedZoneCount(unsigned long& count) const;
    StatusCode GetZoneCounts(unsigned long& potential, unsigned long& allocated);
    StatusCode GetSelfMirroredZoneTotal(unsigned long& count);
    bool VStripeZones();
    bool SelfMirroredZones();
    bool DegradedZones(IOTracker& tracker);
    StatusCode GetDegradedSelfMirroredCount(unsigned long& degraded, unsigned long& selfMirrored,
                                            IOTracker& tracker);
    StatusCode GetDegradedZoneCount(unsigned long& count, IOTracker& tracker);
    StatusCode GetSelfMirroredZoneCount(unsigned long& count, IOTracker& tracker);
    // Whether losing the disk would lose data or the last readable zone-table copy. Callable with
    // the table lock already held by the calling task (then it takes none).
    bool IsCriticalDisk(unsigned short logicalDisk, bool verbose, IOTracker& tracker);
    bool AllOtherDisksCritical(unsigned short logicalDisk, IOTracker& tracker);
    bool AllSlotsWouldBeCritical(ZoneTable::ZoneTableEntry& entry, unsigned int slot, IOTracker& tracker);

  private:
    enum class RegionCount { Free, Available };
    StatusCode simulateCapacity(RegionCount which, bool selfMirrored, bool countSelfMirrored,
                                IOTracker* tracker, unsigned long& count);
    bool zisCritical(unsigned short logicalDisk, bool verbose);

    ZoneRedundancyChoice& mChoice;
    ZoneTable& mZoneTable;
    std::atomic<bool> const& mPackLoaded;
    PerfAccumulator& mCriticalDiskTimings;
    std::atomic<bool> mVStripeZones{true};  // false for good once a scan found none
};
