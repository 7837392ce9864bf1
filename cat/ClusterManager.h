// The cluster manager: allocation of the pack's clusters. This is its least form, for the debug
// console and the disk utilisation daemon: no pack is loaded, so its dump and its checks answer as
// for an unloaded pack, and its counters hold what was stored in them (0 at first). The
// cluster-allocation subsystem completes it. One instance (GetInstance); the counters are single
// words that any task reads without a lock.
#pragma once

#include <atomic>
#include <cstdint>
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

    // The number of zones it owns.
    uint32_t GetZonesInUse() const { return mZonesInUse; }

    std::atomic<uint64_t> mClustersAllocated{0};      // "Clusters Allocated": to host data
    std::atomic<uint64_t> mClustersUnallocated{0};    // "Clusters Unallocated": free in its zones
    std::atomic<uint32_t> mUsableClustersPerZone{0};  // "Usable Clusters per Zone"
    std::atomic<uint32_t> mZonesInUse{0};

  private:
    ClusterManager() = default;
};

// Dump(out, false).
std::ostream& operator<<(std::ostream& out, ClusterManager const& manager);
