#include "cat/ClusterManager.h"

#include <ostream>

#include "services/ConsistencyCheck.h"

// Never destroyed: tasks may use it until the process ends.
ClusterManager* ClusterManager::GetInstance() {
    static ClusterManager* const instance = new ClusterManager;
    return instance;
}

namespace {
// The cluster manager's row of the debug console's consistency checks.
ConsistencyCheck const clusterCheck(kCheckClusterManager, "cm", "ClusterManager:", 15,
                                    ConsistencyCheck::Of<ClusterManager>::internal,
                                    ConsistencyCheck::Of<ClusterManager>::external);
}  // namespace

StatusCode ClusterManager::Initialize() {
    return StatusCode::Success;
}

StatusCode ClusterManager::LoadDiskPack() {
    return StatusCode::Success;
}

StatusCode ClusterManager::UnloadDiskPack() {
    return StatusCode::Success;
}

StatusCode ClusterManager::ReleaseAllClusters() {
    return StatusCode::Success;
}

StatusCode ClusterManager::internalConsistencyCheck(std::ostream&) {
    return StatusCode::Success;
}

StatusCode ClusterManager::externalConsistencyCheck(std::ostream&) {
    return StatusCode::Success;
}

void ClusterManager::Dump(std::ostream&, bool) const {}

std::ostream& operator<<(std::ostream& out, ClusterManager const& manager) {
    manager.Dump(out, false);
    return out;
}
