/*
 * Answers the drives' power state and sets the flag for active, idle and waking drives.
 */
#include "services/DiskPowerState.h"

#include "disk/DiskPowerManager.h"

uint32_t DiskPowerState(bool& up) {
    uint32_t const power = DiskPowerManager::GetInstance()->state();
    up = power == DiskPowerManager::ACTIVE || power == DiskPowerManager::IDLE ||
         power == DiskPowerManager::WAKING;
    return power;
}
