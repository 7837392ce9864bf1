// The saved-metadata slots of the zone table (where its copies lie; every disk's header carries the
// same) and the per-disk region counts the zone and layout layers choose disks by.
#include <algorithm>
#include <ostream>

#include "region/RegionManager.h"
#include "region/RegionMetaDataIO.h"
#include "services/IOTracker.h"
#include "util/Traces.h"

namespace {
using Shared = ExtendingLockObject::SharedLockInstance;
using ExtendingHold = ExtendingLockObject::ExtendingExclusiveLockInstance;
constexpr uint16_t kLastPublicSlot = 3;
}  // namespace

StatusCode RegionManager::GetMetaData(uint16_t slot, uint16_t& ld, uint32_t& region, IOTracker& iot) {
    Shared hold(&mLdMapLock, iot);
    if (slot > kLastPublicSlot) {
        return StatusCode::RM_BadOffset;
    }
    LogicalDiskMap const* const first = FindFirstLogicalDisk();
    if (first == nullptr) {
        return StatusCode::DiskNotPresent;
    }
    rmmd::SavedMetaData const& saved = first->rMMDHeader->sector.saved[slot];
    ld = saved.logicalDisk;
    region = saved.region;
    return ld == 0 && region == 0 ? StatusCode::RM_ZISInvalidRegion : StatusCode::Success;
}

StatusCode RegionManager::GetMetaDataChoices(uint16_t slot,
                                             std::vector<std::pair<uint16_t, uint32_t>>& choices,
                                             IOTracker& iot) {
    Shared hold(&mLdMapLock, iot);
    choices.clear();
    if (slot > kLastPublicSlot) {
        return StatusCode::RM_BadOffset;
    }
    if (FindFirstLogicalDisk() == nullptr) {
        return StatusCode::DiskNotPresent;
    }
    for (LogicalDiskMap const& entry : ldMap) {
        if (!entry.valid) {
            continue;
        }
        rmmd::SavedMetaData const& saved = entry.rMMDHeader->sector.saved[slot];
        std::pair<uint16_t, uint32_t> const pair{uint16_t(saved.logicalDisk), uint32_t(saved.region)};
        if ((pair.first != 0 || pair.second != 0) &&
            std::find(choices.begin(), choices.end(), pair) == choices.end()) {
            choices.push_back(pair);
        }
    }
    return StatusCode::Success;
}

StatusCode RegionManager::SetMetaData(uint16_t slot, uint16_t ld, uint32_t region, IOTracker& iot) {
    if (region == 0) {
        rmTraceErrorFlow << "RM::SetMetadata: Save MD# " << slot << "set to LD: " << ld << " RN: " << region
                         << std::endl;
    }
    if (slot > kLastPublicSlot) {
        return StatusCode::RM_BadOffset;
    }
    if (mLdCount == 0) {
        return StatusCode::DiskNotPresent;
    }
    if (!mReadWriteMode) {
        return StatusCode::ReadOnlyMode;
    }
    bool const fresh = mLdMapLock.GetTransID() != iot.getID();
    { ExtendingHold hold(&mLdMapLock, iot); }  // held until the transaction commits
    beginChange(iot, fresh);
    StatusCode result = StatusCode::Success;
    for (LogicalDiskMap& entry : ldMap) {
        if (!entry.valid) {
            continue;
        }
        rmmd::SavedMetaData& saved = entry.rMMDHeader->sector.saved[slot];
        if (uint32_t(saved.logicalDisk) == ld && uint32_t(saved.region) == region) {
            continue;
        }
        saved.logicalDisk = ld;
        saved.region = region;
        StatusCode const status = mMetaDataIO->WriteRMMD(&entry, 0, 0, iot, false);
        if (status != StatusCode::Success) {
            rmTraceErrorFlow << "RM::SetMetadata: Save MD# " << slot << " failed for logical disk "
                             << entry.logicalDisk << ": " << status << ". Continuing!" << std::endl;
            result = status;
        }
    }
    return result;
}

StatusCode RegionManager::GetAvailableRegionCount(uint16_t ld, uint32_t& count, IOTracker& iot) {
    Shared hold(&mLdMapLock, iot);
    count = 0;
    LogicalDiskMap const* const map = FindLogicalDisk(ld);
    if (map == nullptr) {
        return StatusCode::DiskNotPresent;
    }
    rmmd::HeaderSector const& header = map->rMMDHeader->sector;
    uint32_t zoneTableCopies = 0;
    for (int slot = 0; slot < 3; ++slot) {
        if (uint32_t(header.saved[slot].logicalDisk) == ld && uint32_t(header.saved[slot].region) != 0) {
            ++zoneTableCopies;
        }
    }
    count = map->rMMDHeader->bitmap->regionCount() - uint32_t(header.unavailRegions) - zoneTableCopies;
    return StatusCode::Success;
}

StatusCode RegionManager::GetFreeRegionCount(uint16_t ld, uint32_t& count, IOTracker& iot) {
    Shared hold(&mLdMapLock, iot);
    LogicalDiskMap const* const map = FindLogicalDisk(ld);
    count = map == nullptr ? 0 : map->rMMDHeader->freeRegions;
    return map == nullptr ? StatusCode::DiskNotPresent : StatusCode::Success;
}

StatusCode RegionManager::IncrementBadRegionCount(uint16_t ld, IOTracker& iot) {
    bool const fresh = mLdMapLock.GetTransID() != iot.getID();
    { ExtendingHold hold(&mLdMapLock, iot); }  // held until the transaction commits
    beginChange(iot, fresh);
    LogicalDiskMap* const map = FindLogicalDisk(ld);
    if (map == nullptr) {
        return StatusCode::DiskNotPresent;
    }
    rmmd::HeaderSector& header = map->rMMDHeader->sector;
    header.unavailRegions = uint32_t(header.unavailRegions) + 1;
    return mMetaDataIO->WriteRMMD(map, 0, 0, iot, false);
}

StatusCode RegionManager::GetUnavailRegionCount(uint16_t ld, uint32_t& count, IOTracker& iot) {
    Shared hold(&mLdMapLock, iot);
    LogicalDiskMap const* const map = FindLogicalDisk(ld);
    if (map == nullptr) {
        rmTraceErrorFlow << "RM::GetUnavailRegionCount: LD=" << ld << " is not present" << std::endl;
        return StatusCode::DiskNotPresent;
    }
    count = map->rMMDHeader->sector.unavailRegions;
    return StatusCode::Success;
}

StatusCode RegionManager::GetTotalRegionCount(uint16_t ld, uint32_t& count) {
    Shared hold(&mLdMapLock);
    LogicalDiskMap const* const map = FindLogicalDisk(ld);
    count = map == nullptr ? 0 : map->rMMDHeader->bitmap->regionCount();
    return map == nullptr ? StatusCode::DiskNotPresent : StatusCode::Success;
}

void RegionManager::IncrementRecoveryGeneration(IOTracker& iot) {
    // Exclusive until the commit, as for every other header change: a header written under a
    // shared hold would stay locked by this transaction while it waits for the map lock (to free a
    // region, say) behind a reader that holds the map lock and waits for that header.
    bool const fresh = mLdMapLock.GetTransID() != iot.getID();
    { ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mLdMapLock, iot); }
    beginChange(iot, fresh);
    ++mRecoveryGeneration;
    for (unsigned short index = 0; index < kLogicalDisks; ++index) {
        LogicalDiskMap& entry = ldMap[index];
        if (!entry.valid) {
            continue;
        }
        entry.rMMDHeader->sector.recoveryGeneration = mRecoveryGeneration;
        if (mMetaDataIO->WriteRMMD(&entry, 0, 0, iot, false) != StatusCode::Success) {
            rmTraceErrorFlow << "<<<< RM::IncrementRecoveryGeneration: " << index
                             << " - error setting RecoveryGeneration number" << std::endl;
        }
    }
}
