// The NVRAM regions and their partitions by 32-bit id. This is its least form, for the host
// write path: the constant partition table and GetBuffer, which maps a partition's region on
// first need; the region headers, their checks at start-up and the wipe come with the journal.
// One instance (GetInstance); GetBuffer may be called from any task.
#pragma once

#include <cstdint>

#include "util/StatusCode.h"

// One entry of the partition table: an id of 0 ends a region's list.
struct NvramPartition {
    uint32_t id;
    uint32_t size;  // bytes
};

constexpr int kNvramRegions = 4;
constexpr int kNvramPartitionsPerRegion = 4;
// The partition table `npi`: per region, its partitions in the order they are laid out from
// offset 0x40, each starting where the one before ends (sizes rounded up to a multiple of 4).
extern const NvramPartition npi[kNvramRegions][kNvramPartitionsPerRegion];

class nvram {
  public:
    static nvram* GetInstance();

    nvram(nvram const&) = delete;
    nvram& operator=(nvram const&) = delete;

    // Maps and checks the regions at start-up (cleared with clearDisk): the checks come with the
    // journal; this form answers Success.
    StatusCode Initialize(bool clearDisk);

    // The address of partition `id` (its region's start + the partition's offset), mapping the
    // region when it is not mapped yet; null when no region lists the id or its region cannot be
    // mapped whole enough to hold it.
    void* GetBuffer(unsigned long id);

  private:
    nvram() = default;
};
