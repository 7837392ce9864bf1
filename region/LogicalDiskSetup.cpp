// Logical disk set-up: a new member's regions laid out and its metadata written, members loaded
// into the map and removed one at a time, the cold start's readability check, and LBA to region.
#include <memory>
#include <ostream>
#include <random>

#include "diskpack/DiskPackManager.h"
#include "journal/J2Manager.h"
#include "region/RegionManager.h"
#include "region/RegionMetaDataIO.h"
#include "region/RmInternal.h"
#include "services/FlashConfigData.h"
#include "services/IOTracker.h"
#include "util/DrivePackInfo.h"
#include "util/TimeBase.h"
#include "util/Traces.h"

namespace {

using Exclusive = ExtendingLockObject::ExclusiveLockInstance;
using Shared = ExtendingLockObject::SharedLockInstance;

// Lays out and writes a new disk's region metadata, and enters disks in the in-memory map or drops
// them from it. CreateDisk settles padding and region size, places the two metadata copies next to
// the disk pack's own areas, builds bitmap and header in a scratch entry and writes that out. It
// leaves ldMap alone: the disk becomes a member when LoadDisk reads the metadata back and inserts
// it. LoadDisk and RemoveDisk change the map under the exclusive lock, while CreateDisk holds the
// shared one. Placement and region marking both rest on the arithmetic of MapLBAToRegion.
constexpr unsigned short kAllSectors = 0xFFFF;

// Whether a copy of `length` sectors at offset 0 of its region would meet the disk pack's area at
// [start, start + count) of the same region.
bool meetsArea(uint32_t start, uint32_t count, uint32_t length) {
    // Three cases: the area starts where the copy does, covers the copy's last sector, or ends
    // before it. With length 5, an area at 3 of 4 sectors meets the copy (3 < 5 and 5 <= 7); one
    // starting at 5 does not, and the copy fits in front of it.
    return (start == 0 && count != 0) || (start < length && length <= start + count) ||
           (start != 0 && start + count < length);
}

// A region number from one third to two thirds of the free regions, where metadata allocation
// starts; 0 when fewer than three are free.
uint32_t metadataAllocBase(uint32_t free) {
    // With 10 free regions third is 3 and the result is 3, 4 or 5. The test for 0 also keeps the
    // modulo below from dividing by zero.
    uint32_t const third = free / 3;
    if (third == 0) {
        return 0;
    }
    std::minstd_rand random(static_cast<std::minstd_rand::result_type>(getTimebase()));
    return third + uint32_t(random() % third);
}

}  // namespace

// ---- CreateDisk ----

StatusCode RegionManager::createRegionBytes(unsigned short ld, uint32_t& bytes) {
    // Chooses the region size in bytes. A configured size of 0 means the demo or default size;
    // otherwise the first disk sets the pack's size from the configured one, and a later disk
    // takes the pack's size whatever is configured, since LoadDiskInternal refuses a disk whose
    // regions differ from the first one's.
    bytes = mNewDiskRegionSize;
    if (bytes == 0) {
        uint32_t demoMode = 0;
        // A failed read is not fatal: demoMode is still 0 then and the default size is used.
        // DiskNotPresent is passed over without a trace.
        StatusCode const status =
            FlashConfigData::GetInstance()->GetValueUint32(FlashConfigData::DemoMode, demoMode);
        if (status != StatusCode::Success && status != StatusCode::DiskNotPresent) {
            rmTraceErrorFlow
                << ">>>> RM::initialize: Unable to retrieve DemoMode from FlashConfigData, assumed not set."
                << std::endl;
        }
        bytes = demoMode == 1 ? rmmd::kDemoRegionBytes : rmmd::kDefaultRegionBytes;
        SystemDrivePackInfo.SetRegionSize(bytes);
        return StatusCode::Success;
    }
    if (mLdCount == 0) {
        // The first disk of a new pack fixes the pack's region size, also when it is not the
        // default: the zone layer that loads next works on it.
        if (!SystemDrivePackInfo.mRegionSet || SystemDrivePackInfo.mRegionSize != bytes) {
            SystemDrivePackInfo.SetRegionSize(bytes);
        }
        return StatusCode::Success;
    }
    bytes = SystemDrivePackInfo.GetRegionSize();
    // A count above 0 with no disk to be found means that the map and mLdCount disagree, so
    // creation stops.
    if (FindFirstLogicalDisk() == nullptr) {
        rmTraceErrorFlow << "<<<< RM::CreateDisk: " << ld
                         << ". Could not find first logical disk even though we have: " << mLdCount
                         << "logical disks!" << std::endl;
        return StatusCode::RM_MetaDataBad;
    }
    return StatusCode::Success;
}

// Marks each region touched by one of the disk pack's metadata areas as allocated. The two region
// metadata copies lie in the regions where areas 0 and 1 start, so this keeps zones off them as
// well. The sum of free and unavailable does not change: each newly marked region moves one from
// the first to the second.
StatusCode RegionManager::markDpmAreas(unsigned short ld, uint32_t regionBytes, uint32_t padding,
                                       uint32_t capacity, rABitmap& bitmap, uint32_t& free,
                                       uint32_t& unavailable) {
    int const areas = mDiskPackManager->getDPMMetaDataCount(ld);
    // At least two areas are needed because placeCopies puts one copy by area 0 and the other by
    // area 1.
    if (areas == 0 || areas < 2 || areas > 10) {
        rmTraceErrorFlow << "<<<< RM::CreateDisk: " << ld
                         << (areas == 0 ? "Bad disk. DPM seems to have no metadata for it!"
                                        : "Bad disk. DPM seems to have wrong metadata count!")
                         << std::endl;
        return StatusCode::InternalError;
    }
    for (int i = 0; i < areas; ++i) {
        unsigned long start = 0;
        unsigned long count = 0;
        StatusCode status = mDiskPackManager->getDPMMetaDataLBA(ld, (unsigned short)i, start, count);
        if (status != StatusCode::Success) {
            rmTraceErrorFlow << "<<<< RM::CreateDisk: " << ld
                             << "Bad disk. DPM returned error code while getting location of metadata #" << i
                             << " for logicalDisk:" << ld << ": " << status << std::endl;
            return StatusCode::RM_NoDPMMetaData;
        }
        // Goes sector by sector because an area may cross a region boundary: with a stride of 100,
        // an area over LBAs 95 to 104 marks regions 0 and 1.
        for (unsigned long lba = start; lba < start + count; ++lba) {
            unsigned long region = 0;
            unsigned long offset = 0;
            status = MapLBAToRegion(regionBytes, padding, capacity, lba, region, offset);
            if (status != StatusCode::Success) {
                rmTraceErrorFlow << "---- RM::CreateDisk: " << ld
                                 << ". Incorrect LBA given for MD ... possibly larger than disk capacity "
                                 << lba << std::endl;
                return status;
            }
            // A region is counted once even if several sectors or areas fall in it, or if
            // buildNewBitmap has already marked it as the partial last region. Without this test
            // free would drop too far.
            if (!bitmap.isSet(uint32_t(region))) {
                bitmap.set(uint32_t(region));
                --free;
                ++unavailable;
                rmTraceVRBMFlow << "---- RM::CreateDisk: " << ld << " Marked region " << region
                                << " as allocated." << std::endl;
            }
        }
    }
    return StatusCode::Success;
}

// Each copy lies in the region of its DIS area (0 and 1), past the area when they would meet. A
// disk too small for that is refused: below it, copy 1 would share DIS area 0's region with copy 0
// (or lie on it), or a copy would spill out of its region's data sectors, where zones go.
StatusCode RegionManager::placeCopies(unsigned short ld, uint32_t regionBytes, uint32_t padding,
                                      uint32_t capacity, uint32_t metadataSectors, uint32_t& lba0,
                                      uint32_t& lba1) {
    uint32_t const size = regionBytes / rmmd::kSectorBytes;
    // Regions repeat every size + padding sectors, so the padding belongs in the stride but not in
    // the room a copy may use.
    uint64_t const stride = uint64_t(size) + padding;
    unsigned long region[2] = {};
    unsigned long areaOffset[2] = {};
    uint32_t copyOffset[2] = {};
    for (unsigned short copy = 0; copy < 2; ++copy) {
        unsigned long start = 0;
        unsigned long count = 0;
        StatusCode status = mDiskPackManager->getDPMMetaDataLBA(ld, copy, start, count);
        if (status == StatusCode::Success) {
            status = MapLBAToRegion(regionBytes, padding, capacity, start, region[copy], areaOffset[copy]);
        }
        if (status != StatusCode::Success) {
            rmTraceErrorFlow << "---- RM::CreateDisk: " << ld << ". Incorrect LBA given for MD: " << start
                             << std::endl;
            return StatusCode::InternalError;
        }
        // The copy goes to the start of the region if it fits in front of the area. Otherwise it
        // starts kRelocationStep sectors past the area's end: for an area at offset 0 of 8
        // sectors, at 8 + kRelocationStep.
        copyOffset[copy] = meetsArea(uint32_t(areaOffset[copy]), uint32_t(count), metadataSectors)
                               ? uint32_t(areaOffset[copy] + count + kRelocationStep)
                               : 0;
    }
    coutTrace << "RM::CreateDisk: RM Metadata locations: RN:Off = " << region[0] << ":" << copyOffset[0]
              << ", " << region[1] << ":" << copyOffset[1] << std::endl;
    coutTrace << "RM::CreateDisk: DPM Metadata locations: RN:Off = " << region[0] << ":" << areaOffset[0]
              << ", " << region[1] << ":" << areaOffset[1] << std::endl;
    // Region 0 for area 1 means that both copies would end up in one region.
    if (region[1] == 0) {
        rmTraceErrorFlow << "<<<< RM::CreateDisk: " << ld << " Disk too small: " << capacity
                         << " LBAs leave no region for the second metadata copy (regions of " << size
                         << " LBAs)" << std::endl;
        return StatusCode::OutOfSpace;
    }
    // The bound is size, not stride, so a copy cannot run on into the padding sectors, where
    // recovery blocks are kept. A copy that ends exactly at size still fits.
    for (int copy = 0; copy < 2; ++copy) {
        if (uint64_t(copyOffset[copy]) + metadataSectors > size) {
            rmTraceErrorFlow << "<<<< RM::CreateDisk: " << ld << " Regions too small: metadata copy " << copy
                             << " at offset " << copyOffset[copy] << " does not fit in a region of " << size
                             << " LBAs" << std::endl;
            return StatusCode::OutOfSpace;
        }
    }
    // With regions of 2048 sectors, padding 1 and region 3, a copy at offset 0 lands on LBA 3 *
    // 2049 = 6147.
    lba0 = uint32_t(stride * region[0] + copyOffset[0]);
    lba1 = uint32_t(stride * region[1] + copyOffset[1]);
    return StatusCode::Success;
}

// Writes fresh region metadata to a disk that is not in the map and returns the LBAs of its two
// copies. The checks, the placement and the bitmap come before the write, so a refusal on the way
// leaves the disk's metadata as it was. fastResync goes in as a request and comes back false if
// the old padding could not be read.
StatusCode RegionManager::CreateDisk(unsigned short ld, unsigned long& mdLBA0, unsigned long& mdLBA1,
                                     bool& fastResync) {
    rmTraceVRBMFlow << ">>>> RM::CreateDisk: " << ld << std::endl;
    if (!J2Manager::GetInstance()->isLoaded()) {
        rmTraceErrorFlow << "<<<< RM::CreateDisk: J2 Not Writable!" << std::endl;
        return StatusCode::RM_J2NOtWritable;
    }
    if (mLdCount > 15) {
        rmTraceErrorFlow << "<<<< RM::CreateDisk: Too many logical disks" << ld << " already exists!"
                         << std::endl;
        return StatusCode::RM_DiskExists;
    }
    // Shared is enough, as the map is read here and not changed. The range test has to stay in
    // front of ldMap[ld], which it keeps within bounds.
    Shared hold(&mLdMapLock);
    if (ld >= kLogicalDisks || ldMap[ld].valid) {
        rmTraceErrorFlow << "<<<< RM::CreateDisk: " << ld << " already exists!" << std::endl;
        return StatusCode::RM_DiskExists;
    }
    unsigned long capacity = 0;
    StatusCode status = mDiskPackManager->getCapacity(ld, &capacity);
    if (status != StatusCode::Success) {
        return status;
    }
    rmTraceVRBMFlow << "---- RM::CreateDisk: Logical disk " << ld << " contains " << capacity << " LBAs"
                    << std::endl;
    // The padding comes first because the region count, the size of the bitmap and the places of
    // the copies depend on it.
    uint32_t const padding = paddingForNewDisk(ld, fastResync);
    uint32_t regionBytes = 0;
    status = createRegionBytes(ld, regionBytes);
    if (status != StatusCode::Success) {
        return status;
    }
    uint32_t const size = regionBytes / rmmd::kSectorBytes;
    // A region size below 512 bytes comes to 0 sectors, which leaves no usable region.
    if (size == 0) {
        rmTraceErrorFlow << "<<<< RM::CreateDisk: " << ld << " Regions too small: " << regionBytes << " bytes"
                         << std::endl;
        return StatusCode::OutOfSpace;
    }
    uint32_t const regions = rmmd::regionCount(uint32_t(capacity), size, padding);
    rmTraceVRBMFlow << "---- RM::CreateDisk: Logical disk " << ld << " contains " << regions
                    << " regions with " << size << " LBAs!" << std::endl;
    uint32_t const metadataSectors = 1 + rmmd::bitmapBytes(regions) / rmmd::kSectorBytes;
    uint32_t lba0 = 0;
    uint32_t lba1 = 0;
    status = placeCopies(ld, regionBytes, padding, uint32_t(capacity), metadataSectors, lba0, lba1);
    if (status != StatusCode::Success) {
        return status;
    }

    // A stand-alone entry that owns the header and the bitmap. It is freed on return, and the map
    // gets its own entry when the disk is loaded.
    LogicalDiskMap scratch;
    scratch.logicalDisk = ld;
    scratch.rMMDHeader = std::make_unique<RMMDHeader>();
    RMMDHeader& header = *scratch.rMMDHeader;
    uint32_t free = regions;
    uint32_t unavailable = 0;
    status = buildNewBitmap(ld, regionBytes, padding, uint32_t(capacity), regions, header, free, unavailable);
    if (status != StatusCode::Success) {
        return status;
    }
    // WriteRMMD is given no disk number or address of its own, so the disk and both LBAs have to
    // be in the entry before the call.
    scratch.mdLBA0 = lba0;
    scratch.mdLBA1 = lba1;
    fillNewHeader(header, size, padding, uint32_t(capacity), lba0, free, unavailable);

    IOTracker tracker(IOTracker::ReadWrite);
    status = mMetaDataIO->WriteRMMD(&scratch, 0, kAllSectors, tracker, true);
    // The commit is attempted even after a failed write, and a failure of either step reaches the
    // caller as InternalError.
    status = firstFailure(status, tracker.commitIfDirty());
    if (status != StatusCode::Success) {
        rmTraceErrorFlow << "<<<< RM::CreateDisk: " << ld << " could not write metadata to disk" << std::endl;
        return StatusCode::InternalError;
    }
    // The caller's LBAs are set after the commit has succeeded; on failure they keep their old
    // values.
    mdLBA0 = lba0;
    mdLBA1 = lba1;
    rmTraceVRBMFlow << "<<<< RM::CreateDisk: " << ld << " created!" << std::endl;
    return StatusCode::Success;
}

// The padding of a new disk; a fast resync keeps the disk's own, or is given up when it cannot be read.
uint32_t RegionManager::paddingForNewDisk(unsigned short ld, bool& fastResync) {
    uint32_t padding = mNewDiskPadding;
    if (fastResync) {
        unsigned long kept = 0;
        // The padding is part of the stride, so another value would shift each region after the
        // first: region 10 of 2048-sector regions starts at LBA 20480 with padding 0 and at 20490
        // with padding 1. Data kept by a fast resync would no longer lie in its region.
        if (CheckRMMetaData(ld, kept) == StatusCode::Success) {
            rm::postEvent("RM::CreateDisk: Preserving padding of " + std::to_string(kept) + " on LD #" +
                          std::to_string(ld));
            padding = uint32_t(kept);
        } else {
            rm::postEvent("RM::CreateDisk: Preventing fast resync on LD #" + std::to_string(ld) +
                          " because can't determing existing padding value");
            // Clears the caller's own flag, so that it learns the disk is laid out anew with the
            // configured padding.
            fastResync = false;
        }
    }
    return padding;
}

// The new bitmap: a partial last region and the DPM areas marked, free and unavailable counted down
// and up from the caller's start.
StatusCode RegionManager::buildNewBitmap(unsigned short ld, uint32_t regionBytes, uint32_t padding,
                                         uint32_t capacity, uint32_t regions, RMMDHeader& header,
                                         uint32_t& free, uint32_t& unavailable) {
    uint32_t const size = regionBytes / rmmd::kSectorBytes;
    header.bitmap = std::make_unique<rABitmap>(rmmd::bitmapBytes(regions));
    rABitmap& bitmap = *header.bitmap;
    bitmap.setSignature(rmmd::kBitmapSignature);
    bitmap.setRegionCount(regions);
    // The last region is partial when the regions together need more sectors than the disk has.
    // Three regions of 100 sectors without padding need 300; on a disk of 250, region 2 is marked,
    // free becomes 2 and unavailable 1. The product is taken in 64 bits so that it cannot wrap
    // before the comparison.
    if ((uint64_t(size) + padding) * regions > capacity) {
        bitmap.set(regions - 1);
        free = regions - 1;
        unavailable = 1;
    }
    return markDpmAreas(ld, regionBytes, padding, capacity, bitmap, free, unavailable);
}

// Has to run after buildNewBitmap: it reads the bitmap's size through header.bitmap and needs the
// final free and unavailable counts.
void RegionManager::fillNewHeader(RMMDHeader& header, uint32_t size, uint32_t padding, uint32_t capacity,
                                  uint32_t lba0, uint32_t free, uint32_t unavailable) {
    rmmd::HeaderSector& sector = header.sector;
    sector.signature = rmmd::kHeaderSignature;
    sector.version = rmmd::kVersion;
    sector.headerSize = rmmd::kHeaderSize;
    // In sectors, whereas SystemDrivePackInfo and mNewDiskRegionSize hold bytes.
    sector.regionSize = size;
    sector.copy0LBA = lba0;
    sector.bitmapSize = header.bitmap->bytes();
    sector.regionPadding = padding;
    header.diskCapacity = capacity;
    header.freeRegions = free;
    // Drawn from the count of free regions left after marking, not from the total.
    uint32_t const base = metadataAllocBase(free);
    coutTrace << "RM::CreateDisk: Metadata Region allocation base = " << base << std::endl;
    sector.metadataAllocBase = base;
    sector.unavailRegions = unavailable;
}

// ---- Loading and removing members ----

StatusCode RegionManager::LoadDisk(unsigned short ld) {
    // LoadDiskInternal takes no map lock itself, so it is held here over the whole load.
    Exclusive hold(&mLdMapLock);
    return LoadDiskInternal(ld);
}

// Reads a disk's metadata into a scratch entry, checks it against the first loaded disk and
// inserts it. The caller must hold the map lock exclusively. A disk that fails on the way is not
// entered in the map.
StatusCode RegionManager::LoadDiskInternal(unsigned short ld) {
    rmTraceVRBMFlow << ">>>> RM::LoadDiskInternal: " << ld << std::endl;
    if (ld >= kLogicalDisks) {
        return StatusCode::DiskNotPresent;
    }
    LogicalDiskMap scratch;
    StatusCode status = mMetaDataIO->ReadRMMD(ld, scratch, true);
    if (status != StatusCode::Success) {
        rmTraceErrorFlow << "<<<< RM::LoadDiskInternal: ReadRMMD failed for logical disk: " << ld
                         << ". Status: " << status << std::endl;
        return status;
    }
    rmmd::HeaderSector& sector = scratch.rMMDHeader->sector;
    // Looked up before the insertion, so that the new disk is compared with one already loaded. It
    // may be null while no disk is loaded.
    LogicalDiskMap* const first = FindFirstLogicalDisk();
    if (mLdCount != 0) {
        if (first == nullptr) {
            rmTraceErrorFlow
                << "<<<< RM::LoadDiskInternal: Could not find first logical disk to compare with "
                   "logical disk: "
                << ld << ". Aborting!" << std::endl;
            return StatusCode::RM_MetaDataBad;
        }
        uint32_t const firstSize = first->rMMDHeader->sector.regionSize;
        // The pack works with one region size, and the first loaded disk sets it.
        if (firstSize != uint32_t(sector.regionSize)) {
            rmTraceErrorFlow << "<<<< RM::LoadDiskInternal: " << ld
                             << " Incompatible region size! System Region Size: " << uint64_t(firstSize) * 512
                             << " New logical disk's region size: " << uint64_t(sector.regionSize) * 512
                             << std::endl;
            return StatusCode::RM_IncompatibleRegionSize;
        }
    }
    rmmd::SavedMetaData const empty{};
    // Slot 0 alone decides whether the disk has saved zone metadata locations; slot 1 is not
    // looked at.
    bool const ownSlotEmpty =
        sector.saved[0].logicalDisk == empty.logicalDisk && uint32_t(sector.saved[0].region) == 0;
    if (ownSlotEmpty && first != nullptr) {
        rmmd::HeaderSector const& reference = first->rMMDHeader->sector;
        // Disk 0 with region 0 stands for no location, so a reference holding that has nothing to
        // pass on. Any other pair is copied, both slots together, so that the new disk names the
        // same locations as the first.
        if (uint32_t(reference.saved[0].logicalDisk) != 0 || uint32_t(reference.saved[0].region) != 0) {
            sector.saved[0] = reference.saved[0];
            sector.saved[1] = reference.saved[1];
            rmTraceErrorFlow << "---- RM::LoadDiskInternal: " << ld
                             << " setting 1st ZM metadata to logDisk: " << reference.saved[0].logicalDisk
                             << " regionNum: " << reference.saved[0].region << std::endl
                             << "---- RM::LoadDiskInternal: " << ld
                             << " setting 2nd ZM metadata to logDisk: " << reference.saved[1].logicalDisk
                             << " regionNum: " << reference.saved[1].region << std::endl;
            // The copied locations are written to disk before the insertion; if that fails the
            // disk stays out of the map.
            if (rewriteHeaders(scratch) != StatusCode::Success) {
                rmTraceErrorFlow << "---- RM::LoadDiskInternal: " << ld
                                 << " Problem writing primary metadata after update"
                                 << " for ZM metadata consistency. Giving up!" << std::endl;
                return StatusCode::RM_MetaDataBad;
            }
        }
    }
    status = InsertLogicalDisk(ld, scratch);
    if (status != StatusCode::Success) {
        rmTraceErrorFlow << "Failed to insert logical disk " << ld << "into our data structures: " << status
                         << std::endl;
    }
    return status;
}

// Drops a disk from memory; its metadata on the disk is not written here.
StatusCode RegionManager::RemoveDisk(unsigned short ld) {
    Exclusive hold(&mLdMapLock);
    rmTraceErrorFlow << ">>>> RM::RemoveDisk: " << ld << std::endl;
    if (ld >= kLogicalDisks) {
        rmTraceErrorFlow << "<<<< RM::RemoveDisk: " << ld << " does not exist" << std::endl;
        return StatusCode::DiskNotPresent;
    }
    if (!ldMap[ld].valid) {
        rmTraceErrorFlow << "<<<< RM::RemoveDisk: " << ld << " does not exist!" << std::endl;
        return StatusCode::DiskNotPresent;
    }
    ldMap[ld].release();
    // Must stay in step with the valid flags. At 0, the next CreateDisk treats its disk as the
    // first of a new pack and may set the region size again.
    --mLdCount;
    rmTraceErrorFlow << "<<<< RM::RemoveDisk: " << ld << " succeeded" << std::endl;
    return StatusCode::Success;
}

// Tests whether a disk's metadata can be read, using a scratch entry, and returns the padding it
// records. It takes no map lock and leaves the map alone, so CreateDisk can call it while holding
// the shared lock. On failure padding is not touched.
StatusCode RegionManager::CheckRMMetaData(unsigned short ld, unsigned long& padding) {
    rmTraceVRBMFlow << ">>>> RM::CheckRMMetaData for logicaldisk: " << ld << std::endl;
    LogicalDiskMap scratch;
    StatusCode const status = mMetaDataIO->ReadRMMD(ld, scratch, true);
    if (status == StatusCode::Success) {
        padding = scratch.rMMDHeader->sector.regionPadding;
    }
    rmTraceVRBMFlow << "<<<< RM::CheckRMMetaData for logicaldisk: " << ld << " Status: " << status
                    << std::endl;
    return status;
}

// ---- LBA to region ----

StatusCode RegionManager::MapLBAToRegion(unsigned long regionSizeBytes, unsigned long padding,
                                         unsigned long capacity, unsigned long lba, unsigned long& region,
                                         unsigned long& offset) {
    // markDpmAreas calls this for each sector of its areas, so the trace text is built only when
    // tracing is on.
    if (rm::tracing(rmTraceVRBMFlow)) {
        rmTraceVRBMFlow << ">>>> RM::MapLBAToRegion: " << lba << std::endl;
    }
    // Valid LBAs run from 0 to capacity - 1. On this and the other refusals region and offset stay
    // as they were.
    if (uint32_t(lba) > uint32_t(uint32_t(capacity) - 1)) {
        rmTraceErrorFlow << "<<<< RM::MapLBAToRegion: " << lba << " Status: RM_BadOffset" << std::endl;
        return StatusCode::RM_BadOffset;
    }
    if (regionSizeBytes == 0) {
        rmTraceErrorFlow << "<<<< RM::MapLBAToRegion region size of 0 is bad: " << lba
                         << " Status: RM_BadOffset" << std::endl;
        return StatusCode::RM_BadOffset;
    }
    unsigned long const stride = regionSizeBytes / rmmd::kSectorBytes + padding;
    // Catches a size below one sector with no padding, which passes the test for 0 bytes but would
    // divide by zero below.
    if (stride == 0) {
        rmTraceErrorFlow << "<<<< RM::MapLBAToRegion region size of 0 is bad: " << lba
                         << " Status: RM_BadOffset" << std::endl;
        return StatusCode::RM_BadOffset;
    }
    // With 2048 sectors and padding 1 the stride is 2049: LBA 4100 gives region 2, offset 2. LBA
    // 2048 gives region 0, offset 2048, which is that region's padding sector, so an offset may
    // lie beyond the data sectors.
    region = lba / stride;
    offset = lba % stride;
    if (rm::tracing(rmTraceVRBMFlow)) {
        rmTraceVRBMFlow << "<<<< RM::MapLBAToRegion: " << lba << " Region: " << region
                        << " Offset: " << offset << std::endl;
    }
    return StatusCode::Success;
}
