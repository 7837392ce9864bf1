#include "services/BootIdentity.h"

#include "host/HRManager.h"
#include "system/HAManager.h"

StatusCode BootPlatformName(char const** name) {
    return HAManager::GetInstance()->GetPlatformName(name);
}

StatusCode BootSerialNumber(char* buffer, int size) {
    return HRManager::GetInstance()->getSerialNumber(buffer, size);
}

StatusCode BootBatteryState(bool& on) {
    return HRManager::GetInstance()->getBattBootState(on);
}
