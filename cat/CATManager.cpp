#include "cat/CATManager.h"

#include <ostream>

#include "DrivePackInfo.h"
#include "services/ConsistencyCheck.h"
#include "services/FlashConfigData.h"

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

namespace {

// The highest LBA of every LUN of a new table: "maxlunsize" TiB (missing or 0: 2; at most 16),
// less the blocks the first two sizes keep back.
uint64_t maxLbaOfConfiguredSize() {
    uint32_t size = 2;
    (void)FlashConfigData::GetInstance()->GetValueUint32(FlashConfigData::MaxLunSize, size);
    if (size == 0) {
        size = 2;
    }
    size = size > 16 ? 16 : size;
    uint64_t const blocks = uint64_t{size} << 31;
    return size <= 2 ? blocks - 137 : blocks - 1;
}

}  // namespace

StatusCode CATManager::LoadDiskPack() {
    StatusCode const status = mLoadStatus;
    if (status == StatusCode::Success) {
        // No table is kept yet, so each load is a new one at the configured size.
        SystemDrivePackInfo.SetMaxLBA(maxLbaOfConfiguredSize());
    }
    return status;
}

StatusCode CATManager::UnloadDiskPack() {
    return mCATLookupTable.UnloadDiskPack();
}

StatusCode CATManager::ReleaseAllLUNS() {
    return mCATLookupTable.ReleaseAllLUNS();
}

// Under "lCATMLock" no CAT writer changes the ranges the check compares with the disk.
StatusCode CATManager::internalConsistencyCheck(std::ostream& out) {
    if (!mCATLookupTable.IsLoaded()) {
        return StatusCode::Success;
    }
    mCATMLock.LockExclusive();
    StatusCode const status = mCATLookupTable.internalConsistencyCheck(out);
    mCATMLock.LockRelease();
    return status;
}

// Nothing to check while the table is not loaded (this manager does not load it yet).
StatusCode CATManager::externalConsistencyCheck(std::ostream& out) {
    return mCATLookupTable.IsLoaded() ? mCATLookupTable.externalConsistencyCheck(out)
                                      : StatusCode(StatusCode::Success);
}

StatusCode CATManager::LockAndWriteData(ClientRequest&) {
    return StatusCode::DiskPackNotLoaded;
}

void CATManager::StatsShow(std::ostream&, bool) const {}

void CATManager::ClearStats() {}

void CATManager::Dump(std::ostream& out, bool verbose) const {
    mCATLookupTable.Dump(out, verbose);
}

std::ostream& operator<<(std::ostream& out, CATManager const& manager) {
    manager.Dump(out, true);
    return out;
}
