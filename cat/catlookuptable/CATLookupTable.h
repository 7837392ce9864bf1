// The cluster access table of the LUNs: the map of every 4 KiB of host blocks to a cluster, kept in
// metadata zones. This is its least form: the chunk size of the loaded CAT, which the range caches
// read to keep extended gap ranges on chunk boundaries (0 while no CAT is loaded: the caches then
// extend nothing; loading a pack's CAT sets it), and which LUNs have been used. The CAT subsystem
// completes it.
#pragma once

#include <atomic>
#include <cstdint>

#include "cat/CATManager.h"

class CATLookupTable {
  public:
    // Sectors per CAT chunk; set when the CAT is loaded for a pack, read by any task.
    static inline std::atomic<uint32_t> numberOfSectorsPerChunk{0};

    // Whether any CAT zone of the LUN has been created; false for LUN numbers not below the CAT's
    // LUN count. No CAT zones are kept yet, so every LUN of the count counts as used.
    static bool HasLunBeenUsed(unsigned long lun) { return lun < CATManager::MaxLunSupported; }
};
