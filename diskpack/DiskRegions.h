// What the disk pack asks of the region layer above it when a disk joins, leaves or is checked at a
// cold start: the disk's regions created, loaded and removed, its region metadata checked, what the
// region metadata cache holds under its logical disk number dropped, and the region geometry a new
// member gets (so that the hot plug's test area keeps clear of the metadata copies). Each call is the
// region manager's of the same name. The region layer provides the one instance (GetInstance is
// defined in region/).
#pragma once

#include <cstdint>

#include "util/StatusCode.h"

class DiskRegions {
  public:
    // The pack's code places region metadata copies by these, and the region layer checks they
    // match its own.
    static constexpr uint32_t kSectorBytes = 512;
    // Sectors between the places a disk's region metadata copy may be relocated to.
    static constexpr uint32_t kRelocationStep = 1024;

    static DiskRegions* GetInstance();

    DiskRegions(DiskRegions const&) = delete;
    DiskRegions& operator=(DiskRegions const&) = delete;

    virtual StatusCode CreateDisk(unsigned short ld, unsigned long& mdLBA0, unsigned long& mdLBA1,
                                  bool& fastResync) = 0;
    virtual StatusCode LoadDisk(unsigned short ld) = 0;
    virtual StatusCode RemoveDisk(unsigned short ld) = 0;
    virtual StatusCode CheckRMMetaData(unsigned short ld, unsigned long& padding) = 0;
    // Nothing while the region metadata cache is not built.
    virtual void ClearCachedDisk(unsigned short ld) = 0;

    // A new member's region size in bytes (0 until one is chosen) and padding in sectors, and the
    // size to use when none is chosen.
    virtual uint32_t NewDiskRegionSize() const = 0;
    virtual uint32_t NewDiskPadding() const = 0;
    virtual uint32_t DefaultRegionBytes() const = 0;
    // The sectors one metadata copy takes (its header and bitmap) on a disk of `capacity` sectors cut
    // into regions of `size` sectors plus `padding`.
    virtual uint64_t MetadataSectors(uint32_t capacity, uint32_t size, uint32_t padding) const = 0;

  protected:
    DiskRegions() = default;
    ~DiskRegions() = default;
};
