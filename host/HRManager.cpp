#include "host/HRManager.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/Syscalls.h"

namespace {
constexpr size_t kSerialBytes = 256;  // what the kernel side fills
}  // namespace

// Never destroyed: tasks may use it until the process ends.
HRManager* HRManager::GetInstance() {
    static HRManager* const instance = new HRManager;
    return instance;
}

StatusCode HRManager::Initialize() {
    return StatusCode::Success;
}

StatusCode HRManager::getSerialNumber(char* buffer, int size) const {
    char serial[kSerialBytes] = {};
    if (size < 1 || os::syscall(sysno::kSerialNumber, serial) != 0) {
        return StatusCode::InternalError;
    }
    serial[kSerialBytes - 1] = '\0';
    size_t const length = std::min(std::strlen(serial), size_t(size) - 1);
    std::memcpy(buffer, serial, length);
    buffer[length] = '\0';
    return StatusCode::Success;
}

StatusCode HRManager::getBattBootState(bool& on) const {
    uint32_t state = 0;
    if (os::syscall(sysno::kBatteryAtBoot, &state) != 0) {
        return StatusCode::InternalError;
    }
    on = state != 0;
    return StatusCode::Success;
}

void HRManager::stateShow(std::ostream&) {}

void HRManager::statsShow(std::ostream&) {}

void HRManager::statsClear(std::ostream&) {}
