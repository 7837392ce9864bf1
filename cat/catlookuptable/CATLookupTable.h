// The cluster access table of the LUNs: the map of every 4 KiB of host blocks to a cluster, kept in
// metadata zones. This is its least form: the chunk size of the loaded CAT, which the range caches
// read to keep extended gap ranges on chunk boundaries (0 while no CAT is loaded: the caches then
// extend nothing), and the pre-creation of the LUNs' CAT zones, which has nothing to create while
// the CAT keeps no zones. The CAT subsystem completes it. The CAT manager holds the one table.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/StatusCode.h"

class CATLookupTable {
  public:
    // Sectors per CAT chunk; set when the CAT is loaded for a pack, read by any task.
    static inline std::atomic<uint32_t> numberOfSectorsPerChunk{0};

    CATLookupTable() = default;
    CATLookupTable(CATLookupTable const&) = delete;
    CATLookupTable& operator=(CATLookupTable const&) = delete;

    // Creates every missing CAT zone of LUNs 0 to maxLun (below 16): none are kept in this form,
    // so nothing is missing. Success.
    StatusCode EnsureLUNsInit(unsigned long maxLun);
};
