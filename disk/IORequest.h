// One element of a parallel disk transfer (DiskManager::ParallelDiskIO), built by the region layer;
// the disk pack fills in the slot, or DiskNotPresent as the status when the logical disk has no drive.
#pragma once

#include <cstdint>

#include "util/DataWindow.h"
#include "util/StatusCode.h"

struct _IORequest {
    uint16_t ld;
    uint16_t slot;
    uint32_t region;
    uint32_t byteOffset;
    uint32_t lba;
    DataWindow window;
    StatusCode status;
};
