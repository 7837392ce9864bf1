// The cluster access table of the LUNs: the map of every 4 KiB of host blocks to a cluster, kept in
// metadata zones. This is its least form: the chunk size of the loaded CAT, which the range caches
// read to keep extended gap ranges on chunk boundaries (0 while no CAT is loaded: the caches then
// extend nothing; loading a pack's CAT sets it), and which LUNs have CAT zones, which the host
// write snooping asks before it shows a LUN. The zones themselves are not kept yet. The CAT
// subsystem completes it. The CAT manager holds the one table; any task may ask it.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/StatusCode.h"

class CATLookupTable {
  public:
    // The LUNs a CAT keeps tables for (its zone-0 header's maxLuns).
    static constexpr unsigned long maxLuns = 16;

    // Sectors per CAT chunk; set when the CAT is loaded for a pack, read by any task.
    static inline std::atomic<uint32_t> numberOfSectorsPerChunk{0};

    CATLookupTable() = default;
    CATLookupTable(CATLookupTable const&) = delete;
    CATLookupTable& operator=(CATLookupTable const&) = delete;

    // Whether any CAT zone of the LUN has been created; false for a LUN not below maxLuns.
    bool HasLunBeenUsed(unsigned long lun) const {
        return lun < maxLuns && (mUsedLuns.load(std::memory_order_acquire) >> lun & 1) != 0;
    }
    // Creates the missing CAT zones of LUNs 0 to highestLun (this form only marks them created):
    // Success; NoMoreLuns, creating nothing, for a LUN not below maxLuns.
    StatusCode EnsureLUNsInit(unsigned long highestLun) {
        if (highestLun >= maxLuns) {
            return StatusCode::NoMoreLuns;
        }
        mUsedLuns.fetch_or(uint32_t((uint64_t{2} << highestLun) - 1), std::memory_order_acq_rel);
        return StatusCode::Success;
    }

  private:
    std::atomic<uint32_t> mUsedLuns{0};  // bit n: LUN n has CAT zones
};
