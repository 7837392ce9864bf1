// The cluster access table of the LUNs: the map of every 4 KiB of host blocks to a cluster, kept in
// metadata zones; embedded in the CAT manager. This is its least form: the chunk size of the loaded
// CAT, which the range caches read to keep extended gap ranges on chunk boundaries (0 while no CAT
// is loaded: the caches then extend nothing; loading a pack's CAT sets it), and whether a LUN has
// been used, which no LUN has while no CAT is loaded. The CAT subsystem completes it.
#pragma once

#include <atomic>
#include <cstdint>

class CATLookupTable {
  public:
    // Sectors per CAT chunk; set when the CAT is loaded for a pack, read by any task.
    static inline std::atomic<uint32_t> numberOfSectorsPerChunk{0};

    // Whether any CAT zone of the LUN has been created: never without a loaded CAT.
    bool HasLunBeenUsed(unsigned long /*lun*/) const { return false; }
};
