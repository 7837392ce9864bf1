// Flushing the drive write caches under a zone, and recording a zone's owner in the recovery
// blocks of its regions.
#include <bitset>

#include "region/RecoveryBlock.h"
#include "region/RegionManager.h"
#include "region/RegionRecoveryBlocks.h"
#include "services/IOTracker.h"
#include "util/ExtendingLockObject.h"
#include "util/Traces.h"
#include "zone/ZoneErrorTrace.h"
#include "zone/ZoneManager.h"

using Entry = ZoneTable::ZoneTableEntry;

// Works in two phases: the table lock is held just long enough to copy the zone's entry, then the
// disks are flushed from that copy, so slow drive flushes do not hold up tasks that need the
// table.
StatusCode ZoneManager::FlushZone(unsigned long zone, IOTracker& tracker) const {
    Entry entry;
    StatusCode status;
    {
        ExtendingLockObject::SharedLockInstance held(&mZoneTable.eZoneTableLock, tracker);
        status = mZoneTable.LookupZone(zone, entry);
    }
    if (status != StatusCode::Success) {
        zoneTraceErrorFlow << "FlushZone: LookupZone failed " << status << std::endl;
        return status;
    }
    // Each disk once, however many of the zone's regions it holds.
    std::bitset<16> disks;
    for (unsigned long s = 0; s < entry.GetRegionCount(); ++s) {
        // The modulo keeps the index below 16, as bitset::set throws on a larger one. Slots on
        // disks 3, 5 and 3 set bits 3 and 5, which gives two flushes.
        disks.set(uint16_t(entry.LogicalDisk[s]) % disks.size());
    }
    for (unsigned short ld = 0; ld < disks.size(); ++ld) {
        if (!disks.test(ld)) {
            continue;
        }
        zoneTraceVRBHFlow << "FlushZone: Calling RegionManager flush for LogicalDisk " << ld << std::endl;
        status = RegionManager::GetInstance()->Flush(ld, tracker);
        if (status != StatusCode::Success) {
            zoneTraceErrorFlow << "FlushZone: RegionManager flush for LogicalDisk " << ld << " failed "
                               << status << std::endl;
            // The first failure ends the walk, so disks with higher numbers are not flushed.
            // Success therefore means that each marked disk was flushed.
            return status;
        }
    }
    return StatusCode::Success;
}

StatusCode ZoneManager::SetZoneOwnership(unsigned long zone,
                                         RecoveryBlock::_ZISRecovery::_ZoneOwnership& owner,
                                         IOTracker& tracker) {
    RegionManager* const regions = RegionManager::GetInstance();
    if (!regions->hasRecoverySpace()) {
        return StatusCode::Success;  // no recovery blocks to write
    }
    // Shared for the whole walk: the zone's regions cannot change underneath it.
    ExtendingLockObject::SharedLockInstance held(&mZoneTable.eZoneTableLock, tracker);
    Entry entry;
    StatusCode const looked = mZoneTable.LookupZone(zone, entry);
    if (looked != StatusCode::Success) {
        ZONE_ERROR_TRACE("Unable to get ZoneTableEntry\n");
        return looked;
    }
    StatusCode last = StatusCode::Success;
    // Unlike FlushZone, a failure does not stop this walk: the remaining regions still get their
    // owner recorded, and the last failure is what the caller sees.
    for (unsigned long s = 0; s < entry.GetRegionCount(); ++s) {
        uint32_t const region = entry.Region[s];
        // A slot with region 0 is passed over, with no recovery block written for it.
        if (region == 0) {
            continue;
        }
        StatusCode const status = regions->recoveryBlocks().SetZoneOwnership(uint16_t(entry.LogicalDisk[s]),
                                                                             region, owner, tracker);
        // An absent disk is tolerated, without a trace or an effect on the result, so a zone with
        // one drive missing can still return Success.
        if (status != StatusCode::Success && status != StatusCode::DiskNotPresent) {
            ZONE_ERROR_TRACE("Unable to SetZoneOwnership for Zone %lu\n", zone);
            last = status;
        }
    }
    return last;
}
