// The cluster manager: allocation of the pack's clusters. This is its least form, for the debug
// console: no pack is loaded, so its dump and its checks answer as for an unloaded pack. The
// cluster-allocation subsystem completes it. One instance (GetInstance).
#pragma once

#include <iosfwd>

#include "util/ManagerBase.h"

class ClusterManager : public ManagerBase {
  public:
    static ClusterManager* GetInstance();

    ClusterManager(ClusterManager const&) = delete;
    ClusterManager& operator=(ClusterManager const&) = delete;

    StatusCode Initialize() override;
    // Nothing to load in this form: Success.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;
    // Gives every owned zone back and clears the cluster bitmaps: nothing owned in this form.
    // Success.
    StatusCode ReleaseAllClusters();

    // Nothing to find without a pack: Success.
    StatusCode internalConsistencyCheck(std::ostream& out) override;
    StatusCode externalConsistencyCheck(std::ostream& out) override;

    // The manager's state; nothing while no pack is loaded.
    void Dump(std::ostream& out, bool verbose) const;

  private:
    ClusterManager() = default;
};

// Dump(out, false).
std::ostream& operator<<(std::ostream& out, ClusterManager const& manager);
