// Region allocation: next-fit over each loaded disk's bitmap, metadata regions from the disk's
// MetadataAllocBase on and user regions from the lowest free one, every change written through
// both metadata copies (only the changed bitmap sectors) in the caller's transaction, which holds
// the map lock and the disk's lock until it commits. And the check, at every metadata load, that the
// disk pack's own areas lie in allocated regions.
#include <algorithm>
#include <optional>
#include <ostream>
#include <sstream>

#include "diskpack/DiskPackManager.h"
#include "platform/LockOrder.h"
#include "region/RegionManager.h"
#include "region/RegionMetaDataIO.h"
#include "region/RmInternal.h"
#include "services/IOTracker.h"
#include "util/Traces.h"

namespace {

using ExtendingHold = ExtendingLockObject::ExtendingExclusiveLockInstance;

}  // namespace

// ---- The common frame ----

StatusCode RegionManager::lockForChange(unsigned short ld, IOTracker& iot, LogicalDiskMap*& map) {
    // Refused before any lock is taken or any snapshot made, so a read-only system leaves the
    // transaction exactly as it was.
    if (!mReadWriteMode) {
        return StatusCode::ReadOnlyMode;
    }
    // Both holds last until the transaction commits.
    bool const fresh = mLdMapLock.GetTransID() != iot.getID();
    { ExtendingHold hold(&mLdMapLock, iot); }
    // Needs the map lock, and must come before the caller touches a bitmap, since it keeps the
    // state a refused commit returns to. `fresh` had to be worked out before the hold above:
    // afterwards the lock carries this transaction's ID in either case.
    beginChange(iot, fresh);
    map = FindLogicalDisk(ld);
    if (map == nullptr) {
        return StatusCode::DiskNotPresent;
    }
    // Under a map lock the transaction held already, another disk's lock waits at most for a
    // disk check, which holds it without the map lock and waits for nothing the transaction holds.
    std::optional<lockorder::Unordered> underMap;
    if (!fresh) {
        underMap.emplace();
    }
    { ExtendingHold hold(&map->lock, iot); }
    return StatusCode::Success;
}

// Both sector numbers are inclusive, hence the + 1: lowest 3 and highest 5 write three sectors,
// and equal numbers write one. `lowest` must not exceed `highest`, or the 16-bit length wraps
// round.
StatusCode RegionManager::writeChangedSectors(LogicalDiskMap* map, uint16_t lowest, uint16_t highest,
                                              IOTracker& iot) {
    return mMetaDataIO->WriteRMMD(map, lowest, uint16_t(highest - lowest + 1), iot, false);
}

// ---- A refused commit ----

void RegionManager::beginChange(IOTracker& iot, bool fresh) {
    // One snapshot serves the whole transaction. A second change under the same map hold must keep
    // the first copy, because a copy taken now would already contain the earlier change and a
    // refused commit would restore too little. With a fresh hold the copy is taken anew, even if
    // the stored ID happens to match.
    if (!fresh && mPending.transaction.load() == iot.getID()) {
        return;
    }
    mPending.recoveryGeneration = mRecoveryGeneration;
    // Every disk is copied, not just the one about to change, so later changes to other disks in
    // this transaction are covered by the same snapshot.
    for (unsigned short ld = 0; ld < kLogicalDisks; ++ld) {
        LogicalDiskMap const& map = ldMap[ld];
        PendingDisk& kept = mPending.disks[ld];
        // A disk without loaded metadata is marked invalid here, which also discards whatever an
        // earlier transaction kept in this slot. commitEnded passes over such slots.
        kept.valid = map.valid && map.rMMDHeader != nullptr && map.rMMDHeader->bitmap != nullptr;
        if (!kept.valid) {
            continue;
        }
        RMMDHeader const& header = *map.rMMDHeader;
        kept.sector = header.sector;
        // A deep copy of the bitmap's bytes: the live bitmap is changed in place, so keeping its
        // pointer would preserve nothing.
        kept.bitmap.assign(header.bitmap->data(), header.bitmap->data() + header.bitmap->bytes());
        kept.freeRegions = header.freeRegions;
        kept.firstFree = header.firstFree;
        kept.firstFreeMD = header.firstFreeMD;
    }
    // Stored once the copy is complete. From here on the ID makes later beginChange calls in this
    // transaction return early and lets commitEnded recognise the snapshot as its own.
    mPending.transaction.store(iot.getID());
}

// The hook receives only the transaction and its outcome, so it fetches the manager through
// GetInstance.
void RegionManager::commitHook(IOTracker& iot, bool refused) {
    GetInstance()->commitEnded(iot, refused);
}

// Relies on the transaction still owning the map lock when it is called: that ownership is checked
// below, and it keeps others from changing the maps while they are put back. Only memory is
// restored here; nothing is written to disk.
void RegionManager::commitEnded(IOTracker& iot, bool refused) {
    if (mPending.transaction.load() != iot.getID() || mLdMapLock.GetTransID() != iot.getID()) {
        return;  // the transaction changed nothing here
    }
    if (refused) {
        rmTraceErrorFlow << "RM: commit of transaction 0x" << std::hex << iot.getID() << std::dec
                         << " refused: the region metadata is taken back" << std::endl;
        mRecoveryGeneration = mPending.recoveryGeneration;
        for (unsigned short ld = 0; ld < kLogicalDisks; ++ld) {
            LogicalDiskMap& map = ldMap[ld];
            // Restores the bitmap together with the free count and both search positions. They
            // describe one another, so putting back some without the others would leave a count
            // that disagrees with the clear bits. A disk that has gone, or whose bitmap now has
            // another size, is left alone, as the kept bytes would not fit it.
            PendingDisk const& kept = mPending.disks[ld];
            // Disks come and go only under the map lock, which the transaction holds.
            if (!kept.valid || !map.valid || map.rMMDHeader == nullptr ||
                map.rMMDHeader->bitmap->bytes() != kept.bitmap.size()) {
                continue;
            }
            RMMDHeader& header = *map.rMMDHeader;
            header.sector = kept.sector;
            std::copy(kept.bitmap.begin(), kept.bitmap.end(), header.bitmap->data());
            header.freeRegions = kept.freeRegions;
            header.firstFree = kept.firstFree;
            header.firstFreeMD = kept.firstFreeMD;
        }
    }
    // Done for accepted and refused commits alike. The kept copies stay in memory, but without a
    // matching ID nothing uses them until the next beginChange overwrites them.
    mPending.transaction.store(0);
}

// ---- Public operations ----

StatusCode RegionManager::IsAllocated(unsigned short ld, unsigned long region, bool& allocated,
                                      IOTracker& iot) {
    // Takes the map lock and then the disk's lock, the same order as lockForChange, but both
    // shared, so queries can run side by side. `allocated` is written only on success; callers
    // must look at the status first.
    ExtendingLockObject::SharedLockInstance mapHold(&mLdMapLock, iot);
    LogicalDiskMap* const map = FindLogicalDisk(ld);
    if (map == nullptr) {
        if (rm::tracing(rmTraceVRBHFlow)) {
            rmTraceVRBHFlow << "RM::IsAllocated: LD=" << ld << " is not present" << std::endl;
        }
        return StatusCode::DiskNotPresent;
    }
    // Compared at full width before the cast to uint32_t below. Where unsigned long has 64 bits,
    // region 0x100000000 is refused here instead of being narrowed to region 0.
    if (region >= map->rMMDHeader->bitmap->regionCount()) {
        rmTraceErrorFlow << ">>>> RM::IsAllocated (internal): " << ld << " region " << region << " too large!"
                         << std::endl;
        return StatusCode::RM_RegionNumberInvalid;
    }
    ExtendingLockObject::SharedLockInstance diskHold(&map->lock, iot);
    allocated = map->rMMDHeader->bitmap->isSet(uint32_t(region));
    if (rm::tracing(rmTraceVRBHFlow)) {
        rmTraceVRBHFlow << "RM::IsAllocated: LD=" << ld << " RN=" << region << " is "
                        << (allocated ? "allocated" : "free") << std::endl;
    }
    return StatusCode::Success;
}

StatusCode RegionManager::AllocateRegions(unsigned short ld, unsigned short count, unsigned long* regions,
                                          bool metadata, IOTracker& iot) {
    StatusCode status;
    // An injected error returns before lockForChange, so it leaves no lock held and no snapshot
    // behind. FreeRegions does the same.
    if (mErrorInjection.injectReturn(kAllocateRegionsPoint, StatusCode::RM_NotEnoughFree, status)) {
        return status;
    }
    LogicalDiskMap* map = nullptr;
    status = lockForChange(ld, iot, map);
    // `regions` must have room for `count` entries. They are filled in the order found, which is
    // not ascending once the search has wrapped.
    return status == StatusCode::Success ? AllocateRegionsInternal(map, count, regions, metadata, iot)
                                         : status;
}

StatusCode RegionManager::FreeRegions(unsigned short ld, unsigned short count, unsigned long* regions,
                                      IOTracker& iot) {
    StatusCode status;
    if (mErrorInjection.injectReturn(kFreeRegionsPoint, StatusCode::RM_RegionNotAllocated, status)) {
        return status;
    }
    LogicalDiskMap* map = nullptr;
    status = lockForChange(ld, iot, map);
    return status == StatusCode::Success ? FreeRegionsInternal(map, count, regions, iot) : status;
}

StatusCode RegionManager::SetAsAllocated(unsigned short ld, unsigned long region, IOTracker& iot) {
    LogicalDiskMap* map = nullptr;
    StatusCode const status = lockForChange(ld, iot, map);
    if (status != StatusCode::Success) {
        return status;
    }
    RMMDHeader& header = *map->rMMDHeader;
    rABitmap& bitmap = *header.bitmap;
    // A region that is already allocated gets the same status as one beyond the bitmap, and
    // neither changes anything.
    if (region >= bitmap.regionCount() || bitmap.isSet(uint32_t(region))) {
        return StatusCode::RM_RegionNumberInvalid;
    }
    bitmap.set(uint32_t(region));
    // Keeps freeRegions equal to the number of clear bits. The next-fit positions need no change
    // even if one points at this region, since the allocator steps over set bits.
    --header.freeRegions;
    uint16_t const sector = rmmd::bitmapSectorOf(uint32_t(region));
    ++mRegionsAllocated;
    return writeChangedSectors(map, sector, sector, iot);
}

// ---- Internal operations ----

StatusCode RegionManager::AllocateRegionsInternal(LogicalDiskMap* map, unsigned short count,
                                                  unsigned long* regions, bool metadata, IOTracker& iot) {
    unsigned short const ld = map->logicalDisk;
    rmTraceVRBMFlow << ">>>> RM::AllocateRegions (internal): " << ld << " RegionCount: " << count
                    << std::endl;
    RMMDHeader& header = *map->rMMDHeader;
    rABitmap& bitmap = *header.bitmap;
    // Checked before any bit is set, so a request that is too large has nothing to undo.
    if (count > header.freeRegions) {
        rmTraceErrorFlow << "<<<< RM::AllocateRegions (internal): " << ld << " Status: RM_NotEnoughFree"
                         << std::endl;
        return StatusCode::RM_NotEnoughFree;
    }
    uint32_t const total = bitmap.regionCount();
    // Metadata and user allocations share the bitmap but each resumes at its own position. The
    // position may equal `total` after the last region was handed out; the first pass then does
    // nothing and the second starts at region 0.
    uint32_t position = metadata ? header.firstFreeMD : header.firstFree;
    unsigned short taken = 0;
    // Two passes: from the next-fit position to the end, then from region 0. Each search for a clear
    // bit walks at most one cycle of the bitmap.
    for (int pass = 0; pass < 2 && taken < count; ++pass) {
        if (pass == 1) {
            position = 0;
        }
        // With 8 regions, only 1 and 7 clear, position 6 and count 2: 6 is set, so 7 is taken and
        // the position becomes 8, which ends the first pass. The second walks from 0 to 1 and
        // takes it, leaving regions = {7, 1} and position 2.
        while (taken < count && position < total) {
            uint32_t walked = 0;
            while (bitmap.isSet(position) && walked < total) {
                // The search wraps by itself, so `position` stays a valid index for isSet.
                // `walked` is what ends the loop when every bit is set.
                position = position + 1 == total ? 0 : position + 1;
                ++walked;
            }
            if (walked == total) {
                position = total;  // no clear bit at all
                break;
            }
            // Set at once, so that the next search in this call cannot find the same region again.
            bitmap.set(position);
            regions[taken++] = position;
            ++position;
        }
    }
    // Reached when freeRegions promised more clear bits than the bitmap holds. The header's count
    // and positions have not been touched yet, so clearing the taken bits is enough to undo the
    // call.
    if (taken < count) {
        rmTraceErrorFlow
            << "<<<< RM::AllocateRegions (internal): " << ld
            << " failed to allocate all required regions after a rescan. We hit the end of the bitmap!"
            << std::endl;
        // What this call set is cleared again: a later write of those sectors would keep them.
        for (unsigned short i = 0; i < taken; ++i) {
            bitmap.clear(uint32_t(regions[i]));
        }
        return StatusCode::InternalError;
    }
    (metadata ? header.firstFreeMD : header.firstFree) = position;
    header.freeRegions -= count;
    // Starting values that the first region replaces. The write covers one continuous range:
    // regions in bitmap sectors 1 and 4 also write 2 and 3.
    uint16_t lowest = 0xFFFF;
    uint16_t highest = 0;
    for (unsigned short i = 0; i < count; ++i) {
        uint16_t const sector = rmmd::bitmapSectorOf(uint32_t(regions[i]));
        lowest = std::min(lowest, sector);
        highest = std::max(highest, sector);
    }
    // With no regions the starting values would survive as the range 0xFFFF to 0. An empty request
    // writes sector 0 instead.
    if (count == 0) {
        lowest = highest = 0;
    }
    // A failed write is returned with the bits still set in memory; this method does not take them
    // back. That happens in commitEnded if the commit is refused.
    StatusCode const status = writeChangedSectors(map, lowest, highest, iot);
    mRegionsAllocated += count;
    rmTraceVRBMFlow << "<<<< RM::AllocateRegions (internal): " << ld << " Status: " << status << std::endl;
    return status;
}

StatusCode RegionManager::FreeRegionsInternal(LogicalDiskMap* map, unsigned short count,
                                              unsigned long* regions, IOTracker& iot) {
    unsigned short const ld = map->logicalDisk;
    rmTraceVRBMFlow << ">>>> RM::FreeRegions (internal): " << ld << " RegionCount: " << count << std::endl;
    RMMDHeader& header = *map->rMMDHeader;
    rABitmap& bitmap = *header.bitmap;
    // All numbers are checked before the first bit is cleared, so a refusal leaves the bitmap and
    // header as they were. Each region must appear only once in the list, because freeRegions
    // grows by `count`, not by the bits actually cleared.
    for (int i = int(count) - 1; i >= 0; --i) {
        if (regions[i] >= bitmap.regionCount()) {
            rmTraceErrorFlow << ">>>> RM::FreeRegions (internal): " << ld << " region number " << regions[i]
                             << " too large!" << std::endl;
            return StatusCode::RM_RegionNumberInvalid;
        }
        if (!bitmap.isSet(uint32_t(regions[i]))) {
            rmTraceErrorFlow << ">>>> RM::FreeRegions (internal): " << ld
                             << " Status: RM_RegionNotAllocated for region: " << regions[i] << std::endl;
            return StatusCode::RM_RegionNotAllocated;
        }
    }
    uint16_t lowest = count == 0 ? 0 : 0xFFFF;
    uint16_t highest = 0;
    for (int i = int(count) - 1; i >= 0; --i) {
        uint32_t const region = uint32_t(regions[i]);
        bitmap.clear(region);
        // The user position only moves down here: with firstFree 40, freeing 30 and 12 leaves 12,
        // where the next user search starts. firstFreeMD stays put; a metadata search reaches
        // lower regions by wrapping.
        header.firstFree = std::min(header.firstFree, region);
        lowest = std::min(lowest, rmmd::bitmapSectorOf(region));
        highest = std::max(highest, rmmd::bitmapSectorOf(region));
    }
    header.freeRegions += count;
    StatusCode const status = writeChangedSectors(map, lowest, highest, iot);
    mRegionsFreed += count;
    rmTraceVRBMFlow << ">>>> RM::FreeRegions (internal): " << ld << " Status " << status << std::endl;
    return status;
}

// ---- The disk pack's areas ----

StatusCode RegionManager::FindFirstFreeRegion(unsigned long regionSizeBytes, unsigned long padding,
                                              unsigned short ld, rABitmap* bitmap, unsigned long& firstFree,
                                              unsigned long& freeRegions, unsigned long& dpmAreas) {
    rmTraceVRBMFlow << ">>>> RM::FindFirstFreeRegion: " << std::endl;
    int const areas = mDiskPackManager->getDPMMetaDataCount(ld);
    if (areas == 0) {
        rmTraceErrorFlow << "<<<< RM::FindFirstFreeRegion: " << ld
                         << ". Bad disk. DPM seems to have no metadata for it!" << std::endl;
        return StatusCode::RM_NoDPMMetaData;
    }
    if (areas < 2 || areas > 10) {
        rmTraceErrorFlow << "<<<< RM::FindFirstFreeRegion: " << ld
                         << ". Bad disk. DPM has too few or two many metadata regions: " << areas << "!"
                         << std::endl;
        return StatusCode::RM_NoDPMMetaData;
    }
    unsigned long capacity = 0;
    StatusCode status = mDiskPackManager->getCapacity(ld, &capacity);
    if (status != StatusCode::Success) {
        return status;
    }
    for (int i = 0; i < areas; ++i) {
        unsigned long start = 0;
        unsigned long length = 0;
        status = mDiskPackManager->getDPMMetaDataLBA(ld, (unsigned short)i, start, length);
        unsigned long firstRegion = 0;
        unsigned long lastRegion = 0;
        unsigned long offset = 0;
        // The order of the tests matters: a zero length must be caught before `start + length -
        // 1`, which would otherwise name the sector before the area. For start 100 and length 10
        // the last LBA is 109.
        if (status != StatusCode::Success || length == 0 ||
            MapLBAToRegion(regionSizeBytes, padding, capacity, start, firstRegion, offset) !=
                StatusCode::Success ||
            MapLBAToRegion(regionSizeBytes, padding, capacity, start + length - 1, lastRegion, offset) !=
                StatusCode::Success) {
            rmTraceErrorFlow << "---- RM::CreateDisk: " << ld
                             << " Incorrect LBA given for MD ... possibly larger than disk capacity " << start
                             << " to " << start + length - 1 << " regionSize: " << regionSizeBytes
                             << " diskCapacity: " << capacity << std::endl;
            return StatusCode::RM_NoDPMMetaData;
        }
        bool const startClear = !bitmap->isSet(uint32_t(firstRegion));
        bool const endClear = !bitmap->isSet(uint32_t(lastRegion));
        if (!startClear && !endClear) {
            continue;
        }
        // Notes that the bitmap in memory now differs from the one passed in.
        mRewriteNeeded = true;
        // Both ends often fall in one region, which the START case then handles alone, so it is
        // set and reported once. If the start lies in allocated region 4 and the end in clear
        // region 5, only END is marked and reported.
        bool const endMarked = lastRegion != firstRegion && endClear;
        if (endMarked) {
            bitmap->set(uint32_t(lastRegion));
        }
        auto fixing = [&](char const* which, unsigned long lba, unsigned long region) {
            std::ostringstream text;
            text << "RM::FindFirstFreeRegion: LD #" << ld << " DPM Metadata location " << i << " (" << which
                 << ")"
                 << " at 0x" << std::hex << lba << std::dec << " in unallocated region " << region
                 << ". Fixing.";
            rm::postEvent(text.str());
        };
        if (startClear) {
            bitmap->set(uint32_t(firstRegion));
            fixing("START", start, firstRegion);
        }
        if (endMarked) {
            fixing("END", start + length - 1, lastRegion);
        }
    }
    dpmAreas = unsigned(areas);
    uint32_t const total = bitmap->regionCount();
    freeRegions = 0;
    // Stays at `total`, one past the last region, when nothing is free. The post-increment below
    // lets only the first clear region replace it.
    firstFree = total;
    for (uint32_t region = 0; region < total; ++region) {
        if (!bitmap->isSet(region)) {
            if (freeRegions++ == 0) {
                firstFree = region;
            }
        }
    }
    rmTraceVRBMFlow << ">>>> RM::FindFirstFreeRegion: firstFree = " << firstFree
                    << " freeRegions = " << freeRegions << std::endl;
    return StatusCode::Success;
}
