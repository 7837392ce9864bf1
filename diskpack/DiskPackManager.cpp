#include "diskpack/DiskPackManager.h"

#include <ostream>

DiskPackManager* DiskPackManager::GetInstance() {
    static DiskPackManager instance;
    return &instance;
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
