// The region manager: the regions of the logical disks and their metadata. This is its least form,
// for the debug console: no logical disk is loaded, so its dump and its checks answer as for an
// unloaded pack. The region subsystem completes it. One instance (GetInstance).
#pragma once

#include <iosfwd>

#include "util/ManagerBase.h"

class RegionManager : public ManagerBase {
  public:
    static RegionManager* GetInstance();

    RegionManager(RegionManager const&) = delete;
    RegionManager& operator=(RegionManager const&) = delete;

    StatusCode Initialize() override;
    // FunctionNotImplemented: this form loads no pack.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;

    // Nothing to find without a pack: Success.
    StatusCode internalConsistencyCheck(std::ostream& out) override;
    StatusCode externalConsistencyCheck(std::ostream& out) override;

    // The manager's state; nothing while no pack is loaded.
    void Dump(std::ostream& out, bool verbose) const;

  private:
    RegionManager() = default;
};

// Dump(out, true).
std::ostream& operator<<(std::ostream& out, RegionManager& manager);
