#include "disk/DiskPowerManager.h"

#include "disk/SataDriverCalls.h"
#include "system/SystemManager.h"
#include "util/Traces.h"

namespace {
constexpr uint32_t kRunStateOverTemperature = 2;
constexpr uint32_t kTransferTimeoutSeconds = 20;
}  // namespace

DiskPowerManager* DiskPowerManager::GetInstance() {
    static DiskPowerManager manager;
    return &manager;
}

uint32_t DiskPowerManager::WakeupSystem(int) {
    if (SystemManager::GetInstance()->mPowerState == kRunStateOverTemperature) {
        return 0;
    }
    return kTransferTimeoutSeconds;
}

void DiskPowerManager::SlotPowerCycleAsync(unsigned long slot) {
    tracef(powerTraceErrorFlow, "%s:%u SlotPowerCycleAsync %d \n", __FILE__, __LINE__, int(slot));
    SlotPowerSwitch(int(slot), 0);
}
