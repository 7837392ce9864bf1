#include "journal/J2Manager.h"

#include <ostream>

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

void J2Manager::forceFlush(bool) {
    j2TraceInfoFlow << "J2::forceFlush: NOT FLUSHING BECAUSE J2 NOT LOADED" << std::endl;
}
