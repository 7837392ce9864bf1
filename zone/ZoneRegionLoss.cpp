// Region loss: a copy's region marked unusable, the regions a zone gives back (those no other zone
// still uses), and the missing disks no zone uses any more.
#include <cstdio>
#include <optional>

#include "diskpack/DiskPackManager.h"
#include "journal/J2Manager.h"
#include "platform/Tasks.h"
#include "region/RegionManager.h"
#include "region/RegionMetaDataTracker.h"
#include "region/RegionRecoveryBlocks.h"
#include "services/EventLog.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/Trace.h"
#include "zone/ZoneCounts.h"
#include "zone/ZoneErrorTrace.h"
#include "zone/ZoneManager.h"

using Entry = ZoneTable::ZoneTableEntry;
using ExclusiveHold = ExtendingLockObject::ExtendingExclusiveLockInstance;

namespace {

// The slot of copy dataCopy (0 data, 1 first, 2 second redundancy) at the zone offset.
StatusCode copySlot(Entry const& entry, unsigned long zoneOffset, unsigned int dataCopy, unsigned int& slot) {
    StatusCode status;
    switch (dataCopy) {
        case 0:
            status = entry.CalculateDataRegion(zoneOffset, slot);
            break;
        case 1:
            status = entry.CalculatePrimaryRedundancyRegion(zoneOffset, slot);
            break;
        default:
            status = entry.CalculateSecondaryRedundancyRegion(zoneOffset, slot);
            break;
    }
    // An unusable slot is still the copy's slot: the caller judges it.
    return status == StatusCode::ZM_UnusableRegion ? StatusCode::Success : status;
}

}  // namespace

void ZoneManager::clearSlots(Entry& entry) {
    for (unsigned slot = 0; slot < Entry::kSlots; ++slot) {
        entry.LogicalDisk[slot] = 0;
        entry.Region[slot] = 0;
    }
}

StatusCode ZoneManager::MarkRegionUnusable(unsigned long zone, unsigned long zoneOffset,
                                           unsigned int dataCopy, IOTracker& tracker) {
    if (mZoneTable.IsReadOnly()) {
        ZONE_ERROR_TRACE("MarkRegionUnusable: ZoneManager in read only mode - returning error\n");
        return StatusCode::ReadOnlyMode;
    }
    Entry entry;
    StatusCode status = mZoneTable.LookupZone(zone, entry);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("MarkRegionUnusable: ZoneLookup Failed\n");
        return status;
    }
    if (dataCopy > 2) {
        ZONE_ERROR_TRACE("MarkRegionUnusable: unknown dataCopy %u\n", dataCopy);
        return StatusCode::InternalError;
    }
    // The caller's transaction only when it holds the table lock exclusively; else one of our own.
    ExtendingLockObject& tableLock = mZoneTable.eZoneTableLock;
    bool const exclusive = tableLock.OwnsLock() && tableLock.isLocked() && tableLock.GetSharedCount() == 0;
    bool const joinCaller = tracker.isReadWrite() && exclusive;
    IOTracker own(IOTracker::ReadWrite);
    IOTracker& chosen = joinCaller ? tracker : own;
    if (exclusive) {
        // Every mark is made under the table lock: holding it exclusively keeps all others out.
        status = markRegion(zone, zoneOffset, dataCopy, chosen);
    } else {
        // The table lock comes before the mark lock, and the critical-disk check under it takes the
        // table lock unless this task holds it: a caller without it gets a shared hold first.
        std::optional<ExtendingLockObject::SharedLockInstance> table;
        if (!tableLock.OwnsLock()) {
            table.emplace(&tableLock);
        }
        LockObject::ExclusiveLockInstance hold(&mZoneTable.lMarkRegionUnusableLock);
        status = markRegion(zone, zoneOffset, dataCopy, chosen);
    }
    if (!joinCaller) {
        // A refused mark journalled nothing.
        status = firstFailure(status, own.commitIfDirty());
    }
    return status;
}

bool ZoneManager::CopyOnAddressedDisk(unsigned long zone, unsigned long zoneOffset, unsigned int dataCopy,
                                      IOTracker& tracker) const {
    Entry entry;
    unsigned int slot = 0;
    unsigned long number = zone;
    return dataCopy <= 2 && mZoneTable.LookupZone(number, entry) == StatusCode::Success &&
           copySlot(entry, zoneOffset, dataCopy, slot) == StatusCode::Success &&
           DiskPackManager::GetInstance()->addressesLogicalDisk(uint16_t(entry.LogicalDisk[slot]), tracker);
}

StatusCode ZoneManager::markRegion(unsigned long zone, unsigned long zoneOffset, unsigned int dataCopy,
                                   IOTracker& tracker) {
    Entry entry;
    StatusCode status = mZoneTable.LookupZone(zone, entry);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("MarkRegionUnusable: ZoneLookup Failed\n");
        return status;
    }
    unsigned int slot = 0;
    status = copySlot(entry, zoneOffset, dataCopy, slot);
    if (status != StatusCode::Success) {
        return status;
    }
    if (uint32_t(entry.Region[slot]) == 0) {
        tracef(zoneTraceVRBLFlow,
               "MarkRegionUnusable: Zone %lu, ZoneOffset %lu copy #%u is already marked as unusable\n", zone,
               zoneOffset, dataCopy);
        return StatusCode::InternalError;
    }
    unsigned int const lost = entry.IsDegradedRegion(zoneOffset, dataCopy);
    if (lost > (entry.DualRedundancy() ? 1u : 0u)) {
        ZONE_ERROR_TRACE(
            "MarkRegionUnusable: Zone %lu, ZoneOffset %lu copy #%u, unable to mark as unusable as already "
            "degraded\n",
            zone, zoneOffset, dataCopy);
        return StatusCode::InternalError;
    }
    if (zoneCounts().AllSlotsWouldBeCritical(entry, slot, tracker)) {
        ZONE_ERROR_TRACE(
            "MarkRegionUnusable: Zone %lu, ZoneOffset %lu copy #%u, unable to mark as unusable as all "
            "disks would be Critical\n",
            zone, zoneOffset, dataCopy);
        return StatusCode::InternalError;
    }
    ZONE_ERROR_TRACE("MarkRegionUnusable: Zone %lu, ZoneOffset %lu copy #%u is marked as unusable\n", zone,
                     zoneOffset, dataCopy);
    unsigned short const disk = entry.LogicalDisk[slot];
    uint32_t const region = entry.Region[slot];
    char line[160];
    std::snprintf(line, sizeof line,
                  "ZM: Marking region %u(%u:%u) unusable in zone %lu (offset 0x%08lx copy #%u", slot,
                  unsigned(disk), region, zone, zoneOffset, dataCopy);
    SystemContext::postEvent(line);
    RegionManager* const rm = RegionManager::GetInstance();
    // A block left valid only misleads a recovery scan, which checks blocks against the table.
    if (rm->hasRecoverySpace() &&
        rm->recoveryBlocks().InvalidateRecoveryBlock(disk, region, tracker) != StatusCode::Success) {
        ZONE_ERROR_TRACE("MarkRegionUnusable: InvalidateRecoveryBlock failed for LD %u region %u\n",
                         unsigned(disk), unsigned(region));
    }
    entry.Region[slot] = 0;
    status = mZoneTable.UpdateZoneTableEntry(zone, entry, tracker);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("MarkRegionUnusable: UpdateZoneTableEntry Failed\n");
        return status;
    }
    // The region is out of the zone either way; only the disk's count of bad regions lags.
    if (rm->IncrementBadRegionCount(disk, tracker) != StatusCode::Success) {
        ZONE_ERROR_TRACE("MarkRegionUnusable: IncrementBadRegionCount failed for LD %u\n", unsigned(disk));
    }
    return StatusCode::Success;
}

void ZoneManager::DeleteUnusedDisks() {
    std::vector<unsigned short> missing;
    DiskPackManager* const dpm = DiskPackManager::GetInstance();
    (void)dpm->getMissingDiskList(missing);  // the list is all the answer
    for (unsigned short disk : missing) {
        bool inUse;
        {
            ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock);
            inUse = CheckDiskInUse(disk);
        }
        if (!inUse) {
            if (RegionMetaDataTracker* const cache = SystemContext::GetInstance()->regionMetaDataTracker()) {
                cache->ClearSet(disk);
            }
            if (StatusCode const deleted = dpm->deleteLogicalDisk(disk); deleted != StatusCode::Success) {
                ZONE_ERROR_TRACE("DeleteUnusedDisks: LD %u not deleted, status=%s\n", unsigned(disk),
                                 deleted.Dump().c_str());
            }
        }
    }
}

StatusCode ZoneManager::EmptyZoneOne(IOTracker& tracker) {
    Entry one;
    unsigned long zone = 1;
    StatusCode status = mZoneTable.LookupZone(zone, one);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("Unable to EmptyZoneOne, ZoneOne lookup failed\n");
        return status;
    }
    ExclusiveHold hold(&mZoneTable.eZoneTableLock, tracker);
    status = FreeUniqueRegions(zone, tracker);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("Freeing of ZoneOne regions failed\n");
        return status;
    }
    clearSlots(one);
    status = mZoneTable.UpdateZoneTableEntry(zone, one, tracker);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("ZoneOne update failed\n");
    }
    return status;
}

// Gives one region back: its recovery block invalidated (when the pack has them), then freed.
StatusCode ZoneManager::freeRegion(unsigned short disk, unsigned long region, IOTracker& tracker) {
    RegionManager* const rm = RegionManager::GetInstance();
    if (rm->hasRecoverySpace() && rm->recoveryBlocks().InvalidateRecoveryBlock(
                                      disk, uint32_t(region), tracker) != StatusCode::Success) {
        ZONE_ERROR_TRACE("InvalidateRecoveryBlock failed for LD %u region %lu\n", unsigned(disk), region);
    }
    return rm->FreeRegions(disk, 1, &region, tracker);
}

// Whether a zone in use other than `zone`, of the same region count, holds (disk, region).
bool ZoneManager::regionUsedElsewhere(unsigned long zone, unsigned short disk, unsigned long region,
                                      unsigned long count) {
    for (unsigned long z = 0; z < mZoneTable.EntriesCreated(); ++z) {
        if (z == zone) {
            continue;
        }
        taskDelay(0);
        Entry other;
        if (mZoneTable.RawLookupZone(z, other) != StatusCode::Success || !other.HasState(Entry::InUse) ||
            (z == 1 && !other.HasRegions()) || other.GetRegionCount() != count) {
            continue;
        }
        for (unsigned long i = 0; i < count; ++i) {
            if (other.LogicalDisk[i] == disk && uint32_t(other.Region[i]) == region) {
                return true;
            }
        }
    }
    return false;
}

StatusCode ZoneManager::FreeUniqueRegions(unsigned long& zone, IOTracker& tracker) {
    ExclusiveHold hold(&mZoneTable.eZoneTableLock, tracker);
    Entry entry;
    StatusCode const status = mZoneTable.LookupZone(zone, entry);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("Unable to FreeUniqueRegions, Zone %u is not valid\n", unsigned(zone));
        return status;
    }
    // Committed journal blocks of a freed region must reach the disk before its next owner does.
    J2Manager::GetInstance()->forceFlush(false);
    unsigned long const count = entry.GetRegionCount();
    for (unsigned long i = 0; i < count; ++i) {
        unsigned short const disk = entry.LogicalDisk[i];
        uint32_t const region = entry.Region[i];
        if (region != 0 && !regionUsedElsewhere(zone, disk, region, count)) {
            // A region not given back stays allocated to no zone until a check finds it; one on a
            // disk that is gone goes with the disk.
            StatusCode const freed = freeRegion(disk, region, tracker);
            if (freed != StatusCode::Success && freed != StatusCode::DiskNotPresent) {
                ZONE_ERROR_TRACE("Freeing LD %u region %u failed, status=%s\n", unsigned(disk),
                                 unsigned(region), freed.Dump().c_str());
            }
        }
    }
    return StatusCode::Success;
}

StatusCode ZoneManager::FreeNonMatchingRegions(unsigned long& zone, unsigned long& otherZone,
                                               IOTracker& tracker) {
    ExclusiveHold hold(&mZoneTable.eZoneTableLock, tracker);
    Entry entry;
    Entry other;
    for (auto [number, record] : {std::pair{zone, &entry}, std::pair{otherZone, &other}}) {
        StatusCode const status = mZoneTable.LookupZone(number, *record);
        if (status != StatusCode::Success) {
            ZONE_ERROR_TRACE("Unable to FreeNonMatchingRegions, Zone %lu is not valid\n", number);
            return status;
        }
    }
    J2Manager::GetInstance()->forceFlush(false);
    unsigned long const count = entry.GetRegionCount();
    bool const sameCount = other.GetRegionCount() == count;
    for (unsigned long i = 0; i < count; ++i) {
        unsigned short const disk = entry.LogicalDisk[i];
        uint32_t const region = entry.Region[i];
        if (region == 0) {
            continue;
        }
        bool held = false;
        for (unsigned long j = 0; sameCount && j < count && !held; ++j) {
            held = other.LogicalDisk[j] == disk && uint32_t(other.Region[j]) == region;
        }
        if (!held) {
            // A region not given back stays allocated to no zone until a check finds it; one on a
            // disk that is gone goes with the disk.
            StatusCode const freed = freeRegion(disk, region, tracker);
            if (freed != StatusCode::Success && freed != StatusCode::DiskNotPresent) {
                ZONE_ERROR_TRACE("Freeing LD %u region %u failed, status=%s\n", unsigned(disk),
                                 unsigned(region), freed.Dump().c_str());
            }
        }
    }
    return StatusCode::Success;
}
