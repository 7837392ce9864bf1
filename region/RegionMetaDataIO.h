// The two copies of a disk's region-manager metadata on the disk: writing them (header and changed
// bitmap sectors, journalled in the caller's transaction), reading and checking one, reading both
// and keeping the newer good one with repair, moving a copy after write errors, comparing two, and
// the raw read of a copy for the state dump. It keeps no state of its own: the region manager makes
// it with what it reads and sets there (the injection points, the write mode, the disk count, the
// rewrite-needed flag, the first loaded disk and the count of a bitmap's free regions) and the disk
// pack. The caller holds the map lock and the disk's lock as the manager documents.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "region/RegionManager.h"
#include "util/StatusCode.h"

class DiskPackRegionAccess;
class ErrorInjection;
class IOTracker;

class RegionMetaDataIO {
  public:
    using LogicalDiskMap = RegionManager::LogicalDiskMap;
    using RMMDHeader = RegionManager::RMMDHeader;
    // The valid entry with the lowest number, null when none.
    using FirstDisk = std::function<LogicalDiskMap*()>;
    // RegionManager::FindFirstFreeRegion.
    using FreeCount = std::function<StatusCode(unsigned long regionSizeBytes, unsigned long padding,
                                               unsigned short ld, rABitmap* bitmap, unsigned long& firstFree,
                                               unsigned long& freeRegions, unsigned long& dpmAreas)>;

    // All but the disk pack are the region manager's, living as long as it.
    RegionMetaDataIO(ErrorInjection& injection, DiskPackRegionAccess& diskPack,
                     std::atomic<bool> const& readWriteMode, std::atomic<unsigned> const& ldCount,
                     bool& rewriteNeeded, FirstDisk firstDisk, FreeCount freeCount)
        : mErrorInjection(injection),
          mDiskPack(diskPack),
          mReadWriteMode(readWriteMode),
          mLdCount(ldCount),
          mRewriteNeeded(rewriteNeeded),
          mFirstDisk(std::move(firstDisk)),
          mFreeCount(std::move(freeCount)) {}

    RegionMetaDataIO(RegionMetaDataIO const&) = delete;
    RegionMetaDataIO& operator=(RegionMetaDataIO const&) = delete;

    // Writes both copies' headers with a new generation and bitmap sectors `bitmapStart` on
    // (`bitmapCount` of them; 0 none, 0xFFFF all; sector 0, which holds the CRC, always with
    // them) in the transaction. ReadOnlyMode outside write mode unless `force`; else the first
    // failing write's status.
    StatusCode WriteRMMD(LogicalDiskMap* map, unsigned short bitmapStart, unsigned short bitmapCount,
                         IOTracker& iot, bool force);
    // Reads and checks the copy at `lba`: on Success `out` holds a new record with its bitmap.
    StatusCode ReadRMMDn(unsigned short ld, unsigned long lba, LogicalDiskMap& out);
    // Reads both copies, keeps the newer good one and, in write mode, rewrites both when one was bad
    // or older. RM_MetaDataBad when both are bad or the two good ones disagree.
    StatusCode ReadRMMD(unsigned short ld, LogicalDiskMap& out, bool repair);
    // Moves copy 0 or 1 of a loaded disk 1,024 sectors on in its region (past the DIS area there),
    // rewrites both copies and the DIS: that status; OutOfSpace when the region has no room left.
    StatusCode RelocateMetaData(unsigned long copy, unsigned short ld, LogicalDiskMap* map);
    // The two copies of one disk compared field by field (each difference traced): Success or
    // RM_MetaDataBad.
    StatusCode ConsistencyCheckMD(unsigned short ld, LogicalDiskMap& copy0, LogicalDiskMap& copy1);
    // Reads a copy at `lba` of the slot's disk straight from the disk, unchecked but for the bitmap
    // fitting the disk (RM_MetaDataBad otherwise), into `out` (logicalDisk = the slot); the read's
    // status otherwise.
    StatusCode ReadRMMDnPhys(unsigned long lba, unsigned short slot, LogicalDiskMap& out);

  private:
    // The pack's region size in sectors for reading a copy: the first loaded disk's, else `own`.
    // RM_MetaDataBad when disks are loaded but none is found.
    StatusCode systemRegionSize(uint32_t own, uint32_t& size, unsigned short ld);
    // What reading one copy learns of its disk before the bitmap: sectors, 0 or 1, sectors, bytes.
    struct CopyGeometry {
        uint32_t regionSize = 0;
        uint32_t padding = 0;
        unsigned long capacity = 0;
        uint32_t bitmapBytes = 0;
    };
    // Step by step ReadRMMDn: the header sector read and checked, its region size and padding, the
    // bitmap's size against the disk, the bitmap read and checked, the free counts, the saved slots.
    // Each traces its failure.
    StatusCode readHeaderSector(unsigned short ld, unsigned long lba, IOTracker& reader,
                                rmmd::HeaderSector& sector);
    StatusCode checkRegionSize(unsigned short ld, rmmd::HeaderSector const& sector, CopyGeometry& geometry);
    StatusCode checkBitmapSize(unsigned short ld, rmmd::HeaderSector const& sector, CopyGeometry& geometry);
    StatusCode readBitmap(unsigned short ld, unsigned long bitmapLba, CopyGeometry const& geometry,
                          IOTracker& reader, RMMDHeader& header);
    StatusCode countFreeRegions(unsigned short ld, CopyGeometry const& geometry, RMMDHeader& header);
    StatusCode checkSavedMetaData(unsigned short ld, rmmd::HeaderSector const& sector);
    // Step by step ReadRMMD: both copies read (bad[n]: copy n could not be used), the older of two
    // disagreeing ones marked bad, the answer of a load that may not repair, the repair's rewrite.
    void readCopies(unsigned short ld, unsigned long lba0, unsigned long lba1, LogicalDiskMap (&copies)[2],
                    bool (&bad)[2]);
    void keepNewerCopy(unsigned short ld, LogicalDiskMap (&copies)[2], bool (&bad)[2]);
    StatusCode judgeUnrepaired(unsigned short ld, bool const (&bad)[2]);
    StatusCode rewriteCopies(unsigned short ld, LogicalDiskMap& out, bool primaryBad);
    // One copy's header and bitmap sectors.
    StatusCode writeCopy(LogicalDiskMap* map, int copy, unsigned short bitmapStart,
                         unsigned short bitmapCount, IOTracker& iot);

    ErrorInjection& mErrorInjection;
    DiskPackRegionAccess& mDiskPack;
    std::atomic<bool> const& mReadWriteMode;
    std::atomic<unsigned> const& mLdCount;
    bool& mRewriteNeeded;
    FirstDisk const mFirstDisk;
    FreeCount const mFreeCount;
};
