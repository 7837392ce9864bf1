// The cluster check ("clustercheck"): walks a volume's allocation map and reports every cluster
// whose allocation in the file system disagrees with the CAT's. Runs on the console task while
// holding the allocation-block update bitmaps' container lock shared, which keeps the scavenger's
// map pass (and the shared parser) away; it reads through the host-data path.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "util/StatusCode.h"

class AllocBlockParser;
class Ext2BitmapLocator;
class Ext2SuperBlock;

// Whether a block that the file system marks allocated may legitimately have no CAT entry: never,
// for most file systems.
class SparseInitFinder {
  public:
    SparseInitFinder() = default;
    virtual ~SparseInitFinder() = default;
    SparseInitFinder(SparseInitFinder const&) = delete;
    SparseInitFinder& operator=(SparseInitFinder const&) = delete;

    virtual bool IsSparseInitExpected(uint64_t const& /*lba*/) const { return false; }
};

// ext2 leaves unwritten the part of a superblock-backup group's backup area behind the descriptor
// copy. Reports each such group once to standard output (the last group reported is kept across
// runs).
class Ext2SparseInitFinder : public SparseInitFinder {
  public:
    Ext2SparseInitFinder(Ext2SuperBlock const& superBlock, Ext2BitmapLocator const& locator)
        : mSuperBlock(superBlock), mLocator(locator) {}

    // False too for an LBA that is not on a file-system block of the partition (host geometry
    // decides it).
    bool IsSparseInitExpected(uint64_t const& lba) const override;

  private:
    Ext2SuperBlock const& mSuperBlock;
    Ext2BitmapLocator const& mLocator;
};

// One map block of the check: progress, the block read and parsed, each disagreeing cluster
// reported. Success, or the failed read's status (which ends the check).
StatusCode ProcessBlock(unsigned long lun, unsigned long blocksDone, unsigned long totalBlocks,
                        uint64_t blockLba, AllocBlockParser& parser, SparseInitFinder const& finder,
                        uint64_t partitionEnd, std::ostream& out);
