// The update bitmaps of volumes whose allocation map is a list of LUN LBA ranges that can move, grow
// and shrink: `Cabub` keeps the ranges in map order (a block's offset in range is its position with
// the ranges laid end to end) and follows their changes; `Bbub` is the one-flag-per-block kind of
// the NTFS $Bitmap runs and the HFS+ allocation file's extents. The FAT kind is in Fcub.h. The
// volume parsers read the ranges (GetBlock2BitMapping) to locate map blocks for the scavenger.
//
// Concurrency as for every Abub (AllocBlockUpdatesBitmap.h): UpdateBlock2BitMapping runs under the
// bitmap's lock (the container's first map under FreshLock), LockAndUpdateBlock2BitMapping takes it
// itself. The ranges change only under the container's exclusive hold as well, and are read under
// the container's lock in any mode (the volume parsers, "clustercheck", which take no bitmap lock):
// the analysis cannot name that lock here, so they are not annotated.
#pragma once

#include <iosfwd>
#include <string>

#include "snoop/AllocBlockUpdatesBitmap.h"
#include "util/LbaRangesList.h"

class Cabub : public Abub {
  public:
    // What a map update did to the map's size.
    enum UpdateType : unsigned {
        UpdateType_CodeUnused = 0,
        UpdateType_NoSizeChange = 1,
        UpdateType_Grown = 2,
        UpdateType_Shrunk = 3,
        UpdateType_EOR = 4,
    };

    // Compares the new ranges with the map's, range by range in list order: starts taken over
    // (moved), sizes taken over (grown or shrunk), extra ranges appended (grown) or dropped
    // (shrunk). A grown map gets its flags (clear) and, when the bitmap has a store area, the room
    // they need; a shrunk one loses the cut flags; a moved one then has every flag set and written.
    // Grown (even if also shrunk), else shrunk, else no size change.
    UpdateType UpdateBlock2BitMapping(LbaRangesList const& newRanges, IOTracker& iot) REQUIRES(Lock());
    // The same under the bitmap's lock, extended to the transaction. A map update of a volume that
    // already has a bitmap.
    void LockAndUpdateBlock2BitMapping(LbaRangesList const& newRanges, IOTracker& iot);
    // A copy of the ranges, in map order.
    LbaRangesList GetBlock2BitMapping() const { return mBlock2BitMap; }
    LbaRangesList const* MapRanges() const override { return &mBlock2BitMap; }

    unsigned long long GetLbaFromOffsetInRange(unsigned long const& offset) const override;
    unsigned int GetOffsetInRangeFromLba(unsigned long long const& lba) const override;
    unsigned long GetNumBlocksInRange() const override;
    // Abub's dump, then "block to bit map:" and the ranges.
    void Dump(std::ostream& out) const override REQUIRES_SHARED(Lock());

  protected:
    // An empty map.
    Cabub(unsigned long lun, unsigned int partition) : Abub(lun, partition) {}

    LbaRangesList const& Ranges() const { return mBlock2BitMap; }

  private:
    LbaRangesList mBlock2BitMap;
};

// One flag per 512-byte map block.
class Bbub : public Cabub {
  public:
    Bbub(unsigned long lun, unsigned int partition) : Cabub(lun, partition) {}

    unsigned long Bit2Block(unsigned int bit) const override { return bit; }
    unsigned int Block2Bit(unsigned long const& offset) const override { return unsigned(offset); }
    unsigned long NumBits2NumBlocks(unsigned int bits) const override { return bits; }
    unsigned long NumBlocks2NumBits(unsigned long const& blocks) const override { return blocks; }
    std::string GetSubTypeStr() const override { return "Bbub"; }
};
