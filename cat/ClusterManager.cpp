#include "cat/ClusterManager.h"

#include <ostream>

// Never destroyed: tasks may use it until the process ends.
ClusterManager* ClusterManager::GetInstance() {
    static ClusterManager* const instance = new ClusterManager;
    return instance;
}

StatusCode ClusterManager::Initialize() {
    return StatusCode::Success;
}

StatusCode ClusterManager::LoadDiskPack() {
    return StatusCode::FunctionNotImplemented;
}

StatusCode ClusterManager::UnloadDiskPack() {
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
