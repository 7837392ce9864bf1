// The regions' recovery blocks: each region's padding sector, read and written one sector through
// the disk-sector cache in the caller's transaction, and the raw scan of whole disks for blocks. It
// keeps no state of its own: it is made by the region manager with the few things it reads there
// (the loaded disks' entries, the map lock it holds shared for each transfer, the write mode, the
// pack's recovery space and generation) and the disk pack's transfers it reaches the disks through.
// Any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <utility>

#include "region/RecoveryBlock.h"
#include "region/RegionManager.h"
#include "util/StatusCode.h"

class DiskPackRegionAccess;
class ExtendingLockObject;
class IOTracker;

class RegionRecoveryBlocks {
  public:
    using LogicalDiskMap = RegionManager::LogicalDiskMap;

    // The region manager's loaded-disk look-up: the valid entry of the LD, null when none.
    using DiskLookup = std::function<LogicalDiskMap*(unsigned short ld)>;

    // All but the disk pack are the region manager's, living as long as it.
    RegionRecoveryBlocks(DiskLookup disks, ExtendingLockObject& mapLock,
                         std::atomic<bool> const& readWriteMode, bool const& hasRecoverySpace,
                         uint64_t const& recoveryGeneration, DiskPackRegionAccess& diskPack)
        : mDisks(std::move(disks)),
          mMapLock(mapLock),
          mReadWriteMode(readWriteMode),
          mHasRecoverySpace(hasRecoverySpace),
          mRecoveryGeneration(recoveryGeneration),
          mDiskPack(diskPack) {}

    RegionRecoveryBlocks(RegionRecoveryBlocks const&) = delete;
    RegionRecoveryBlocks& operator=(RegionRecoveryBlocks const&) = delete;

    // The block of region r lies in its padding sector, LBA size + (size + padding) x r, read and
    // written one sector through the disk-sector cache in the caller's transaction (the map lock
    // held shared for it); the region is not checked against the disk. Refusals, in this order:
    // ReadOnlyMode outside write mode (all but ReadRecoveryBlock), DiskNotPresent, InternalError
    // when the pack or the disk has no padding; then the sector transfer's status.
    //
    // Builds the block (type, pack identity, LD, the pack's region size in bytes; the zone part with
    // the current recovery generation, the chain part, each when given) and writes it blind.
    StatusCode WriteRecoveryBlock(unsigned short ld, uint32_t region, RecoveryBlock::_RegionType type,
                                  RecoveryBlock::_ZISRecovery const* zone,
                                  RecoveryBlock::_RISRecovery const* chain, IOTracker& iot);
    // Zeroes the block's CRC, leaving the rest as it was.
    StatusCode InvalidateRecoveryBlock(unsigned short ld, uint32_t region, IOTracker& iot);
    // The block as the sector holds it, unchecked.
    StatusCode ReadRecoveryBlock(unsigned short ld, uint32_t region, RecoveryBlock& block, IOTracker& iot);
    // The owner record of the zone part, unchecked; and its replacement, the CRC made good.
    StatusCode GetZoneOwnership(unsigned short ld, uint32_t region,
                                RecoveryBlock::_ZISRecovery::_ZoneOwnership& owner, IOTracker& iot);
    StatusCode SetZoneOwnership(unsigned short ld, uint32_t region,
                                RecoveryBlock::_ZISRecovery::_ZoneOwnership const& owner, IOTracker& iot);
    // Scans the raw disks of the present LDs for blocks and prints each on out: with a region size
    // in bytes the sectors size / 512, then every size / 512 + 1 sectors on to the disk's end; with
    // one of 512 or less (0: every sector) only the first twentieth of each disk. The last disk
    // operation's status; LastStatusCode when no disk is present.
    StatusCode FindRecoveryBlocks(uint32_t regionBytes, std::ostream& out);

  private:
    // The padding sector's LBA (or the refusal, traced); that and the sector read into `sector`.
    StatusCode recoveryBlockLBA(char const* operation, unsigned short ld, uint32_t region,
                                unsigned long& lba);
    StatusCode readRecoveryBlock(char const* operation, unsigned short ld, uint32_t region,
                                 unsigned long& lba, void* sector, IOTracker& iot);

    DiskLookup const mDisks;
    ExtendingLockObject& mMapLock;
    std::atomic<bool> const& mReadWriteMode;
    bool const& mHasRecoverySpace;
    uint64_t const& mRecoveryGeneration;
    DiskPackRegionAccess& mDiskPack;
};
