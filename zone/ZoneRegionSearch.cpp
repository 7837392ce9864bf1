// From a region back to the zones: which zone, zone offset and copy a region holds (for the error
// policy's out-of-band errors and the journal's DecodeRegion), and which zones use a disk (for
// region-loss handling and rebalancing).
#include <ostream>

#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "util/DrivePackInfo.h"
#include "util/Trace.h"
#include "zone/LayoutHooks.h"
#include "zone/ZoneDataPath.h"
#include "zone/ZoneManager.h"

using namespace zonepath;

namespace {

using SharedHold = ExtendingLockObject::SharedLockInstance;

char const* const kCopyNames[3] = {"Primary", "Secondary", "Tertiary"};

// The slot of copy 0, 1 or 2 at the offset, whatever the slot calculation answered.
unsigned slotOfCopy(Entry const& entry, unsigned long offset, unsigned copy) {
    unsigned slot = Entry::kSlots;
    // An unusable region still names its slot; a copy the kind lacks leaves kSlots.
    if (copy == 0) {
        (void)entry.CalculateDataRegion(offset, slot);  // the slot only
    } else if (copy == 1) {
        (void)entry.CalculatePrimaryRedundancyRegion(offset, slot);  // the slot only
    } else {
        (void)entry.CalculateSecondaryRedundancyRegion(offset, slot);  // the slot only
    }
    return slot;
}

// Calls visit(offset, copy, slot) for every copy met on the zone's slot walk, data before first
// before second redundancy (dual kinds only), until it answers true: true then.
template <class Visit>
bool walkCopies(Entry const& entry, Visit visit) {
    unsigned const copies = entry.DualRedundancy() ? 3 : 2;
    for (unsigned long offset = 0; offset < zoneBytes(); offset += entry.NextRegionDelta(offset)) {
        for (unsigned copy = 0; copy < copies; ++copy) {
            unsigned const slot = slotOfCopy(entry, offset, copy);
            if (slot < Entry::kSlots && visit(offset, copy, slot)) {
                return true;
            }
        }
    }
    return false;
}

bool holds(Entry const& entry, unsigned slot, unsigned short disk, unsigned long region) {
    return uint16_t(entry.LogicalDisk[slot]) == disk && uint32_t(entry.Region[slot]) == region;
}

}  // namespace

// Without a pack no copy is placed (an unloaded table keeps the tertiary's last place); region 0
// is never a copy's.
bool ZoneManager::isCopyRegion(unsigned copy, unsigned short disk, unsigned long region) const {
    return mPackLoaded.load() && region != 0 && mZoneTable.CopyDisk(copy) == disk &&
           mZoneTable.CopyRegion(copy) == region;
}

bool ZoneManager::findRegionUser(unsigned short disk, unsigned long region, bool yield,
                                 RegionUser& user) const {
    for (unsigned long zone = 0; zone < mZoneTable.EntriesCreated(); ++zone) {
        if (zone == 1) {
            continue;
        }
        if (yield) {
            taskDelay(0);
        }
        Entry entry;
        StatusCode found;
        {
            SharedHold hold(const_cast<ExtendingLockObject*>(&mZoneTable.eZoneTableLock));
            found = mZoneTable.LookupZone(zone, entry);
        }
        if (found != StatusCode::Success) {
            continue;
        }
        if (walkCopies(entry, [&](unsigned long offset, unsigned copy, unsigned slot) {
                if (!holds(entry, slot, disk, region)) {
                    return false;
                }
                user = {zone, offset, copy};
                return true;
            })) {
            return true;
        }
    }
    return false;
}

void ZoneManager::outOfBandError(unsigned short ld, unsigned long region, ErrorPolicy::errorType type,
                                 StatusCode status) {
    bool good[3];
    for (unsigned copy = 0; copy < 3; ++copy) {
        good[copy] = !isCopyRegion(copy, ld, region);
    }
    if (!good[0] || !good[1] || !good[2]) {
        IOTracker tracker(IOTracker::ReadWrite);
        StatusCode repaired = StatusCode::Success;
        {
            ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mZoneTable.eZoneTableLock, tracker);
            repaired = mZoneTable.RepairZoneTable(good[0], good[1], good[2], tracker);
        }
        // No caller to answer: a repair not made leaves the copy bad for the next check to find.
        repaired = firstFailure(repaired, tracker.commitIfDirty());
        if (repaired != StatusCode::Success) {
            ZONE_ERROR_TRACE("Repair of the ZIS after an error on %u:%lu failed, status=%s\n", unsigned(ld),
                             region, repaired.Dump().c_str());
        }
        return;
    }
    RegionUser user;
    if (!findRegionUser(ld, region, true, user)) {
        ZONE_ERROR_TRACE(
            "ZM:outOfBandError: disk=%u, Region=%u, type=%u, status=%s : not found in use by any "
            "Zone\n",
            unsigned(ld), unsigned(region), unsigned(type), status.Dump().c_str());
        return;
    }
    ZONE_ERROR_TRACE(
        "ZM:outOfBandError: Disk=%u, Region=%u found in ZoneNumber=%u, ZoneOffset=%u, dataCopy=%u\n",
        unsigned(ld), unsigned(region), unsigned(user.zone), unsigned(user.offset), user.copy);
    IOTracker tracker(IOTracker::ReadWrite);
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mZoneTable.eZoneTableLock, tracker);
        LayoutHooks::GetInstance()->InitiateBackgroundPatch(user.zone, user.offset, user.copy, tracker);
    }
    // No caller to answer: a patch not marked is found again by the next verify of the zone.
    if (StatusCode const patched = tracker.commitIfDirty(); patched != StatusCode::Success) {
        ZONE_ERROR_TRACE("Background patch of zone %u offset %u failed, status=%s\n", unsigned(user.zone),
                         unsigned(user.offset), patched.Dump().c_str());
    }
}

void ZoneManager::DecodeRegion(unsigned short ld, unsigned long region, unsigned long regionOffset) const {
    unsigned long long const byteOffset = static_cast<unsigned long long>(regionOffset) * 512;
    // Without a pack no copy matches, and the region size is not set.
    auto const inData = [byteOffset] { return byteOffset < regionBytes(); };
    for (unsigned copy = 0; copy < 3; ++copy) {
        if (isCopyRegion(copy, ld, region)) {
            coutTrace << "ZM:DecodeRegion: " << kCopyNames[copy] << " ZIS, ";
            if (inData()) {
                coutTrace << "RegionOffset=" << byteOffset << std::endl;
            } else {
                coutTrace << "RecoveryBlock" << std::endl;
            }
            return;
        }
    }
    RegionUser user;
    if (!findRegionUser(ld, region, false, user)) {
        tracef(coutTrace,
               "ZM:DecodeRegion: disk=%u, Region=%u, RegionOffset=%u : not found in use by any Zone\n",
               unsigned(ld), unsigned(region), unsigned(byteOffset));
        return;
    }
    coutTrace << "ZM:DecodeRegion: " << kCopyNames[user.copy] << " copy, ZoneNumber=" << user.zone
              << " ZoneOffset=";
    if (inData()) {
        coutTrace << user.offset + byteOffset << std::endl;
    } else {
        coutTrace << user.offset << " RecoveryBlock" << std::endl;
    }
}

bool ZoneManager::CheckDiskInUse(unsigned short disk) const {
    for (unsigned copy = 0; copy < 3; ++copy) {
        if (isCopyRegion(copy, disk, mZoneTable.CopyRegion(copy))) {
            return true;
        }
    }
    for (unsigned long zone = 0; zone < mZoneTable.EntriesCreated(); ++zone) {
        taskDelay(0);
        unsigned long checked = zone;
        Entry entry;
        if (zone == 1 || mZoneTable.CheckZoneValid(checked) != StatusCode::Success ||
            mZoneTable.LookupZone(checked, entry) != StatusCode::Success) {
            continue;
        }
        if (walkCopies(entry, [&](unsigned long, unsigned, unsigned slot) {
                return uint16_t(entry.LogicalDisk[slot]) == disk;
            })) {
            return true;
        }
    }
    return false;
}

StatusCode ZoneManager::SelectZoneUsingDiskWithExclusion(unsigned short& disk, unsigned short& excluded,
                                                         unsigned long& zone) const {
    for (unsigned long candidate = 0; candidate < mZoneTable.EntriesCreated(); ++candidate) {
        taskDelay(0);
        unsigned long checked = candidate;
        Entry entry;
        if (candidate == 1 || mZoneTable.CheckZoneValid(checked) != StatusCode::Success ||
            mZoneTable.LookupZone(checked, entry) != StatusCode::Success) {
            continue;
        }
        bool usesDisk = false;
        bool usesExcluded = false;
        walkCopies(entry, [&](unsigned long, unsigned, unsigned slot) {
            uint16_t const on = entry.LogicalDisk[slot];
            usesDisk = usesDisk || on == disk;
            usesExcluded = usesExcluded || on == excluded;
            return false;
        });
        if (usesDisk && !usesExcluded) {
            zone = candidate;
            return StatusCode::Success;
        }
    }
    return StatusCode::InvalidZoneNumber;
}
