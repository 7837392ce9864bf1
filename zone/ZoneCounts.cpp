// Zone counts and disk criticality (ZoneCounts): the capacity simulations behind the free,
// potential and self-mirrored counts, the scans for degraded, self-mirrored and VStripe zones, and
// whether losing a disk would lose data or the last readable copy of the zone table; with the
// manager's locked CheckZoneValid.
#include <algorithm>
#include <ostream>
#include <utility>

#include "diskpack/DiskPackManager.h"
#include "platform/Tasks.h"
#include "region/RegionManager.h"
#include "services/IOTracker.h"
#include "util/DrivePackInfo.h"
#include "util/TimeBase.h"
#include "util/Trace.h"
#include "zone/ZoneCounts.h"
#include "zone/ZoneErrorTrace.h"

using Entry = ZoneTable::ZoneTableEntry;

namespace {

bool isMissing(std::vector<unsigned short> const& missing, unsigned short disk) {
    return std::find(missing.begin(), missing.end(), disk) != missing.end();
}

uint64_t nowMicroseconds() {
    uint64_t const perMicrosecond = timebase_us();
    uint64_t const ticks = getTimebase();
    return perMicrosecond == 0 ? 0 : ticks / perMicrosecond;
}

// Calls `visit` with each valid zone but zone 1, in zone order, under a shared hold of the table
// lock for that zone alone (none when `hold` is false); stops when it answers true. A lookup
// failure is traced, then ends the scan with its status when `stopOnFailure`.
template <class Visit>
StatusCode scanZones(ZoneTable& table, IOTracker* tracker, bool yield, bool hold, bool stopOnFailure,
                     Visit visit) {
    for (unsigned long z = 0; z < table.EntriesCreated(); ++z) {
        if (yield) {
            taskDelay(0);
        }
        if (z == 1) {
            continue;
        }
        bool stop = false;
        StatusCode failed = StatusCode::Success;
        auto one = [&] {
            unsigned long zone = z;
            if (table.CheckZoneValid(zone) != StatusCode::Success) {
                return;
            }
            Entry entry;
            StatusCode const status = table.LookupZone(zone, entry);
            if (status != StatusCode::Success) {
                ZONE_ERROR_TRACE("Error during Zone lookup for Zone %u\n", unsigned(z));
                failed = status;
                return;
            }
            stop = visit(entry);
        };
        if (!hold) {
            one();
        } else if (tracker != nullptr) {
            ExtendingLockObject::SharedLockInstance held(&table.eZoneTableLock, *tracker);
            one();
        } else {
            ExtendingLockObject::SharedLockInstance held(&table.eZoneTableLock);
            one();
        }
        if (failed != StatusCode::Success && stopOnFailure) {
            return failed;
        }
        if (stop) {
            break;
        }
    }
    return StatusCode::Success;
}

bool isSelfMirrored(Entry const& entry) {
    return entry.GetRedundancy() == Entry::SelfMirrored;
}

}  // namespace

// ---- Capacity ----

StatusCode ZoneCounts::simulateCapacity(RegionCount which, bool selfMirrored, bool countSelfMirrored,
                                        IOTracker* tracker, unsigned long& count) {
    count = 0;
    std::vector<unsigned short> available;
    (void)DiskPackManager::GetInstance()->getAvailableDiskList(available);  // the list is all the answer
    RegionManager* const rm = RegionManager::GetInstance();
    std::vector<FreeRegions> disks;
    for (unsigned short disk : available) {
        uint32_t regions = 0;
        IOTracker fresh(IOTracker::ReadOnly);
        IOTracker& use = tracker != nullptr ? *tracker : fresh;
        // A disk gone since the list counts 0 regions, as if it were full.
        if (which == RegionCount::Free) {
            (void)rm->GetFreeRegionCount(disk, regions, use);  // as above
        } else {
            (void)rm->GetAvailableRegionCount(disk, regions, use);  // as above
        }
        disks.push_back({disk, regions});
    }
    return CountZonesUsingArray(std::move(disks), selfMirrored, countSelfMirrored, tracker, count);
}

StatusCode ZoneCounts::CountZonesUsingArray(std::vector<FreeRegions> disks, bool selfMirrored,
                                            bool countSelfMirrored, IOTracker* tracker,
                                            unsigned long& count) {
    count = 0;
    std::stable_sort(disks.begin(), disks.end(), ZoneManager::FreeRegionsComparer());
    if (disks.empty() || !SystemDrivePackInfo.mRegionSet || SystemDrivePackInfo.mRegionSize == 0) {
        return StatusCode::Success;
    }
    unsigned const n = SystemDrivePackInfo.mZoneSize / SystemDrivePackInfo.mRegionSize;
    for (;;) {
        RedundancyType type = Entry::NotChosen;
        IOTracker fresh(IOTracker::ReadOnly);
        IOTracker& use = tracker != nullptr ? *tracker : fresh;
        if (mManager.CalcBestRedundancyUsingArray(disks, type, use, true, selfMirrored, false) !=
            StatusCode::Success) {
            return StatusCode::Success;
        }
        ZoneManager::KindShape const shape = ZoneManager::ShapeOf(type, n);
        if (shape.disks == 0 || shape.perDisk == 0) {
            ZONE_ERROR_TRACE("Unsupported Zone redundancy type\n");
            return StatusCode::UnsupportedZoneType;
        }
        uint64_t const zones = disks[shape.disks - 1].count / shape.perDisk;
        for (unsigned d = 0; d < shape.disks; ++d) {
            disks[d].count -= zones * shape.perDisk;
        }
        if (!countSelfMirrored || type == Entry::SelfMirrored) {
            count += zones;
        }
    }
}

StatusCode ZoneCounts::GetPhysicalFreeZoneCount(unsigned long& count, IOTracker& tracker) {
    return simulateCapacity(RegionCount::Free, false, false, &tracker, count);
}

StatusCode ZoneCounts::GetCreatableZoneCount(unsigned long& count, IOTracker& tracker) {
    count = 0;
    std::vector<FreeRegions> disks = mManager.FreeRegionList(tracker);
    if (disks.empty() || !SystemDrivePackInfo.mRegionSet || SystemDrivePackInfo.mRegionSize == 0) {
        return StatusCode::Success;
    }
    for (;;) {
        // A pool zone, of the best kind, unless it took the last room of a mirrored zone; then the
        // mirrored zones that an allocation with the pool empty makes.
        RedundancyType type = Entry::NotChosen;
        bool const pooled = mManager.CalcBestRedundancyUsingArray(disks, type, tracker, true, false, false) ==
                                StatusCode::Success &&
                            !mManager.TakesLastMirroredRoom(disks, type, tracker);
        if (!pooled) {
            type = Entry::NotChosen;
            if (mManager.CalcBestRedundancyUsingArray(disks, type, tracker, false, false, false) !=
                StatusCode::Success) {
                return StatusCode::Success;
            }
        }
        ZoneManager::KindShape const shape =
            ZoneManager::ShapeOf(type, SystemDrivePackInfo.mZoneSize / SystemDrivePackInfo.mRegionSize);
        if (shape.disks == 0 || shape.perDisk == 0) {
            ZONE_ERROR_TRACE("Unsupported Zone redundancy type\n");
            return StatusCode::UnsupportedZoneType;
        }
        ZoneManager::TakeZone(disks, type);
        ++count;
    }
}

StatusCode ZoneCounts::GetFreeZoneCount(unsigned long& count, IOTracker& tracker) {
    StatusCode const status = GetPhysicalFreeZoneCount(count, tracker);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("Failed to GetPhysicalFreeZoneCount : %s\n", status.Dump().c_str());
        return status;
    }
    count += mZoneTable.EntriesInitialized();
    return StatusCode::Success;
}

StatusCode ZoneCounts::GetPotentialZoneCount(unsigned long& count) {
    return simulateCapacity(RegionCount::Available, false, false, nullptr, count);
}

StatusCode ZoneCounts::GetAllocatedZoneCount(unsigned long& count) const {
    unsigned long handedOut = mZoneTable.EntriesInUse() - mZoneTable.EntriesInitialized();
    // Zone 1 counts only while a relayout has given it regions.
    if (handedOut > 0 && mZoneTable.EntriesCreated() > 1 && !mZoneTable.ZoneOneHasRegions()) {
        --handedOut;
    }
    count = handedOut;
    return StatusCode::Success;
}

StatusCode ZoneCounts::GetZoneCounts(unsigned long& potential, unsigned long& allocated) {
    (void)GetAllocatedZoneCount(allocated);  // Success: a count of the table in memory
    StatusCode const status = GetPotentialZoneCount(potential);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("Failed to get potential Zone Counts\n");
    }
    return status;
}

StatusCode ZoneCounts::GetSelfMirroredZoneTotal(unsigned long& count) {
    IOTracker tracker(IOTracker::ReadOnly);
    return simulateCapacity(RegionCount::Available, true, true, &tracker, count);
}

StatusCode ZoneManager::CheckZoneValid(unsigned long& zone, IOTracker& tracker) {
    ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock, tracker);
    return mZoneTable.CheckZoneValid(zone);
}

// ---- Scans ----

bool ZoneCounts::VStripeZones() {
    if (!mVStripeZones.load()) {
        return false;
    }
    bool found = false;
    // Without stopOnFailure: a zone whose lookup fails is traced and passed over.
    (void)scanZones(mZoneTable, nullptr, true, true, false, [&](Entry const& entry) {
        RedundancyType const type = entry.GetRedundancy();
        found = type == Entry::VStripe3 || type == Entry::VStripe4;
        return found;
    });
    mVStripeZones = found;
    return found;
}

bool ZoneCounts::SelfMirroredZones() {
    bool found = false;
    // Without stopOnFailure: a zone whose lookup fails is traced and passed over.
    (void)scanZones(mZoneTable, nullptr, true, true, false,
                    [&](Entry const& entry) { return found = isSelfMirrored(entry); });
    return found;
}

bool ZoneCounts::DegradedZones(IOTracker& tracker) {
    bool found = false;
    // Without stopOnFailure: a zone whose lookup fails is traced and passed over.
    (void)scanZones(mZoneTable, &tracker, true, true, false,
                    [&](Entry const& entry) { return found = entry.IsDegraded(); });
    return found;
}

StatusCode ZoneCounts::GetDegradedSelfMirroredCount(unsigned long& degraded, unsigned long& selfMirrored,
                                                    IOTracker& tracker) {
    degraded = 0;
    selfMirrored = 0;
    return scanZones(mZoneTable, &tracker, true, true, true, [&](Entry const& entry) {
        degraded += entry.IsDegraded() ? 1 : 0;
        selfMirrored += isSelfMirrored(entry) ? 1 : 0;
        return false;
    });
}

StatusCode ZoneCounts::GetDegradedZoneCount(unsigned long& count, IOTracker& tracker) {
    count = 0;
    return scanZones(mZoneTable, &tracker, true, true, true, [&](Entry const& entry) {
        count += entry.IsDegraded() ? 1 : 0;
        return false;
    });
}

StatusCode ZoneCounts::GetSelfMirroredZoneCount(unsigned long& count, IOTracker& tracker) {
    count = 0;
    return scanZones(mZoneTable, &tracker, false, true, true, [&](Entry const& entry) {
        count += isSelfMirrored(entry) ? 1 : 0;
        return false;
    });
}

// ---- Criticality ----

// Whether the disk holds a zone-table copy and no copy lies on a disk that is neither it nor
// missing: losing it would lose the last readable table (two copies on it count as one loss).
bool ZoneCounts::zisCritical(unsigned short logicalDisk, bool verbose) {
    if (!mManager.PackLoaded()) {
        return false;
    }
    std::vector<unsigned short> missing;
    (void)DiskPackManager::GetInstance()->getMissingDiskList(missing);  // the list is all the answer
    bool holds = false;
    bool survives = false;
    for (unsigned copy = 0; copy < 3; ++copy) {
        if (mZoneTable.CopyRegion(copy) == 0) {
            continue;  // not placed
        }
        unsigned short const disk = mZoneTable.CopyDisk(copy);
        holds = holds || disk == logicalDisk;
        survives = survives || (disk != logicalDisk && !isMissing(missing, disk));
    }
    if (holds && !survives && verbose && Trace::IsEnabled() && zoneTraceErrorFlow.IsTracing()) {
        zoneTraceErrorFlow << "LogicalDisk " << logicalDisk
                           << " is deemed Critical as it contains the only remaining ZoneTable" << std::endl;
    }
    return holds && !survives;
}

bool ZoneManager::IsCriticalDisk(unsigned short logicalDisk, bool verbose, IOTracker& tracker) {
    return mZoneCounts->IsCriticalDisk(logicalDisk, verbose, tracker);
}

bool ZoneCounts::IsCriticalDisk(unsigned short logicalDisk, bool verbose, IOTracker& tracker) {
    uint64_t const start = nowMicroseconds();
    auto done = [&](bool critical) {
        mManager.recordCriticalDiskTime(uint32_t(nowMicroseconds() - start));
        return critical;
    };
    if (zisCritical(logicalDisk, verbose)) {
        return done(true);
    }
    bool const held = mZoneTable.eZoneTableLock.OwnsLock();
    char const* reason = nullptr;
    Entry decided;
    // Without stopOnFailure: a zone whose lookup fails is traced and passed over.
    (void)scanZones(mZoneTable, &tracker, true, !held, false, [&](Entry const& entry) {
        if (isSelfMirrored(entry)) {
            unsigned long const count = entry.GetRegionCount();
            for (unsigned long i = 0; i < count; ++i) {
                if (entry.LogicalDisk[i] == logicalDisk) {
                    reason = " is deemed Critical since it contains SelfMirrored Zones";
                    decided = entry;
                    return true;
                }
            }
            return false;
        }
        if (entry.DiskIsCritical(logicalDisk)) {
            reason = " is deemed Critical since it contains Degraded Zones";
            decided = entry;
            return true;
        }
        return false;
    });
    if (reason != nullptr && verbose && Trace::IsEnabled() && zoneTraceErrorFlow.IsTracing()) {
        zoneTraceErrorFlow << "LogicalDisk " << logicalDisk << reason << std::endl << decided << std::endl;
    }
    return done(reason != nullptr);
}

bool ZoneCounts::AllOtherDisksCritical(unsigned short logicalDisk, IOTracker& tracker) {
    std::vector<unsigned short> available;
    (void)DiskPackManager::GetInstance()->getAvailableDiskList(available);  // the list is all the answer
    if (available.size() != 4 || IsCriticalDisk(logicalDisk, false, tracker)) {
        return false;
    }
    for (unsigned short disk : available) {
        if (disk != logicalDisk && !IsCriticalDisk(disk, false, tracker)) {
            return false;
        }
    }
    return true;
}

bool ZoneCounts::AllSlotsWouldBeCritical(Entry& entry, unsigned int slot, IOTracker& tracker) {
    if (!IsCriticalDisk(entry.LogicalDisk[slot], false, tracker)) {
        return false;
    }
    std::vector<unsigned short> available;
    (void)DiskPackManager::GetInstance()->getAvailableDiskList(available);  // the list is all the answer
    if (available.size() != 4) {
        return false;
    }
    unsigned long const count = entry.GetRegionCount();
    for (unsigned short disk : available) {
        if (disk == entry.LogicalDisk[slot]) {
            continue;
        }
        bool holds = false;
        for (unsigned long i = 0; i < count && !holds; ++i) {
            holds = entry.LogicalDisk[i] == disk;
        }
        if (!holds && !IsCriticalDisk(disk, false, tracker)) {
            return false;
        }
    }
    return true;
}
