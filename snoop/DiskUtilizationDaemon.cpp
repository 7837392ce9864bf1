#include "snoop/DiskUtilizationDaemon.h"

#include <iostream>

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

void DiskUtilizationDaemon::StopManagingCapacityLEDs() {
    if (mManageCapacityLEDs.exchange(false)) {
        std::cout << "Capacity meter LEDs now under the control of the GUI" << std::endl;
    }
}

void DiskUtilizationDaemon::SetUsedCapacityHost(uint64_t usedBytes) {
    mManageCapacityLEDs = true;
    mUsedCapacityHost = usedBytes;
    mbShowCapacityHostView = true;
}

StatusCode DiskUtilizationDaemon::GetArrayCapacityInfo(uint64_t&, uint64_t&, uint64_t&) {
    return StatusCode::InternalError;
}
