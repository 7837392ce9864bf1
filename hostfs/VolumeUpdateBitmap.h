// What the volume parsers read of a volume's update bitmap, which host write snooping above keeps:
// the allocation map's ranges, for the kinds whose map is a list of ranges. Snooping's bitmaps
// derive from it.
#pragma once

#include "util/LbaRangesList.h"

class VolumeUpdateBitmap {
  public:
    virtual ~VolumeUpdateBitmap() = default;

    // The map's ranges in map order, or null for a bitmap whose map is not a list of ranges.
    virtual LbaRangesList const* MapRanges() const { return nullptr; }
};
