#include "system/HAManager.h"

#include <cstdint>
#include <ostream>

#include "host/HRManager.h"
#include "host/HostRequest.h"
#include "platform/Syscalls.h"
#include "platform/Tasks.h"
#include "util/Assert.h"
#include "util/DataStore.h"
#include "util/Trace.h"

namespace {

constexpr int kDispatcherPriority = 117;
constexpr size_t kDispatcherStack = 65536;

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
    if (mTaskId != 0) {
        return StatusCode::Success;
    }
    mTaskId = taskSpawn("tMgmt", kDispatcherPriority, VX_FP_TASK, kDispatcherStack,
                        reinterpret_cast<FUNCPTR>(HostDispatcher));
    if (mTaskId == TASK_ID(ERROR)) {
        mTaskId = 0;
        return StatusCode::InitFailed;
    }
    return StatusCode::Success;
}

// "tMgmt": one request after another, for ever; each one's CDB store goes once it is served.
int HAManager::HostDispatcher() {
    HRManager* const hrm = HRManager::GetInstance();
    for (;;) {
        ClientRequest& request = *hrm->getMgmtRequest();
        if (!request.isMgmt()) {
            reportUnaryAssertion(__FILE__, __LINE__, "HostDispatcher", "req.isMgmt ()");
        }
        if (!request.isValid()) {
            reportUnaryAssertion(__FILE__, __LINE__, "HostDispatcher", "req.isValid ()");
        }
        request.mStatus = GetInstance()->ProcessMgmtReq(request);
        if (request.mDataStore != nullptr) {
            request.mDataStore->DecRef();
            request.mDataStore = nullptr;
        }
        hrm->putResponse(request);
    }
}

StatusCode HAManager::ProcessMgmtReq(ClientRequest& request) {
    request.mResidual = 0;
    return StatusCode::FunctionNotImplemented;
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
