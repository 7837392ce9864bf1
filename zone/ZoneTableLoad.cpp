// The zone table's load at pack load, the creation of the copies on a new pack, and the repair that
// re-places bad copies.

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "services/IOTracker.h"
#include "util/DrivePackInfo.h"
#include "zone/ZoneErrorTrace.h"
#include "zone/ZoneInfoStructure.h"
#include "zone/ZoneTable.h"
#include "zone/ZoneTableStore.h"

namespace {

// Brings the table up at pack load in one of two ways. If a copy's location is known, the newest
// copy is read and, on a read-write load, the region layer is brought into line with it; if none
// is known, a read-write load creates three copies. A successful read-write load then passes
// through checkAndRepair, which has RepairZoneTable put failing copies into new regions. The steps
// share mZISDisk and mZISRegion, so their order matters: each works on the locations the one
// before it settled.
char const* const kCopyName[3] = {"Primary", "Secondary", "Tertiary"};
char const* const kCopyWord[3] = {"primary", "secondary", "tertiary"};

}  // namespace

// Fills in the saved location of each copy. A slot that cannot be read keeps its old member
// values, so callers must look at located before using them.
void ZoneTable::readLocations(bool (&located)[3], IOTracker& iot) {
    for (unsigned copy = 0; copy < 3; ++copy) {
        unsigned short disk = 0;
        unsigned long region = 0;
        located[copy] =
            mStore->GetMetaData(static_cast<unsigned short>(copy), disk, region, iot) == StatusCode::Success;
        if (located[copy]) {
            mZISDisk[copy] = disk;
            mZISRegion[copy] = static_cast<uint32_t>(region);
            coutTrace << "LoadZoneTable: got " << kCopyName[copy] << " location (" << disk << ":" << region
                      << ")" << std::endl;
        } else {
            ZONE_ERROR_TRACE("%sZIS not available from RegionManager\n", kCopyName[copy]);
        }
    }
    // Runs after the loop because it may overrule the locations just stored and turn a missing
    // slot into a located one.
    adoptNewestNamed(located, iot);
}

// A restart can leave disks that name different locations: a disk missed a rewrite of its slots (a
// failed write, or it was away). Every header a copy and its slots move with is written in one
// transaction, so the newest valid header among the locations named is the table's last word on
// where its copies lie.
void ZoneTable::adoptNewestNamed(bool (&located)[3], IOTracker& iot) {
    // Cleared at the start so that an early return does not leave the answer of a previous load
    // behind.
    mLocationsDiffered = false;
    // Gathers the locations of all slots without duplicates. If slot 0 offers 0:10 and 1:20 and
    // slot 1 offers 1:20, two locations remain and each header is read once.
    std::vector<std::pair<unsigned short, unsigned long>> named;
    bool differ = false;
    for (unsigned copy = 0; copy < 3; ++copy) {
        std::vector<std::pair<unsigned short, unsigned long>> choices;
        if (mStore->GetMetaDataChoices(static_cast<unsigned short>(copy), choices, iot) !=
            StatusCode::Success) {
            continue;
        }
        // More than one choice means that the disks disagree about this slot. One such slot is
        // enough to weigh all the named locations, since a header speaks for every copy at once.
        differ = differ || choices.size() > 1;
        for (auto const& choice : choices) {
            if (std::find(named.begin(), named.end(), choice) == named.end()) {
                named.push_back(choice);
            }
        }
    }
    // When the disks agree, the locations from readLocations stand and no header has to be read
    // here.
    if (!differ) {
        return;
    }
    bool found = false;
    zis::Fields newest;
    for (auto const& [disk, region] : named) {
        zis::Fields fields;
        // A location without a valid header is passed over, so an outdated slot does not stop the
        // others from being considered.
        if (readHeader(disk, region, 0, fields, iot) != StatusCode::Success) {
            continue;
        }
        coutTrace << "LoadZoneTable: the disks name different locations; (" << disk << ":" << region
                  << ") holds generation " << fields.generation << std::endl;
        // The signed difference keeps the order right when the number wraps: 1 minus 0xFFFFFFFF is
        // 2, so generation 1 counts as newer. Equal generations give 0 and the first one found
        // stays.
        if (!found || static_cast<int32_t>(fields.generation - newest.generation) > 0) {
            newest = fields;
            found = true;
        }
    }
    if (!found) {
        return;  // the first disk's locations stand: no header could be read at any of them
    }
    // The locations are taken together from one header, so that slots from different moments are
    // not mixed. A header without a tertiary leaves slot 2 as readLocations found it.
    unsigned const copies = newest.hasTertiary ? 3 : 2;
    for (unsigned copy = 0; copy < copies; ++copy) {
        mZISDisk[copy] = newest.disk[copy];
        mZISRegion[copy] = newest.region[copy];
        located[copy] = true;
        coutTrace << "LoadZoneTable: taking " << kCopyName[copy] << " location (" << mZISDisk[copy] << ":"
                  << mZISRegion[copy] << ")" << std::endl;
    }
    // Set only once a header's locations were adopted; settleRegionLayer then saves them to the
    // disks.
    mLocationsDiffered = true;
}

// Brings saved locations and allocation state into line with the loaded table. It has to run
// before checkAndRepair, whose repairs allocate regions and could otherwise be given one that a
// zone still uses. Failures are traced and do not stop the load.
void ZoneTable::settleRegionLayer() {
    IOTracker settle(IOTracker::ReadWrite);
    if (mLocationsDiffered) {
        for (unsigned copy = 0; copy < 3; ++copy) {
            // Region 0 means that this copy has no location to save.
            if (mZISRegion[copy] == 0) {
                continue;
            }
            // A disk whose write fails here is written again at the copies' next move.
            if (mStore->SetMetaData(static_cast<unsigned short>(copy), mZISDisk[copy], mZISRegion[copy],
                                    settle) != StatusCode::Success) {
                ZONE_ERROR_TRACE("Could not save the %s ZIS location on every disk\n", kCopyWord[copy]);
            }
        }
    }
    // The table's record of its copies and of each zone's regions is written with the data they
    // hold: a region its disk's bitmap lost is taken back, so that nothing else is given it.
    auto claim = [&](unsigned short disk, uint32_t region, uint32_t zone, bool copy) {
        bool allocated = true;
        // The tests run left to right, so region 0 is not looked up. A failed query also ends
        // here: only a region positively reported as free is marked.
        if (region == 0 || mStore->IsAllocated(disk, region, allocated, settle) != StatusCode::Success ||
            allocated) {
            return;
        }
        coutTrace << "LoadZoneTable: " << (copy ? "a copy of the ZIS" : "Zone " + std::to_string(zone))
                  << " uses Region LD:" << disk << " RN:" << region
                  << ", free on its disk: marking it allocated" << std::endl;
        if (mStore->SetAsAllocated(disk, region, settle) != StatusCode::Success) {
            ZONE_ERROR_TRACE("Could not mark Region LD:%u RN:%u allocated\n", unsigned(disk),
                             unsigned(region));
        }
    };
    for (unsigned copy = 0; copy < 3; ++copy) {
        claim(mZISDisk[copy], mZISRegion[copy], 0, true);
    }
    for (ZoneTableEntry const& entry : mEntries) {
        // An entry that is not in use has no claim on the regions it may still list.
        if ((entry.StateFlags & ZoneTableEntry::InUse) == 0) {
            continue;
        }
        unsigned long const slots = entry.GetRegionCount();
        for (unsigned long slot = 0; slot < slots; ++slot) {
            claim(entry.LogicalDisk[slot], entry.Region[slot], entry.ZoneNumber, false);
        }
    }
    // The location and allocation changes share this one tracker and are committed together.
    if (settle.commitIfDirty() != StatusCode::Success) {
        ZONE_ERROR_TRACE("Saving the ZIS locations and zone regions failed\n");
    }
}

// Tries the newest copies in the order primary, secondary, tertiary until one loads. Success says
// only that some generation was found; whether a table is now in memory is told by read, which the
// caller must test as well.
StatusCode ZoneTable::readNewest(bool const (&located)[3], bool& read, IOTracker& iot) {
    read = false;
    // Zero stands for no generation: a copy that has no location or whose header fails keeps it,
    // and three zeros end the load with BadMetadata.
    uint32_t generations[3] = {};
    for (unsigned copy = 0; copy < 3; ++copy) {
        if (!located[copy]) {
            continue;
        }
        unsigned long generation = 0;
        if (ReadZISGeneration(mZISDisk[copy], mZISRegion[copy], 0, generation, iot) == StatusCode::Success) {
            generations[copy] = static_cast<uint32_t>(generation);
            coutTrace << "LoadZoneTable: " << kCopyName[copy] << " generation number is " << generation
                      << std::endl;
        } else {
            ZONE_ERROR_TRACE("%sZIS generation unavailable\n", kCopyName[copy]);
        }
    }
    if (generations[0] == 0 && generations[1] == 0 && generations[2] == 0) {
        ZONE_ERROR_TRACE("No copy of the ZIS produced a good generation number\n");
        return StatusCode::BadMetadata;
    }
    zis::Newest const newest = zis::NewestCopies(generations);
    if (newest.allEqual) {
        coutTrace << "LoadZoneTable: all generation numbers match" << std::endl;
    } else {
        for (unsigned copy = 0; copy < 3; ++copy) {
            coutTrace << "LoadZoneTable: " << kCopyName[copy]
                      << (newest.loadable[copy] ? " generation number is newest"
                                                : " generation number too old - not loading")
                      << std::endl;
        }
    }
    // The saved locations, kept: each read replaces the in-memory ones by its header's.
    unsigned short const disks[3] = {mZISDisk[0], mZISDisk[1], mZISDisk[2]};
    uint32_t const regions[3] = {mZISRegion[0], mZISRegion[1], mZISRegion[2]};
    // Stops at the first copy that loads. If one fails, the next of the newest copies is tried.
    for (unsigned copy = 0; copy < 3 && !read; ++copy) {
        // A copy that is too old is skipped even if its header is valid, since it lacks changes
        // made after its generation was written.
        if (!newest.loadable[copy]) {
            if (copy == 2) {
                ZONE_ERROR_TRACE(
                    "Failed to load PrimaryZIS and SecondaryZIS but TertiaryZIS not available\n");
            }
            continue;
        }
        coutTrace << kCopyName[copy] << "ZIS: Disk=" << disks[copy] << ", Region=" << regions[copy]
                  << ", Offset=0" << std::endl;
        read = ReadZISAndTable(disks[copy], regions[copy], 0, iot) == StatusCode::Success;
        if (!read && copy < 2) {
            ZONE_ERROR_TRACE("Unable to load %sZIS\n", kCopyName[copy]);
        }
    }
    return StatusCode::Success;
}

// Derives the zone size from the region size, for a pack that has no header to take it from. It
// must be set before WriteZIS, which copies it into each header; for an existing pack
// ReadZISAndTable sets it.
void ZoneTable::setNewPackZoneSize() {
    SystemDrivePackInfo.SetZoneSize(static_cast<uint32_t>(ZoneTableEntry::kRegionsPerZone * regionSize()));
}

// Only a pack without a single known location gets new copies. If a location is known but no copy
// loads, the result is BadMetadata, because creating copies then would put an empty table in place
// of one that may still be on disk.
StatusCode ZoneTable::LoadZoneTable(IOTracker& iot) {
    coutTrace << "ZoneTable read-only status is " << (mReadOnly ? "true" : "false") << std::endl;
    bool located[3] = {};
    readLocations(located, iot);
    bool const anyLocated = located[0] || located[1] || located[2];
    bool read = false;
    if (anyLocated) {
        StatusCode const newest = readNewest(located, read, iot);
        if (newest != StatusCode::Success) {
            return newest;
        }
        if (!read) {
            ZONE_ERROR_TRACE("Failed to load any copy of the ZIS\n");
            (void)UnloadZoneTable();  // Success: it only clears the table in memory
            return StatusCode::BadMetadata;
        }
        // The steps below write to the disks, so a read-only load ends with the table in memory.
        if (mReadOnly) {
            return StatusCode::Success;
        }
        settleRegionLayer();
        return checkAndRepair();
    }
    if (mReadOnly) {
        // No copy was ever placed: a first load cut short before its table existed. The pack holds
        // nothing yet, so a read-only look takes it as empty and the next read-write load creates
        // the table; refusing it would leave a pack that no start could load.
        ZONE_ERROR_TRACE("No ZIS locations available from RegionManager, cannot create in read-only mode\n");
        setNewPackZoneSize();
        return StatusCode::Success;
    }
    StatusCode const created = createCopies();
    if (created != StatusCode::Success) {
        return created;
    }
    return checkAndRepair();
}

// Checks each copy on its own and repairs those that fail under a separate tracker. The commit is
// evaluated as an argument, so it runs even if the repair failed.
StatusCode ZoneTable::checkAndRepair() {
    bool ok[3];
    for (unsigned copy = 0; copy < 3; ++copy) {
        ok[copy] = ConsistencyCheck(copy, coutTrace, true) == StatusCode::Success;
    }
    if (ok[0] && ok[1] && ok[2]) {
        return StatusCode::Success;
    }
    IOTracker repair(IOTracker::ReadWrite);
    StatusCode const repaired = RepairZoneTable(ok[0], ok[1], ok[2], repair);
    return firstFailure(repaired, repair.commitIfDirty());
}

// Places three copies on a pack that has none. The zone size and the table offset are set first
// because the header written at the end carries both. The disks and regions chosen are kept in the
// members, where WriteZIS looks for them.
StatusCode ZoneTable::createCopies() {
    coutTrace << "No valid ZIS found - creating" << std::endl;
    setNewPackZoneSize();
    mTableOffset = zis::kTableOffset;
    IOTracker create(IOTracker::ReadWrite);
    // Takes the result of the disk selection as an argument. The selection therefore runs before
    // the body and has already set mZISDisk[copy] when the region is allocated there.
    auto place = [&](unsigned copy, StatusCode chosen) -> StatusCode {
        if (chosen != StatusCode::Success) {
            ZONE_ERROR_TRACE("No space to allocate a new %s ZIS - failed init\n", kCopyWord[copy]);
            return chosen;
        }
        unsigned long region = 0;
        StatusCode const allocated = mStore->AllocateRegions(mZISDisk[copy], 1, &region, true, create);
        if (allocated != StatusCode::Success) {
            ZONE_ERROR_TRACE("Failed to get a region to store the %s ZIS\n", kCopyWord[copy]);
            return allocated;
        }
        mZISRegion[copy] = static_cast<uint32_t>(region);
        // A stale flag left standing would make WriteZIS skip the new copy.
        mStale[copy] = false;
        return StatusCode::Success;
    };
    StatusCode status = place(0, SelectDisk(mZISDisk[0], 1, create));
    // The secondary and tertiary are chosen with the other copies' disks passed along, so each
    // selection can take them into account. A failure skips the placements after it.
    if (status == StatusCode::Success) {
        status = place(1, SelectDiskWithPreference(mZISDisk[1], mZISDisk[0], mZISDisk[2], true, 1, create));
    }
    if (status == StatusCode::Success) {
        status = place(2, SelectDiskWithPreference(mZISDisk[2], mZISDisk[1], mZISDisk[0], true, 1, create));
    }
    // A header failure is traced without failing the creation: LoadZoneTable goes on to
    // checkAndRepair, which tests each copy and places bad ones again.
    if (status == StatusCode::Success && WriteZIS(false, create) != StatusCode::Success) {
        ZONE_ERROR_TRACE("Failed to write back one or more copies of the ZIS\n");
    }
    return firstFailure(status, create.commitIfDirty());
}

// Places each copy whose flag is false, in at most three passes, and updates the caller's flags as
// it goes. With only the primary good, the first pass places the tertiary, skips the primary and
// places the secondary; the second pass finds all three good and returns.
StatusCode ZoneTable::RepairZoneTable(bool& primaryOk, bool& secondaryOk, bool& tertiaryOk, IOTracker& iot) {
    bool* const ok[3] = {&primaryOk, &secondaryOk, &tertiaryOk};
    unsigned const order[3] = {2, 0, 1};
    for (unsigned pass = 0; pass < 3; ++pass) {
        if (primaryOk && secondaryOk && tertiaryOk) {
            return StatusCode::Success;
        }
        for (unsigned copy : order) {
            if (*ok[copy]) {
                continue;
            }
            bool tableFailed = false;
            StatusCode const placed = placeCopy(copy, *ok[copy], tableFailed, iot);
            // No disk or no region to be had ends the repair at once, as another pass would meet
            // the same shortage.
            if (placed != StatusCode::Success) {
                return placed;
            }
            // A failed table write ends the pass. If the tertiary fails in the first pass, the
            // primary and secondary wait for the second, which begins with the tertiary again. A
            // failed header write lets the pass go on.
            if (tableFailed) {
                break;
            }
        }
    }
    // The loop tests the flags only at the start of a pass, so what the third pass achieved is
    // seen here.
    if (primaryOk && secondaryOk && tertiaryOk) {
        return StatusCode::Success;
    }
    ZONE_ERROR_TRACE("RepairZoneTable failed after max retries reached\n");
    return StatusCode::InitFailed;
}

// Gives one copy a new region, then writes its table and its header. An error return means that
// the repair must stop; Success with ok false means that the copy may be tried again, and
// tableFailed tells a failed table from a failed header.
StatusCode ZoneTable::placeCopy(unsigned copy, bool& ok, bool& tableFailed, IOTracker& iot) {
    coutTrace << kCopyName[copy] << " ZIS bad, reallocating" << std::endl;
    // The other two copies' disks, the one a fallback prefers first: as the copies are created.
    unsigned short others[3][2] = {
        {mZISDisk[1], mZISDisk[2]}, {mZISDisk[0], mZISDisk[2]}, {mZISDisk[1], mZISDisk[0]}};
    unsigned short disk = mZISDisk[copy];
    // The first attempt stays out of the reserve and asks for kTargetFree; the second allows the
    // reserve and asks for just 1, so a nearly full pack can still get its copy back.
    StatusCode status =
        SelectDiskWithPreference(disk, others[copy][0], others[copy][1], false, kTargetFree, iot);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE(
            "No space to allocate a new %s ZIS outside of the reserve. Trying again within the reserve!\n",
            kCopyWord[copy]);
        status = SelectDiskWithPreference(disk, others[copy][0], others[copy][1], true, 1, iot);
        if (status != StatusCode::Success) {
            ZONE_ERROR_TRACE("No space to allocate a new %s ZIS - failed init\n", kCopyWord[copy]);
            return status;
        }
        if (copy == 0) {
            ZONE_ERROR_TRACE("Allocating a new primary ZIS within the reserve on disk: %u!\n",
                             unsigned(disk));
        } else {
            ZONE_ERROR_TRACE("Allocating a new %s ZIS (possibly within the reserve) on disk: %u!\n",
                             kCopyWord[copy], unsigned(disk));
        }
    }
    beginChange(iot);
    unsigned long region = 0;
    status = mStore->AllocateRegions(disk, 1, &region, true, iot);
    if (status != StatusCode::Success) {
        ZONE_ERROR_TRACE("Failed to get a region to store the %s ZIS\n", kCopyWord[copy]);
        return status;
    }
    coutTrace << "Region allocated for " << kCopyWord[copy] << " ZIS is LD:RN " << disk << ":" << region
              << std::endl;
    // The members have to name the new region before WriteZoneTable runs, since it takes its
    // destination from them.
    mZISDisk[copy] = disk;
    mZISRegion[copy] = static_cast<uint32_t>(region);
    coutTrace << "Starting to copy the ZoneTable" << std::endl;
    StatusCode const copied = WriteZoneTable(copy, iot);
    coutTrace << "Finished copying the ZoneTable" << std::endl;
    // A copy whose table is not whole must not take a header with the new generation.
    mStale[copy] = copied != StatusCode::Success;
    if (copied != StatusCode::Success) {
        // Reported as Success so that RepairZoneTable can choose a disk and region again in its
        // next pass instead of giving up.
        ok = false;
        tableFailed = true;
        return StatusCode::Success;
    }
    // This copy has moved and each header lists all three locations, so WriteZIS rewrites every
    // copy that is not stale. It also saves the new location in the copy's slot, where the next
    // load looks first.
    ok = WriteZIS(false, iot) == StatusCode::Success;
    return StatusCode::Success;
}
