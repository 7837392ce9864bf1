// The region metadata cache "RMDT": sectors of the logical disks' regions for the zone manager
// (zone-section metadata, and the data and parity a partial stripe update reads, changes and writes
// again). Its sets are logical disks; element e is sector e of the disk's region space, in which
// region r covers elements r x (region size / 512) up to the next region (the padding sector after
// a region is not part of it); a cached range never crosses a region's end. Absent data is read
// through RegionManager::ReadData, changed ranges written back through RegionManager::WriteData in
// metadata mode (journalled in the caller's transaction, as the disk-sector cache does) or in
// user-data mode (to the disks at once, under the caller's own handle). The system manager creates
// the one instance at start-up (pRegionMetaDataTracker); any task may call it, the locks are the
// range cache's, after the region manager's map lock ("RMldMapLock", RegionManager.h).
#pragma once

#include <cstdint>
#include <iosfwd>

#include "journal/CacheRangeTracker.h"

class RegionMetaDataTracker : public CacheRangeTracker {
  public:
    static constexpr uint32_t kSectorSize = 512;
    static constexpr unsigned long kPoolBlocks = 2400;
    static constexpr uint32_t kBlockSize = 4608;  // nine sectors
    // "rmdump" reads at most half the pool, so that it fits beside what the cache holds pinned.
    static constexpr unsigned long kMaxDumpSectors = kPoolBlocks / 2 * (kBlockSize / kSectorSize);

    RegionMetaDataTracker();
    RegionMetaDataTracker(RegionMetaDataTracker const&) = delete;
    RegionMetaDataTracker& operator=(RegionMetaDataTracker const&) = delete;
    ~RegionMetaDataTracker() override;

    void Dump(std::ostream& os, bool full) override;
    // Reads the range's stored sectors from their region into fresh pool blocks. On success they
    // become its data; on failure they are attached all the same, so the reading view's window is
    // whole for a rebuild, but the range is marked not valid and the next lookup reads it again.
    // ReadData's status (DiskPackNotLoaded while the pack has no region size). `queued` not used.
    StatusCode ReadRangeNotPresent(uint32_t ld, CacheRangeObject& cro, IOTracker& iot, bool queued) override;
    // WriteBackRangeInternal in metadata mode.
    StatusCode WriteBackRange(uint32_t ld, uint64_t lba, uint32_t count, CacheTrackerObject& cto,
                              IOTracker& iot) override;
    // [lba, lba + count) of the LD's region space written from the view's window through
    // RegionManager::WriteData: metadata mode under a second, metadata-marked handle on iot's
    // transaction with the view as its current range (journalled, the disk untouched until the
    // spill); user-data mode under iot itself. WriteData's status.
    StatusCode WriteBackRangeInternal(uint32_t ld, uint64_t lba, uint32_t count, CacheTrackerObject& cto,
                                      IOTracker& iot, bool userData);
    // The user-data counterpart of WriteRange: on failure the view's cached data is dropped, so
    // nothing unwritten stays cached; on success its ranges are valid. The write's status.
    StatusCode WriteRangeUserData(CacheTrackerObject& cto, IOTracker& iot);
    uint32_t GetElementSize() override { return kSectorSize; }
    uint32_t GetBlockSize() override { return kBlockSize; }
    char const* CacheName() override { return "RMDT"; }
    uint32_t CacheLockLevel() override { return 26; }
    // The region manager's map lock: every read takes it, and a transaction that allocated or freed
    // regions holds it until it commits while it locks cached ranges (the zone table's).
    ExtendingLockObject* LockBeforeRanges() override;

    // The console command "rmdump <LD> <RegionNumber> <Sector> [<numSectors>=1] [fromdisk]": the
    // sectors of the region as cached (with fromdisk, as read afresh). The sectors must lie in the
    // region and number at most kMaxDumpSectors. 0 once it ran or when the region has no LBA,
    // else -1.
    int DumpRmSectCommandHandler(int argc, char** argv, std::ostream& out);

  private:
    // The region and byte offset of element `element`: false while the pack has no region size.
    static bool regionOf(uint64_t element, uint32_t& region, uint32_t& offset);
};
