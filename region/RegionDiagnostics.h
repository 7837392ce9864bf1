// The region manager's read-only views: the dump of one disk's metadata, the state dump, and the
// consistency checks of both copies of every loaded disk and of the disks against each other. It
// keeps no state of its own: the region manager makes it with what it reads there (the map and its
// lock, the disk count, the allocation counters, the loaded-disk look-ups), the metadata I/O it
// reads the copies through and the look-up of where a slot's disk keeps them. It takes the map lock
// shared as the manager documents, and a disk's lock for a moment before it reads that disk's copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>

#include "region/RegionManager.h"
#include "util/StatusCode.h"
#include "util/ThreadSafety.h"

class ExtendingLockObject;
class RegionMetaDataIO;

class RegionDiagnostics {
  public:
    using LogicalDiskMap = RegionManager::LogicalDiskMap;
    using RMMDHeader = RegionManager::RMMDHeader;
    using Map = LogicalDiskMap[RegionManager::kLogicalDisks];
    // The valid entry of the LD, null when none.
    using DiskLookup = std::function<LogicalDiskMap*(unsigned short ld)>;
    // The valid entry with the lowest number, null when none.
    using FirstDisk = std::function<LogicalDiskMap*()>;
    // The two metadata copies' LBAs the DIS of the slot's disk records, member or not:
    // DiskNotPresent for an empty slot (DiskPackManager::getRawDisInfo).
    using RawCopyLbas =
        std::function<StatusCode(unsigned short slot, unsigned long& lba0, unsigned long& lba1)>;

    // All but the copies' look-up are the region manager's, living as long as it.
    RegionDiagnostics(Map& map, ExtendingLockObject& mapLock, std::atomic<unsigned> const& ldCount,
                      std::atomic<uint32_t> const& regionsAllocated,
                      std::atomic<uint32_t> const& regionsFreed, DiskLookup disks, FirstDisk firstDisk,
                      RegionMetaDataIO& metaDataIO, RawCopyLbas rawCopyLbas)
        : mMap(map),
          mMapLock(mapLock),
          mLdCount(ldCount),
          mRegionsAllocated(regionsAllocated),
          mRegionsFreed(regionsFreed),
          mDisks(std::move(disks)),
          mFirstDisk(std::move(firstDisk)),
          mMetaDataIO(metaDataIO),
          mRawCopyLbas(std::move(rawCopyLbas)) {}

    RegionDiagnostics(RegionDiagnostics const&) = delete;
    RegionDiagnostics& operator=(RegionDiagnostics const&) = delete;

    // RegionManager's forms of the same names.
    StatusCode internalConsistencyCheck(std::ostream& out);
    StatusCode externalConsistencyCheck(std::ostream& out);
    void Dump(std::ostream& out, bool verbose);
    // Not checked inside: it takes the map lock only when asked to.
    StatusCode externalConsistencyCheckOne(unsigned short ld, std::ostream& out,
                                           bool lock) NO_THREAD_SAFETY_ANALYSIS;
    // The fields of one disk's metadata record: DiskNotPresent for none.
    static StatusCode DumpRMMetaData(LogicalDiskMap const* map, bool verbose, std::ostream& out);

  private:
    void dumpRawCopies(std::ostream& out, bool verbose);

    Map& mMap;
    ExtendingLockObject& mMapLock;
    std::atomic<unsigned> const& mLdCount;
    std::atomic<uint32_t> const& mRegionsAllocated;
    std::atomic<uint32_t> const& mRegionsFreed;
    DiskLookup const mDisks;
    FirstDisk const mFirstDisk;
    RegionMetaDataIO& mMetaDataIO;
    RawCopyLbas const mRawCopyLbas;
};
