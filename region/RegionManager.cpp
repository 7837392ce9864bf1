#include "region/RegionManager.h"

#include <ostream>
#include <sstream>

#include "services/ConsistencyCheck.h"
#include "util/Diagnostics.h"
#include "util/Trace.h"

// Never destroyed: tasks may use it until the process ends.
RegionManager* RegionManager::GetInstance() {
    static RegionManager* const instance = new RegionManager;
    return instance;
}

namespace {
// The regions' row of the debug console's consistency checks (its underline one longer).
ConsistencyCheck const regionCheck(kCheckRegionManager, "rm", "RegionManager:", 15,
                                   ConsistencyCheck::Of<RegionManager>::internal,
                                   ConsistencyCheck::Of<RegionManager>::external);
}  // namespace

StatusCode RegionManager::Initialize() {
    return StatusCode::Success;
}

StatusCode RegionManager::LoadDiskPack() {
    return StatusCode::FunctionNotImplemented;
}

StatusCode RegionManager::UnloadDiskPack() {
    return StatusCode::Success;
}

StatusCode RegionManager::internalConsistencyCheck(std::ostream&) {
    return StatusCode::Success;
}

StatusCode RegionManager::externalConsistencyCheck(std::ostream&) {
    return StatusCode::Success;
}

// While diagnostics run, a dump must not read the disks.
void RegionManager::Dump(std::ostream& out, bool) const {
    if (DiagnosticsManager::GetInstance()->m_inProgress) {
        out << "No LD's loaded, but can't read raw RM data from disk in diag handler"
            << "\n";
    }
}

std::ostream& operator<<(std::ostream& out, RegionManager& manager) {
    manager.Dump(out, true);
    return out;
}

StatusCode RegionManager::getRegionNumber(unsigned short ld, unsigned long lba, unsigned long& region,
                                          unsigned long& offset, IOTracker*) {
    std::lock_guard<std::mutex> hold(mLeastLock);
    if (!IsPresent(ld)) {
        return StatusCode::DiskNotPresent;
    }
    region = lba / kLeastRegionSectors;
    offset = lba % kLeastRegionSectors;
    return StatusCode::Success;
}

StatusCode RegionManager::getRegionOwner(unsigned short ld, unsigned long, unsigned char& owners) {
    std::lock_guard<std::mutex> hold(mLeastLock);
    if (!IsPresent(ld)) {
        return StatusCode::DiskNotPresent;
    }
    if (mOwners[ld] == 0) {
        return StatusCode::RM_NoDPMMetaData;
    }
    owners = mOwners[ld];
    return StatusCode::Success;
}

void RegionManager::outOfBandError(unsigned short ld, unsigned long region, unsigned long lba,
                                   ErrorPolicy::errorType type, StatusCode status) {
    std::ostringstream call;
    call << "outOfBandError " << ld << " " << region << " " << lba << " " << uint32_t(type) << " " << status;
    record(call.str());
}

StatusCode RegionManager::SetAsAllocated(unsigned short disk, unsigned long region, IOTracker&) {
    std::lock_guard<std::mutex> hold(mLeastLock);
    if (!IsPresent(disk)) {
        return StatusCode::DiskNotPresent;
    }
    mAllocated[disk].insert(region);
    return StatusCode::Success;
}

StatusCode RegionManager::IsAllocated(unsigned short disk, unsigned long region, bool& allocated,
                                      IOTracker&) {
    std::lock_guard<std::mutex> hold(mLeastLock);
    if (!IsPresent(disk)) {
        return StatusCode::DiskNotPresent;
    }
    allocated = mAllocated[disk].count(region) != 0;
    return StatusCode::Success;
}

StatusCode RegionManager::FreeRegions(unsigned short disk, unsigned short count, unsigned long* regions,
                                      IOTracker&) {
    std::lock_guard<std::mutex> hold(mLeastLock);
    if (!IsPresent(disk)) {
        return StatusCode::DiskNotPresent;
    }
    for (unsigned short i = 0; i < count; ++i) {
        if (mAllocated[disk].count(regions[i]) == 0) {
            return StatusCode::RM_RegionNotAllocated;
        }
    }
    for (unsigned short i = 0; i < count; ++i) {
        mAllocated[disk].erase(regions[i]);
    }
    return StatusCode::Success;
}

void RegionManager::SetLogicalDisk(unsigned short ld, bool present, unsigned char owners) {
    std::lock_guard<std::mutex> hold(mLeastLock);
    if (ld < kLogicalDisks) {
        mPresent[ld] = present;
        mOwners[ld] = owners;
        mAllocated[ld].clear();
    }
}

void RegionManager::record(std::string call) {
    mCalls.record(std::move(call));
}

std::vector<std::string> RegionManager::Calls() const {
    return mCalls.calls();
}

void RegionManager::ClearCalls() {
    mCalls.clear();
}
