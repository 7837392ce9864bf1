/*
 * Passes on the host request manager's count of admitted reads and writes.
 */
#include "zone/HostActivity.h"

#include "host/HRManager.h"

uint32_t HostIoCount() {
    return HRManager::GetInstance()->hostIoCount();
}
