#include "journal/J2Manager.h"

#include <ostream>

#include "util/DataWindow.h"
#include "util/Trace.h"
#include "util/Traces.h"

// Never destroyed: tasks may use it until the process ends.
J2Manager* J2Manager::GetInstance() {
    static J2Manager* const instance = new J2Manager;
    return instance;
}

StatusCode J2Manager::Initialize() {
    return StatusCode::Success;
}

StatusCode J2Manager::LoadDiskPack() {
    return StatusCode::FunctionNotImplemented;
}

StatusCode J2Manager::UnloadDiskPack() {
    return StatusCode::Success;
}

StatusCode J2Manager::writeData(unsigned short slot, DataWindow& window, unsigned long long lba, IOTracker&) {
    record("writeData " + std::to_string(slot) + " " + std::to_string(lba) + " " +
           std::to_string(window.GetLength()));
    return StatusCode::Success;
}

StatusCode J2Manager::hotPlug(unsigned short slot, hotOperation operation) {
    record("hotPlug " + std::to_string(slot) + " " + std::to_string(operation));
    return StatusCode::Success;
}

StatusCode J2Manager::startSoft() {
    record("startSoft");
    return StatusCode::Success;
}

void J2Manager::forceFlush(bool) {
    j2TraceInfoFlow << "J2::forceFlush: NOT FLUSHING BECAUSE J2 NOT LOADED" << std::endl;
}

void J2Manager::record(std::string call) {
    mCalls.record(std::move(call));
}

std::vector<std::string> J2Manager::Calls() const {
    return mCalls.calls();
}

void J2Manager::ClearCalls() {
    mCalls.clear();
}
