// The data scrubber's place among the managers: started, loaded and unloaded with the others and
// shown by "state" and "perf", it starts no scrubbing of its own (zones are scrubbed on demand by
// the zone manager's "scrubZone"), so its state is empty and its per-zone timing takes no sample.
// One instance (GetInstance). PerfInfo and Dump run on the console task, the rest on system
// control; the statistic is cleared without a lock, as no other task touches it.
#pragma once

#include <iosfwd>

#include "util/ManagerBase.h"
#include "util/PerfAccumulator.h"

class DataScrubber : public ManagerBase {
  public:
    static DataScrubber* GetInstance();

    DataScrubber(DataScrubber const&) = delete;
    DataScrubber& operator=(DataScrubber const&) = delete;

    StatusCode Initialize() override;
    // Nothing to start, load or unload: Success.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;

    // The per-zone scrub timing (its graph unless summary), or with reset its clearing, silently.
    void PerfInfo(std::ostream& out, bool summary, bool reset);
    // The manager's state: nothing.
    void Dump(std::ostream& out, bool verbose) const;

  private:
    DataScrubber() = default;

    PerfAccumulator mScrubTimings;
};

// Dump(out, true).
std::ostream& operator<<(std::ostream& out, DataScrubber const& manager);
