// Redundancy choice and region selection: which layout one more zone gets on the available disks,
// and taking its regions from them.
#include <algorithm>

#include "diskpack/DiskPackManager.h"
#include "region/RegionManager.h"
#include "services/IOTracker.h"
#include "util/DrivePackInfo.h"
#include "zone/ZoneCounts.h"
#include "zone/ZoneErrorTrace.h"
#include "zone/ZoneInfoStructure.h"
#include "zone/ZoneManager.h"

using Entry = ZoneTable::ZoneTableEntry;

namespace {

// Decides how one more zone is laid out and then takes its regions. The free region counts per
// disk are sorted largest first, and the choice tests whether the leading disks can carry each
// layout's shape, less a reserve. SelectRegions runs the choice, lists and sorts the disks afresh,
// and allocates from the front of that list. TakeZone and SelectRegionsWithArray rely on that
// order, so a list must be sorted before it reaches them. TakesLastMirroredRoom plays the choice
// through on counts alone and allocates nothing.
unsigned regionsPerZone() {
    return SystemDrivePackInfo.mZoneSize / SystemDrivePackInfo.mRegionSize;
}

// Whether the `width` largest counts each hold `need`.
bool widestFit(std::vector<ZoneManager::FreeRegions> const& reserved, unsigned width, uint64_t need) {
    // Too few disks can't carry the layout, and the loop below would index past the end.
    if (reserved.size() < width) {
        return false;
    }
    // With counts sorted largest first, the leading entries decide: for 10, 8, 3 and a need of 4,
    // width 2 fits and width 3 does not.
    for (unsigned i = 0; i < width; ++i) {
        if (reserved[i].count < need) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Gives the number of disks and the regions on each for a zone of n data regions. With n = 24,
// HStripe5 is 5 disks of 6 regions, 30 in all, 6 of them redundancy. The division truncates, so n
// has to be a multiple of the data columns for the shape to hold a whole zone.
ZoneManager::KindShape ZoneManager::ShapeOf(RedundancyType type, unsigned n) {
    switch (type) {
        case Entry::None:
            return {1, n};
        case Entry::SelfMirrored:
            return {1, 2 * n};
        case Entry::Mirrored:
            return {2, n};
        case Entry::HStripe3:
            return {3, n / 2};
        case Entry::HStripe4:
            return {4, n / 3};
        case Entry::HStripe5:
            return {5, n / 4};
        case Entry::HStripe7:
            return {7, n / 6};
        case Entry::HStripe9:
            return {9, n / 8};
        case Entry::Mirrored3:
            return {3, n};
        case Entry::DRStripe4:
            return {4, n / 2};
        case Entry::DRStripe5:
            return {5, n / 3};
        case Entry::DRStripe6:
            return {6, n / 4};
        case Entry::DRStripe8:
            return {8, n / 6};
        case Entry::DRStripe10:
            return {10, n / 8};
        // Zero disks marks a kind that can't be allocated, the VStripe kinds among them;
        // SelectRegionsWithArray tests for it.
        default:
            return {0, 0};
    }
}

StatusCode ZoneManager::CanUseStripedZones(bool& canStripe, IOTracker& tracker) {
    // Cleared first, so an early return leaves striping off.
    canStripe = false;
    unsigned long physicalFree = 0;
    StatusCode const status = zoneCounts().GetPhysicalFreeZoneCount(physicalFree, tracker);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("CanUseStripedZones - error getting physical free Zone count\n");
        return status;
    }
    // Initialized entries count towards the capacity but not as allocated. With 40 zones free, 60
    // in use and 10 of those initialized, 50 of 100 are allocated, and striping is allowed if the
    // threshold is 50 or less.
    uint32_t const inUse = mZoneTable.EntriesInUse();
    uint32_t const allocated = inUse - mZoneTable.EntriesInitialized();
    uint32_t const capacity = uint32_t(physicalFree) + inUse;
    if (capacity == 0) {
        return StatusCode::Success;  // no zone in use and none free: nothing to stripe over
    }
    uint32_t const percent = (allocated * 100) / capacity;
    canStripe = percent >= mStripingThreshold;
    return StatusCode::Success;
}

StatusCode ZoneManager::CalcBestRedundancyUsingArray(std::vector<FreeRegions>& disks, RedundancyType& type,
                                                     IOTracker& tracker, bool stripingAllowed,
                                                     bool selfMirroredAllowed, bool) {
    // Sorts the caller's own list, which TakesLastMirroredRoom depends on afterwards. The reserve
    // is taken off a copy, so the caller's counts stay as they were.
    std::stable_sort(disks.begin(), disks.end(), FreeRegionsComparer());
    std::vector<FreeRegions> reserved = disks;
    for (FreeRegions& disk : reserved) {
        // The counts are unsigned, so a disk holding less than the reserve is set to 0 instead of
        // wrapping to a huge count. Sorted order survives the subtraction.
        disk.count = disk.count > kReserve ? disk.count - kReserve : 0;
    }
    unsigned const n = regionsPerZone();
    // Any one of three things opens self-mirroring: the caller, the table's setting, or there
    // being a single available disk, where a second copy has no other place to go.
    bool const selfMirroring =
        selfMirroredAllowed ||
        mZoneTable.SelfMirroring() == ZoneTable::ZoneInfoStructureHeader::kSelfMirroringOn ||
        DiskPackManager::GetInstance()->getNumberOfAvailableDisks() == 1;
    if (stripingAllowed) {
        // Widest first, since more columns spend a smaller share on redundancy. With six roomy
        // disks HStripe9 and HStripe7 fail on width and HStripe5 is taken.
        static RedundancyType const stripes[] = {Entry::HStripe9, Entry::HStripe7, Entry::HStripe5,
                                                 Entry::HStripe4, Entry::HStripe3};
        for (RedundancyType stripe : stripes) {
            KindShape const shape = ShapeOf(stripe, n);
            if (widestFit(reserved, shape.disks, shape.perDisk)) {
                type = stripe;
                return StatusCode::Success;
            }
        }
    }
    if (widestFit(reserved, 2, n)) {
        type = Entry::Mirrored;
        return StatusCode::Success;
    }
    // Both copies go on one disk, hence twice the regions. This comes last, when no two disks can
    // hold a copy each.
    if (selfMirroring && widestFit(reserved, 1, 2 * uint64_t(n))) {
        type = Entry::SelfMirrored;
        // The type is already set when OutOfSpace is answered here, so callers must go by the
        // status and not by the type.
        return zoneCounts().AllOtherDisksCritical(reserved[0].disk, tracker) ? StatusCode::OutOfSpace
                                                                             : StatusCode::Success;
    }
    return StatusCode::OutOfSpace;
}

namespace {

// The available disks (ascending) with their free region counts, each raised by `raise`.
std::vector<ZoneManager::FreeRegions> freeRegionList(uint64_t raise, IOTracker& tracker) {
    std::vector<unsigned short> available;
    (void)DiskPackManager::GetInstance()->getAvailableDiskList(available);  // the list is all the answer
    std::vector<ZoneManager::FreeRegions> list;
    for (unsigned short disk : available) {
        uint32_t count = 0;
        // A disk gone since the list counts 0 free, so nothing is placed on it.
        (void)RegionManager::GetInstance()->GetFreeRegionCount(disk, count, tracker);
        // Raising by kReserve cancels the reserve the choice takes off: a disk with 5 free is
        // judged by 5 again.
        list.push_back({disk, uint64_t(count) + raise});
    }
    return list;
}

}  // namespace

std::vector<ZoneManager::FreeRegions> ZoneManager::FreeRegionList(IOTracker& tracker) {
    return freeRegionList(0, tracker);
}

// Changes only the counts, for trying out an allocation. Each count stops at 0 rather than
// wrapping, and the order may no longer hold afterwards.
void ZoneManager::TakeZone(std::vector<FreeRegions>& disks, RedundancyType type) {
    KindShape const shape = ShapeOf(type, regionsPerZone());
    for (unsigned d = 0; d < shape.disks && d < disks.size(); ++d) {
        disks[d].count -= std::min<uint64_t>(disks[d].count, shape.perDisk);
    }
}

// Tells whether placing one zone of this type would use up the last room for a mirrored one. With
// n = 24 and two disks of 40 beyond the reserve, a Mirrored zone leaves 16 on each, so the answer
// is true. The list is passed by value, so the caller's counts and order don't change.
bool ZoneManager::TakesLastMirroredRoom(std::vector<FreeRegions> disks, RedundancyType type,
                                        IOTracker& tracker) {
    RedundancyType mirrored = Entry::NotChosen;
    if (CalcBestRedundancyUsingArray(disks, mirrored, tracker, false, false, true) != StatusCode::Success) {
        return false;  // no room to keep
    }
    TakeZone(disks, type);  // sorted by the choice above
    // The choice sorts again, so disks not used by the trial zone can move to the front and still
    // offer room.
    return CalcBestRedundancyUsingArray(disks, mirrored, tracker, false, false, true) != StatusCode::Success;
}

StatusCode ZoneManager::CalcBestRedundancy(RedundancyType& type, IOTracker& tracker, bool useReserve,
                                           bool metadata) {
    std::vector<FreeRegions> list = freeRegionList(useReserve ? kReserve : 0, tracker);
    bool canStripe = false;
    StatusCode const status = CanUseStripedZones(canStripe, tracker);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("CalcBestRedundancy : Error calling CanUseStripedZones, StatusCode = %s\n",
                         status.Dump().c_str());
        return status;
    }
    // Self-mirroring is not requested here, so it is possible only through the table's setting or
    // a single disk.
    return CalcBestRedundancyUsingArray(list, type, tracker, canStripe, false, metadata);
}

StatusCode ZoneManager::SelectRegions(RedundancyType& type, Region* regions, unsigned short& count,
                                      IOTracker& tracker, bool mirrorOnly, bool useReserve, bool metadata) {
    StatusCode const status = CalcBestRedundancy(type, tracker, useReserve, metadata);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("Out of space - Zone allocation failed\n");
        return status;
    }
    // The choice worked on its own, possibly raised list. This one holds the plain counts, which
    // serve only to put the roomiest disks first; AllocateRegions decides whether the regions can
    // be had.
    std::vector<FreeRegions> list = freeRegionList(0, tracker);
    std::stable_sort(list.begin(), list.end(), FreeRegionsComparer());
    return SelectRegionsWithArray(type, list, regions, count, tracker, mirrorOnly, metadata);
}

StatusCode ZoneManager::SelectRegionsWithArray(RedundancyType& type, std::vector<FreeRegions>& disks,
                                               Region* regions, unsigned short& count, IOTracker& tracker,
                                               bool mirrorOnly, bool metadata) {
    // Lowers a type ranked above Mirrored, and the caller sees the change through the reference.
    // The test against NotChosen comes first because type is used as an index into
    // RedundancyOrder.
    if (mirrorOnly && type < Entry::NotChosen &&
        ZoneTable::RedundancyOrder[type] > ZoneTable::RedundancyOrder[Entry::Mirrored]) {
        type = Entry::Mirrored;
    }
    bool const vstripe = type >= Entry::VStripe3 && type <= Entry::VStripe7;
    KindShape const shape = ShapeOf(type, regionsPerZone());
    if (vstripe || shape.disks == 0) {
        ZONE_ERROR_TRACE("Unsupported redundancy type - Zone allocation failed\n");
        return StatusCode::UnsupportedZoneType;
    }
    if (disks.size() < shape.disks) {
        return StatusCode::InternalError;
    }
    // Counts the filled slots and is also the next slot to write, so regions needs room for disks
    // times perDisk entries.
    count = 0;
    RegionManager* const rm = RegionManager::GetInstance();
    for (unsigned d = 0; d < shape.disks; ++d) {
        unsigned long numbers[Entry::kSlots] = {};
        StatusCode const status =
            rm->AllocateRegions(disks[d].disk, uint16_t(shape.perDisk), numbers, metadata, tracker);
        if (status != StatusCode::Success) {
            ZONE_ERROR_TRACE("Allocation failed for %u regions from LogicalDisk %u for redundancy type %u\n",
                             shape.perDisk, unsigned(disks[d].disk), unsigned(type));
            // What the earlier disks gave goes back in the same transaction: no zone would own it.
            for (unsigned short slot = 0; slot < count; ++slot) {
                unsigned long region = regions[slot].region;
                // A region that can't be given back is traced and the loop goes on, so the others
                // are still returned and the caller gets the allocation's own failure.
                if (rm->FreeRegions(regions[slot].disk, 1, &region, tracker) != StatusCode::Success) {
                    ZONE_ERROR_TRACE("Region %lu of LogicalDisk %u not given back\n", region,
                                     unsigned(regions[slot].disk));
                }
            }
            // Entries written earlier remain in regions, but a count of 0 tells the caller that
            // none of them belongs to it.
            count = 0;
            return status;
        }
        // Slots are filled disk by disk: with 6 regions per disk, slots 0 to 5 lie on the first
        // disk and 6 to 11 on the second.
        for (unsigned i = 0; i < shape.perDisk; ++i) {
            regions[count++] = {disks[d].disk, uint32_t(numbers[i])};
        }
    }
    return StatusCode::Success;
}
