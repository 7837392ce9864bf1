// The allocation-block update bitmaps: one per (LUN, partition) holding a volume, a flag for every
// block of the volume's allocation map that the host has rewritten since the scavenger last read it.
// `Abub` is the family's base; `Cabub` is the bitmap of an NTFS, HFS+ or FAT32 volume, which also
// keeps the LBA ranges the volume's allocation map occupies, in map order.
// This is their least form: a Cabub holds only the map's ranges it was made with, fixed for its
// life; no flags are kept yet. The host write snooping subsystem completes them. No lock yet.
#pragma once

#include "util/LbaRangesList.h"

class Abub {
  public:
    virtual ~Abub() = default;
    Abub(Abub const&) = delete;
    Abub& operator=(Abub const&) = delete;

  protected:
    Abub() = default;
};

class Cabub : public Abub {
  public:
    // The bitmap of a map occupying `block2BitMapping`, in map order.
    explicit Cabub(LbaRangesList const& block2BitMapping) : mBlock2BitMapping(block2BitMapping) {}

    // A copy of the ranges the map occupies, in map order.
    LbaRangesList GetBlock2BitMapping() const { return mBlock2BitMapping; }

  private:
    LbaRangesList mBlock2BitMapping;
};
