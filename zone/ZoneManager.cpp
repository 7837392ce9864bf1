#include "zone/ZoneManager.h"

#include <ostream>

#include "util/Trace.h"

// Never destroyed: tasks may use it until the process ends.
ZoneManager* ZoneManager::GetInstance() {
    static ZoneManager* const instance = new ZoneManager;
    return instance;
}

StatusCode ZoneManager::Initialize() {
    return StatusCode::Success;
}

StatusCode ZoneManager::LoadDiskPack() {
    return StatusCode::FunctionNotImplemented;
}

StatusCode ZoneManager::UnloadDiskPack() {
    return StatusCode::Success;
}

StatusCode ZoneManager::internalConsistencyCheck(std::ostream&, bool) {
    return StatusCode::Success;
}

StatusCode ZoneManager::externalConsistencyCheck(std::ostream&) {
    return StatusCode::Success;
}

StatusCode ZoneManager::VerifyRedundancy(IOTracker&) {
    unsigned good = 0;
    unsigned bad = 0;
    coutTrace << "Initiated Data verification" << std::endl;
    coutTrace << "Data verification results: good = " << good << ", bad = " << bad << std::endl;
    return StatusCode::Success;
}

void ZoneManager::Dump(std::ostream&, bool) const {}

std::ostream& operator<<(std::ostream& out, ZoneManager& manager) {
    manager.Dump(out, true);
    return out;
}
