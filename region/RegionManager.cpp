#include "region/RegionManager.h"

#include <ostream>

#include "services/Diagnostics.h"

// Never destroyed: tasks may use it until the process ends.
RegionManager* RegionManager::GetInstance() {
    static RegionManager* const instance = new RegionManager;
    return instance;
}

StatusCode RegionManager::Initialize() {
    return StatusCode::Success;
}

StatusCode RegionManager::LoadDiskPack() {
    return StatusCode::FunctionNotImplemented;
}

StatusCode RegionManager::UnloadDiskPack() {
    return StatusCode::Success;
}

StatusCode RegionManager::internalConsistencyCheck(std::ostream&) {
    return StatusCode::Success;
}

StatusCode RegionManager::externalConsistencyCheck(std::ostream&) {
    return StatusCode::Success;
}

// While diagnostics run, a dump must not read the disks.
void RegionManager::Dump(std::ostream& out, bool) const {
    if (DiagnosticsManager::GetInstance()->m_inProgress) {
        out << "No LD's loaded, but can't read raw RM data from disk in diag handler"
            << "\n";
    }
}

std::ostream& operator<<(std::ostream& out, RegionManager& manager) {
    manager.Dump(out, true);
    return out;
}
