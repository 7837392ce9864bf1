// The data scrubber: background verification of the pack's data. This is its least form, for the
// debug console's state report: no pack is loaded, so there is nothing to scrub and its dump is
// empty. The layout subsystem completes it. One instance (GetInstance).
#pragma once

#include <iosfwd>

#include "util/ManagerBase.h"

class DataScrubber : public ManagerBase {
  public:
    static DataScrubber* GetInstance();

    DataScrubber(DataScrubber const&) = delete;
    DataScrubber& operator=(DataScrubber const&) = delete;

    StatusCode Initialize() override;
    // Nothing to load in this form: Success.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;

    // The manager's state; nothing while no pack is loaded.
    void Dump(std::ostream& out, bool verbose) const;

  private:
    DataScrubber() = default;
};

// Dump(out, true).
std::ostream& operator<<(std::ostream& out, DataScrubber const& manager);
