// The update bitmap of an ext2/ext3 volume: one flag per 512-byte sector of the block-group
// bitmaps, which lie one per group and are found through a copy of the volume parser's
// Ext2BitmapLocator (flag n is bitmap sector n, in group order).
//
// Concurrency as for every Abub (AllocBlockUpdatesBitmap.h): Update runs under the bitmap's lock (the
// container's first map under FreshLock); LockAndUpdate takes it itself. The locator and the sector
// count, like a Cabub's ranges, change only under the container's exclusive hold as well and are
// read under the container's lock in any mode ("clustercheck"), so they are not annotated.
#pragma once

#include <cstdint>
#include <string>

#include "hostfs/Ext2BitmapLocator.h"
#include "snoop/AllocBlockUpdatesBitmap.h"

class Ebub : public Abub {
  public:
    // A default locator, no sectors.
    Ebub(unsigned long lun, unsigned int partition) : Abub(lun, partition) {}

    // The volume now has numBitmapSectors bitmap sectors: the locator copied from the filesystem
    // manager (which must hold the ext2 volume), the flags brought to the number (new ones clear,
    // cut ones lost) and, when the bitmap has a store area, the room they need given to it.
    void Update(unsigned long numBitmapSectors, IOTracker& iot) REQUIRES(Lock());
    // The same under the bitmap's lock, extended to the transaction. A superblock change of a volume
    // that already has a bitmap.
    void LockAndUpdate(unsigned long numBitmapSectors, IOTracker& iot);

    unsigned long Bit2Block(unsigned int bit) const override { return bit; }
    unsigned int Block2Bit(unsigned long const& offset) const override { return unsigned(offset); }
    unsigned long NumBits2NumBlocks(unsigned int bits) const override { return bits; }
    unsigned long NumBlocks2NumBits(unsigned long const& blocks) const override { return blocks; }
    unsigned long long GetLbaFromOffsetInRange(unsigned long const& offset) const override {
        return mLocator.GetLba(offset);
    }
    // Only an LBA of a bitmap sector has an offset; any other answers 0xFFFFFFFF.
    unsigned int GetOffsetInRangeFromLba(unsigned long long const& lba) const override {
        return mLocator.IsBitmapLba(lba) ? unsigned(mLocator.GetBlockOffset(lba)) : 0xFFFFFFFFu;
    }
    unsigned long GetNumBlocksInRange() const override { return mNumBitmapSectors; }
    std::string GetSubTypeStr() const override { return "Ebub"; }

  private:
    Ext2BitmapLocator mLocator;
    uint64_t mNumBitmapSectors = 0;
};
