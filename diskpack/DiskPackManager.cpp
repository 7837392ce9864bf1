#include "diskpack/DiskPackManager.h"

#include <ostream>

#include "disk/DiskManager.h"
#include "util/Trace.h"

// Never destroyed: tasks may use it until the process ends.
DiskPackManager* DiskPackManager::GetInstance() {
    static DiskPackManager* const instance = new DiskPackManager;
    return instance;
}

StatusCode DiskPackManager::Initialize() {
    return StatusCode::Success;
}

StatusCode DiskPackManager::LoadDiskPack() {
    return StatusCode::FunctionNotImplemented;
}

StatusCode DiskPackManager::UnloadDiskPack() {
    return StatusCode::Success;
}

StatusCode DiskPackManager::internalConsistencyCheck(std::ostream&) {
    return StatusCode::Success;
}

StatusCode DiskPackManager::externalConsistencyCheck(std::ostream&) {
    return StatusCode::Success;
}

void DiskPackManager::Dump(std::ostream&, bool) const {}

bool DiskPackManager::isDiskUsable(unsigned short slot) {
    record("isDiskUsable " + std::to_string(slot));
    std::lock_guard<std::mutex> hold(mCallsLock);
    return slot >= 4 || !mUnusable[slot];
}

StatusCode DiskPackManager::hotPlug(unsigned short slot, hotOperation operation) {
    record("hotPlug " + std::to_string(slot) + " " + std::to_string(operation));
    if (operation == POWER_CYCLE) {
        DiskManager::GetInstance()->SlotPowerCycleAsync(slot);
    }
    return StatusCode::Success;
}

void DiskPackManager::record(std::string call) {
    coutTrace << "DiskPackManager::" << call << std::endl;
    std::lock_guard<std::mutex> hold(mCallsLock);
    mCalls.push_back(std::move(call));
}

std::vector<std::string> DiskPackManager::Calls() const {
    std::lock_guard<std::mutex> hold(mCallsLock);
    return mCalls;
}

void DiskPackManager::ClearCalls() {
    std::lock_guard<std::mutex> hold(mCallsLock);
    mCalls.clear();
}

void DiskPackManager::SetDiskUsable(unsigned short slot, bool usable) {
    std::lock_guard<std::mutex> hold(mCallsLock);
    if (slot < 4) {
        mUnusable[slot] = !usable;
    }
}

std::ostream& operator<<(std::ostream& out, DiskPackManager const& manager) {
    manager.Dump(out, true);
    return out;
}
