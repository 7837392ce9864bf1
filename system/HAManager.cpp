#include "system/HAManager.h"

#include <cstdint>
#include <ostream>

#include "platform/Syscalls.h"
#include "util/Trace.h"

namespace {

// The platform names a firmware image may carry, by the platform index of the kernel side.
constexpr uint32_t MAX_FIRMWARE_COUNT = 2;
char const* const FirmwareTargets[MAX_FIRMWARE_COUNT] = {"Sorvale", "Fennick"};

}  // namespace

// Never destroyed: tasks may use it until the process ends.
HAManager* HAManager::GetInstance() {
    static HAManager* const instance = new HAManager;
    return instance;
}

StatusCode HAManager::Initialize() {
    return StatusCode::Success;
}

StatusCode HAManager::LoadDiskPack() {
    return StatusCode::Success;
}

StatusCode HAManager::UnloadDiskPack() {
    return StatusCode::Success;
}

StatusCode HAManager::GetPlatformName(char const** name) const {
    uint32_t index = 0;
    if (os::syscall(sysno::kPlatformIndex, &index) != 0) {
        coutTrace << "HAM: Get platform syscall failed." << std::endl;
        return StatusCode::InternalError;
    }
    if (index >= MAX_FIRMWARE_COUNT) {
        coutTrace << "HAM: Invalid platform " << index << ". Larger than MAX_FIRMWARE_COUNT "
                  << MAX_FIRMWARE_COUNT << std::endl;
        return StatusCode::BadCommand;
    }
    *name = FirmwareTargets[index];
    return StatusCode::Success;
}
