// The parser of ext2/ext3 block bitmaps: one bit per file-system block, least significant bit
// first, one bitmap block per group found through the volume's Ext2BitmapLocator, of which it holds
// a copy. A bitmap block describes its own group's blocks only: the bits past blocks per group
// are padding and stand for no block. No lock: one user at a time (see AllocBlockParser.h).
#pragma once

#include "hostfs/BitmapBlockParser.h"
#include "hostfs/Ext2BitmapLocator.h"

class Ext2BitmapBlockParser : public BitmapBlockParser {
  public:
    // The first cluster LBA (the partition's first LBA), host blocks per file-system block and a
    // copy of the volume's locator.
    void SetParamsForLbaCalculation(unsigned long long firstClusterLba, unsigned long blocksPerCluster,
                                    Ext2BitmapLocator const& locator);
    // The LBA of the block that unit `au` from the start of the bitmap block at `lba` stands for
    // (units past the block run on into the following bitmap sectors); NoLba for a block that is
    // no bitmap block and for padding bits.
    unsigned long long GetLBAFromBlockAndAun(unsigned long long lba, unsigned au) override;
    unsigned GetValueOfBitInByte(unsigned position, unsigned char byte) override {
        return (byte >> position) & 1;
    }

  private:
    Ext2BitmapLocator mLocator;
};
