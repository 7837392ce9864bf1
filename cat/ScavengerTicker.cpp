#include "cat/ScavengerTicker.h"

#include "platform/Clock.h"

// Never destroyed: the system manager's event task tells it of link changes until the process ends.
ScavengerTicker* ScavengerTicker::GetInstance() {
    static ScavengerTicker* const instance = new ScavengerTicker;
    return instance;
}

uint32_t ScavengerTicker::GetTickCount() const {
    int const rate = sysClkRateGet();
    return uint32_t(tick64Get() / uint64_t(rate > 0 ? rate : 1));
}

StatusCode ScavengerTicker::LoadDiskPack() {
    return StatusCode::Success;
}

StatusCode ScavengerTicker::UnloadDiskPack() {
    return StatusCode::Success;
}
