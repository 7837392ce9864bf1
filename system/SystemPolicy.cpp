#include "system/SystemPolicy.h"

#include <ostream>

#include "ErrorMan.h"
#include "util/Trace.h"

// Never destroyed: tasks may use it until the process ends.
SystemPolicy* SystemPolicy::GetInstance() {
    static SystemPolicy* const instance = new SystemPolicy;
    return instance;
}

StatusCode SystemPolicy::Initialize() {
    record("Initialize");
    setErrorLimits();
    return StatusCode::Success;
}

// Before the first pack load, which asserts that they are set.
void SystemPolicy::setErrorLimits() {
    ErrorLimit& limit = ErrorPolicy::GetInstance()->limit;
    limit.setBlockLimit(100);
    limit.setShortTimeoutRateLimit(8, 28800);
    limit.setBlockRateLimit(10, 3600);
}

StatusCode SystemPolicy::DiskFail(unsigned short slot) {
    record("DiskFail " + std::to_string(slot));
    std::lock_guard<std::mutex> hold(mLock);
    if (slot < 32) {
        mFailedSlots |= 1u << slot;
    }
    return StatusCode::Success;
}

StatusCode SystemPolicy::RemoveDisk(unsigned short slot) {
    record("RemoveDisk " + std::to_string(slot));
    return StatusCode::Success;
}

void SystemPolicy::SetLEDOverTemp(bool on) {
    record(std::string("SetLEDOverTemp ") + (on ? "1" : "0"));
}

bool SystemPolicy::IsDiskFailed(unsigned short slot) const {
    std::lock_guard<std::mutex> hold(mLock);
    return slot < 32 && (mFailedSlots & (1u << slot)) != 0;
}

void SystemPolicy::record(std::string call) {
    coutTrace << "SystemPolicy::" << call << std::endl;
    std::lock_guard<std::mutex> hold(mLock);
    mCalls.push_back(std::move(call));
}

std::vector<std::string> SystemPolicy::Calls() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mCalls;
}

void SystemPolicy::ClearCalls() {
    std::lock_guard<std::mutex> hold(mLock);
    mCalls.clear();
    mFailedSlots = 0;
}
