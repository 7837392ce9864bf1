// A zone of the loaded pack that lives on one disk alone, as a mirrored zone is left when its other
// copy's regions are lost: the copy on `whole` keeps its regions, the copy on `lost` has none (each
// slot's region 0, unusable). Losing `whole` would lose the zone, so the zone manager deems that
// disk critical for as long as the zone is there. The record is written through the zone table, as
// the zone layer writes it when it marks a copy's regions lost.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "region/RegionManager.h"
#include "services/IOTracker.h"
#include "util/ExtendingLockObject.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

namespace kovtest {

// The new zone's number.
inline unsigned long loneCopyZone(unsigned short whole, unsigned short lost) {
    using Entry = ZoneTable::ZoneTableEntry;
    ZoneManager* const zm = ZoneManager::GetInstance();
    Entry entry;
    entry.Redundancy = Entry::Mirrored;
    entry.StateFlags = Entry::InUse | Entry::InitializationComplete;
    unsigned const half = unsigned(entry.GetRegionCount()) / 2;  // the first copy's slots come first
    std::vector<unsigned long> regions(half);
    unsigned long zone = 0;
    IOTracker iot(IOTracker::ReadWrite);
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&zm->TableLock(), iot);
        EXPECT_EQ(
            RegionManager::GetInstance()->AllocateRegions(whole, uint16_t(half), regions.data(), false, iot),
            StatusCode::Success);
        for (unsigned s = 0; s < half; ++s) {
            entry.LogicalDisk[s] = whole;
            entry.Region[s] = uint32_t(regions[s]);
            entry.LogicalDisk[half + s] = lost;
            entry.Region[half + s] = 0;
        }
        EXPECT_EQ(zm->InsertZoneHeld(entry, iot), StatusCode::Success);
        zone = entry.ZoneNumber;
        EXPECT_EQ(zm->UpdateZoneHeld(zone, entry, iot), StatusCode::Success);
    }
    EXPECT_EQ(iot.commit(), StatusCode::Success);
    return zone;
}

// The zone released, its regions freed: its disk is no longer critical for it.
inline void releaseZone(unsigned long zone) {
    IOTracker iot(IOTracker::ReadWrite);
    EXPECT_EQ(ZoneManager::GetInstance()->DeallocateZone(zone, iot), StatusCode::Success);
    EXPECT_EQ(iot.commit(), StatusCode::Success);
}

}  // namespace kovtest
