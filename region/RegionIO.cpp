// Region I/O: (logical disk, region, byte offset) turned into an LBA of the logical disk and handed to
// the disk pack with the caller's window and transaction (no copy); the batch forms, the per-disk
// flush, the LBA query, and for the error policy the mapping of an LBA to its region and the owners
// of a region. The hot path of every host and zone-metadata transfer: one map lookup, one bit test
// and one multiply-add, traces built only when enabled.
#include <ostream>

#include "diskpack/DiskPackManager.h"
#include "region/RegionManager.h"
#include "region/RmInternal.h"
#include "services/IOTracker.h"
#include "util/Assert.h"
#include "util/Traces.h"

namespace {

using SharedFor = ExtendingLockObject::SharedLockInstance;
using Shared = ExtendingLockObject::SharedLockInstance;

}  // namespace

// Regions lie one after another from LBA 0, each followed by its padding. With a region size of
// 1000 sectors and a padding of 1 the stride is 1001, so an offset of two sectors and 5 bytes in
// region 3 gives 2 + 3003 = 3005. The 5 bytes are dropped by the division. No range is checked
// here.
uint32_t RegionManager::lbaOf(rmmd::HeaderSector const& header, uint32_t region, uint32_t offset) {
    uint32_t const stride = uint32_t(header.regionSize) + uint32_t(header.regionPadding);
    return offset / rmmd::kSectorBytes + stride * region;  // modulo 2^32, as LBAs are 32-bit
}

namespace {

void traceRejection(char const* operation, unsigned short ld, uint32_t region, uint32_t offset,
                    char const* why) {
    // Tested first so that a rejected transfer builds no text while this trace is off.
    if (rm::tracing(rmTraceVRBMFlow)) {
        rmTraceVRBMFlow << "<<<< RM::" << operation << ": logicalDisk " << ld << " region " << region
                        << " offset " << offset << why << std::endl;
    }
}

}  // namespace

// Turns a single transfer's address into an LBA, or tells why it can't be done. The caller must
// hold the map lock, as ReadData and WriteData do, because the entry is used unguarded. The LBA is
// set only on Success.
StatusCode RegionManager::addressOf(bool write, unsigned short ld, uint32_t region, uint32_t offset,
                                    uint32_t length, unsigned long& lba) {
    char const* const operation = write ? "WriteData" : "ReadData";
    LogicalDiskMap const* const map = FindLogicalDisk(ld);
    if (map == nullptr) {
        traceRejection(operation, ld, region, offset, write ? ". Disk not present!" : "Disk not present!");
        return StatusCode::DiskNotPresent;
    }
    RMMDHeader const& header = *map->rMMDHeader;
    // Region 0 is never open to transfers. The count is tested before the bit, so the bitmap is
    // asked only about regions it has. A region whose bit is clear is refused like one that does
    // not exist.
    if (region == 0 || region >= header.bitmap->regionCount() || !header.bitmap->isSet(region)) {
        traceRejection(operation, ld, region, offset, ". Region Number Invalid!");
        return StatusCode::RM_RegionNumberInvalid;
    }
    // Whole sectors are addressed: the window runs from the offset's sector for its length.
    uint64_t const regionBytes = uint64_t(uint32_t(header.sector.regionSize)) * rmmd::kSectorBytes;
    // Summed in 64 bits, as an offset and a length near 2^32 would wrap to a small number and
    // pass. In a region of 8 sectors, an offset of 7 sectors and 10 bytes is taken back to 7
    // sectors: a length of one sector ends exactly at 8 and is accepted, one byte more is refused.
    uint64_t const end = uint64_t(offset - offset % rmmd::kSectorBytes) + length;
    // The offset needs its own test: with a length of 0 and an offset exactly at the region's end,
    // the end equals the region's size and the second test alone would let it through.
    if (offset >= regionBytes || end > regionBytes) {
        traceRejection(operation, ld, region, offset, ". Bad Offset!");
        return StatusCode::RM_BadOffset;
    }
    lba = lbaOf(header.sector, region, offset);
    return StatusCode::Success;
}

StatusCode RegionManager::ReadData(unsigned short ld, uint32_t region, uint32_t offset, DataWindow& window,
                                   IOTracker& iot) {
    StatusCode status;
    // The transaction tells whether this is a metadata or a user data read, and so which point
    // applies. An injected error returns before the lock is taken or the disk is looked up.
    if (mErrorInjection.injectReturn(iot.isMetaData() ? kReadMetaDataPoint : kReadUserDataPoint,
                                     StatusCode::ReadError, status)) {
        return status;
    }
    // Held until the method returns, so that the pack can't be unloaded between the look-up and
    // the call into the disk pack.
    SharedFor hold(&mLdMapLock, iot);
    unsigned long lba = 0;
    status = addressOf(false, ld, region, offset, window.GetLength(), lba);
    return status != StatusCode::Success ? status : mDiskPackManager->readData(ld, window, lba, iot);
}

// Answers true when the write is to fail, with the error in status. Metadata writes have a single
// point. User data writes try the general point first, then the one for the disk, then the one for
// the disk and region.
bool RegionManager::injectWrite(unsigned short ld, uint32_t region, IOTracker& iot, StatusCode& status) {
    if (iot.isMetaData()) {
        return mErrorInjection.injectReturn(kWriteMetaDataPoint, StatusCode::WriteError, status);
    }
    if (mErrorInjection.injectReturn(kWriteUserDataPoint, StatusCode::WriteError, status)) {
        return true;
    }
    // The points for single disks are declared in runs of four, for disks 0 to 3. A higher number
    // added to the base would land on a point that belongs to something else.
    if (ld > 3) {
        return false;
    }
    return mErrorInjection.injectReturn(kWriteDataLDPoint + ld, StatusCode::WriteError, status) ||
           mErrorInjection.injectEqual(kWriteDataLDRegPoint + ld, StatusCode::WriteError, region, status);
}

StatusCode RegionManager::WriteData(unsigned short ld, uint32_t region, uint32_t offset, DataWindow& window,
                                    IOTracker& iot) {
    if (!mReadWriteMode) {
        traceRejection("WriteData", ld, region, offset, ". Read Only Mode!");
        return StatusCode::ReadOnlyMode;
    }
    StatusCode status;
    if (injectWrite(ld, region, iot, status)) {
        return status;
    }
    SharedFor hold(&mLdMapLock, iot);
    unsigned long lba = 0;
    status = addressOf(true, ld, region, offset, window.GetLength(), lba);
    if (status != StatusCode::Success) {
        return status;
    }
    // Placed after the address check, so a write that was refused never reaches this point.
    mErrorInjection.ioErrorInject(kWriteUserDataIOPoint, iot);
    return mDiskPackManager->writeData(ld, window, lba, iot);
}

// Fills in the LBA of each request and returns DiskNotPresent if any disk was missing. A missing
// disk marks only its own request, and the rest are still translated. Region and offset must
// already be valid, since they go into lbaOf as they stand. The caller holds the map lock.
StatusCode RegionManager::fillBatch(_IORequest* requests, uint32_t count) {
    StatusCode pending = StatusCode::Success;
    for (uint32_t i = 0; i < count; ++i) {
        _IORequest& request = requests[i];
        LogicalDiskMap const* const map = FindLogicalDisk(request.ld);
        if (map == nullptr) {
            request.status = StatusCode::DiskNotPresent;
            pending = StatusCode::DiskNotPresent;
        } else {
            request.lba = lbaOf(map->rMMDHeader->sector, request.region, request.byteOffset);
        }
    }
    return pending;
}

StatusCode RegionManager::ReadDataParallel(_IORequest* requests, uint32_t count, IOTracker& iot) {
    StatusCode status;
    if (mErrorInjection.injectReturn(kReadUserDataPoint, StatusCode::ReadError, status)) {
        return status;
    }
    SharedFor hold(&mLdMapLock, iot);
    StatusCode const pending = fillBatch(requests, count);
    status = mDiskPackManager->readDataParallel(requests, count, iot);
    // A failure from the disk pack comes before a missing disk. If one of three requests names an
    // absent disk and the pack answers Success, the batch returns DiskNotPresent and the requests'
    // own statuses tell which one it was.
    return status != StatusCode::Success ? status : pending;
}

StatusCode RegionManager::WriteDataParallel(_IORequest* requests, uint32_t count, IOTracker& iot) {
    // A batch write in read-only mode is reported as a broken assertion, where WriteData answers
    // with a status.
    if (!mReadWriteMode) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "mReadWriteMode");
    }
    StatusCode status;
    if (mErrorInjection.injectReturn(kWriteUserDataPoint, StatusCode::WriteError, status)) {
        return status;
    }
    SharedFor hold(&mLdMapLock, iot);
    StatusCode const pending = fillBatch(requests, count);
    mErrorInjection.ioErrorInject(kWriteUserDataIOPoint, iot);
    status = mDiskPackManager->writeDataParallel(requests, count, iot);
    return status != StatusCode::Success ? status : pending;
}

StatusCode RegionManager::Flush(unsigned short ld, IOTracker& iot) {
    if (!mReadWriteMode) {
        return StatusCode::ReadOnlyMode;
    }
    SharedFor hold(&mLdMapLock, iot);
    if (FindLogicalDisk(ld) == nullptr) {
        // A disk that is not loaded has nothing to flush, so this counts as done. The same holds
        // below when the disk pack no longer has a disk that the map still lists.
        return StatusCode::Success;
    }
    StatusCode const status = mDiskPackManager->flush(ld);
    return status == StatusCode::DiskNotPresent ? StatusCode::Success : status;
}

StatusCode RegionManager::GetLBA(uint64_t& lba, unsigned short ld, uint32_t region, uint32_t offset) {
    LogicalDiskMap const* const map = FindLogicalDisk(ld);
    if (map == nullptr) {
        return StatusCode::DiskNotPresent;
    }
    rmmd::HeaderSector const& header = map->rMMDHeader->sector;
    // Only the ranges are checked. Unlike a transfer, this query accepts region 0 and regions that
    // are not allocated, since it just computes an address.
    if (region >= map->rMMDHeader->bitmap->regionCount() ||
        offset >= uint64_t(uint32_t(header.regionSize)) * rmmd::kSectorBytes) {
        return StatusCode::RM_BadOffset;
    }
    lba = lbaOf(header, region, offset);
    return StatusCode::Success;
}

StatusCode RegionManager::mapLBA(LogicalDiskMap const& map, unsigned long lba, unsigned long& region) {
    rmmd::HeaderSector const& header = map.rMMDHeader->sector;
    unsigned long offset = 0;
    // The units differ: the region size is passed in bytes, the padding in sectors as the header
    // keeps it. The offset within the region is dropped, as the owner look-up needs the region
    // alone.
    return MapLBAToRegion(uint32_t(header.regionSize) * rmmd::kSectorBytes, header.regionPadding,
                          map.rMMDHeader->diskCapacity, lba, region, offset);
}

// The lock is taken only when a tracker is given. With a null one the map is read without locking
// here, so the caller has to keep it from changing.
StatusCode RegionManager::getRegionNumber(unsigned short ld, unsigned long lba, unsigned long& region,
                                          unsigned long& offset, IOTracker* tracker) {
    if (tracker != nullptr) {
        mLdMapLock.LockShared(*tracker);
    }
    // Stays as the answer when the look-up finds no entry, and region and offset are then left as
    // they were.
    StatusCode status = StatusCode::DiskNotPresent;
    if (LogicalDiskMap* const map = FindLogicalDisk(ld)) {
        rmmd::HeaderSector const& header = map->rMMDHeader->sector;
        status = MapLBAToRegion(uint32_t(header.regionSize) * rmmd::kSectorBytes, header.regionPadding,
                                map->rMMDHeader->diskCapacity, lba, region, offset);
    }
    if (tracker != nullptr) {
        // Released with the same tracker it was taken with. There is no return between the two,
        // which keeps them paired.
        mLdMapLock.LockRelease(*tracker);
    }
    return status;
}

namespace {

// Traces the reason and hands the status back, so that each failure in the owner look-up stays a
// single return.
StatusCode ownerFailure(unsigned short ld, char const* why, StatusCode status) {
    rmTraceErrorFlow << "<<<< RM::getRegionOwner: " << ld << why << std::endl;
    return status;
}

}  // namespace

// The answer is built from bits: 4 for a region holding disk pack metadata, 2 for one holding a
// copy of the region manager's own, and 1 for a saved slot's region or one that neither claims. A
// region with both kinds of metadata gives 6. The owners are complete only when the status is
// Success.
StatusCode RegionManager::getRegionOwner(unsigned short ld, unsigned long region, unsigned char& owners) {
    Shared hold(&mLdMapLock);
    owners = 0;
    LogicalDiskMap const* const map = FindLogicalDisk(ld);
    if (map == nullptr) {
        return StatusCode::DiskNotPresent;
    }
    rmmd::HeaderSector const& header = map->rMMDHeader->sector;
    for (int slot = 0; slot < 3; ++slot) {
        // An unused slot holds disk 0 and region 0. Without the last test it would claim region 0
        // of disk 0. A match returns at once, before the disk pack is asked.
        if (uint32_t(header.saved[slot].logicalDisk) == ld && uint32_t(header.saved[slot].region) == region &&
            region != 0) {
            owners = 1;
            return StatusCode::Success;
        }
    }
    int const areas = mDiskPackManager->getDPMMetaDataCount(ld);
    if (areas == 0) {
        return ownerFailure(ld, " Bad disk. DPM seems to have no metadata for it!",
                            StatusCode::RM_NoDPMMetaData);
    }
    // Counts from 2 to 10 are accepted. Others are taken as a sign of a bad disk, and none of its
    // areas is looked up.
    if (areas < 2 || areas > 10) {
        return ownerFailure(ld, " Bad disk. DPM seems to have bad metadata count!",
                            StatusCode::RM_NoDPMMetaData);
    }
    for (int area = 0; area < areas; ++area) {
        unsigned long lba = 0;
        unsigned long length = 0;
        if (mDiskPackManager->getDPMMetaDataLBA(ld, uint16_t(area), lba, length) != StatusCode::Success) {
            return ownerFailure(ld, " Bad disk. DPM seems to be confused about its metadata for the disk!",
                                StatusCode::BadMetadata);
        }
        unsigned long areaRegion = 0;
        if (mapLBA(*map, lba, areaRegion) != StatusCode::Success) {
            return ownerFailure(ld,
                                " Bad disk. RM seems to be confused about its metadata for the disk when "
                                "checking DPM's metadata locations!",
                                StatusCode::RM_MetaDataBad);
        }
        if (areaRegion == region) {
            owners |= 4;
            // One area in the region is enough to set the bit, so the remaining ones are not
            // looked at.
            break;
        }
    }
    char const* const copyConfused[2] = {
        " Bad disk. RM seems to be confused about its metadata for first RM area on the disk!",
        " Bad disk. RM seems to be confused about its metadata for the second RM area on the disk!"};
    for (int copy = 0; copy < 2; ++copy) {
        unsigned long copyRegion = 0;
        if (mapLBA(*map, copy == 0 ? map->mdLBA0 : map->mdLBA1, copyRegion) != StatusCode::Success) {
            return ownerFailure(ld, copyConfused[copy], StatusCode::RM_MetaDataBad);
        }
        if (copyRegion == region) {
            // Added to what the disk pack's areas gave, not put in its place.
            owners |= 2;
            return StatusCode::Success;
        }
    }
    // The bitmap is not consulted, so a free region also gets this answer.
    if (owners == 0) {
        owners = 1;
    }
    return StatusCode::Success;
}
