#include "diskpack/DiskPackManager.h"

#include <ostream>

// Never destroyed: tasks may use it until the process ends.
DiskPackManager* DiskPackManager::GetInstance() {
    static DiskPackManager* const instance = new DiskPackManager;
    return instance;
}

StatusCode DiskPackManager::Initialize() {
    return StatusCode::Success;
}

StatusCode DiskPackManager::LoadDiskPack() {
    return StatusCode::FunctionNotImplemented;
}

StatusCode DiskPackManager::UnloadDiskPack() {
    return StatusCode::Success;
}

StatusCode DiskPackManager::internalConsistencyCheck(std::ostream&) {
    return StatusCode::Success;
}

StatusCode DiskPackManager::externalConsistencyCheck(std::ostream&) {
    return StatusCode::Success;
}

void DiskPackManager::Dump(std::ostream&, bool) const {}

std::ostream& operator<<(std::ostream& out, DiskPackManager const& manager) {
    manager.Dump(out, true);
    return out;
}
