#include "snoop/DiskUtilizationDaemon.h"

// Never destroyed: tasks may use it until the process ends.
DiskUtilizationDaemon* DiskUtilizationDaemon::GetInstance() {
    static DiskUtilizationDaemon* const instance = new DiskUtilizationDaemon;
    return instance;
}

StatusCode DiskUtilizationDaemon::Initialize() {
    return StatusCode::Success;
}

void DiskUtilizationDaemon::DUDUpdate(bool) {}

void DiskUtilizationDaemon::WakeDUD() {}

void DiskUtilizationDaemon::PostEventCapacity() {}

StatusCode DiskUtilizationDaemon::LoadDiskPack() {
    return StatusCode::Success;
}

StatusCode DiskUtilizationDaemon::UnloadDiskPack() {
    return StatusCode::Success;
}

StatusCode DiskUtilizationDaemon::GetArrayCapacityInfo(uint64_t&, uint64_t&, uint64_t&) {
    return StatusCode::InternalError;
}
