#include "cat/CATManager.h"

#include <ostream>

#include "services/ConsistencyCheck.h"

// Never destroyed: tasks may use it until the process ends.
CATManager* CATManager::GetInstance() {
    static CATManager* const instance = new CATManager;
    return instance;
}

namespace {
// The CAT manager's row of the debug console's consistency checks.
ConsistencyCheck const catCheck(kCheckCATManager, "catm", "CatManager:", 11,
                                ConsistencyCheck::Of<CATManager>::internal,
                                ConsistencyCheck::Of<CATManager>::external);
}  // namespace

StatusCode CATManager::Initialize() {
    return StatusCode::Success;
}

StatusCode CATManager::LoadDiskPack() {
    return mLoadStatus;
}

StatusCode CATManager::UnloadDiskPack() {
    return StatusCode::Success;
}

StatusCode CATManager::ReleaseAllLUNS() {
    return StatusCode::Success;
}

StatusCode CATManager::internalConsistencyCheck(std::ostream&) {
    return StatusCode::Success;
}

StatusCode CATManager::externalConsistencyCheck(std::ostream&) {
    return StatusCode::Success;
}

StatusCode CATManager::LockAndWriteData(ClientRequest&) {
    return StatusCode::DiskPackNotLoaded;
}

void CATManager::StatsShow(std::ostream&, bool) const {}

void CATManager::ClearStats() {}

void CATManager::Dump(std::ostream&, bool) const {}

std::ostream& operator<<(std::ostream& out, CATManager const& manager) {
    manager.Dump(out, true);
    return out;
}
