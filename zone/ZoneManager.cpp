#include "zone/ZoneManager.h"

#include <ostream>
#include <sstream>

#include "DrivePackInfo.h"
#include "journal/IOTracker.h"
#include "region/RegionMetaDataTracker.h"
#include "services/ConsistencyCheck.h"
#include "system/SystemManager.h"
#include "util/DataAssert.h"
#include "util/Trace.h"

// Never destroyed: tasks may use it until the process ends.
ZoneManager* ZoneManager::GetInstance() {
    static ZoneManager* const instance = new ZoneManager;
    return instance;
}

namespace {
// The zones' row of the debug console's consistency checks.
ConsistencyCheck const zoneCheck(
    kCheckZoneManager, "zm", "ZoneManager:", 12,
    [](std::ostream& out, bool verbose) {
        return ZoneManager::GetInstance()->internalConsistencyCheck(out, verbose);
    },
    ConsistencyCheck::Of<ZoneManager>::external);
}  // namespace

StatusCode ZoneManager::Initialize() {
    return StatusCode::Success;
}

ZoneManager::ZoneManager() {
    mZoneTable.errorInjection().RegisterModule("zt");
}

StatusCode ZoneManager::LoadDiskPack() {
    // The table's copies are read and written through the region metadata cache.
    RegionMetaDataTracker* const pRegionMetaDataTracker =
        SystemManager::GetInstance()->pRegionMetaDataTracker;
    DATA_ASSERT(pRegionMetaDataTracker != nullptr);
    IOTracker iot(IOTracker::ReadOnly);
    StatusCode loaded;
    {
        ExtendingLockObject::ExclusiveLockInstance hold(&mZoneTable.eZoneTableLock);
        loaded = mZoneTable.LoadZoneTable(iot);
    }
    if (loaded == StatusCode::Success) {
        mPackLoaded = true;
    }
    return loaded;
}

void ZoneManager::SetProtectionMode(bool enabled) {
    mProtectionMode.store(enabled, std::memory_order_relaxed);
    if (enabled && mPackLoaded.load() && !mZoneTable.IsReadOnly()) {
        mZoneTable.SetProtectionMode(true);
    }
}

StatusCode ZoneManager::LoadDiskPackReadOnly() {
    mZoneTable.SetReadOnly(true);
    return LoadDiskPack();
}

StatusCode ZoneManager::UnloadDiskPack() {
    ExtendingLockObject::ExclusiveLockInstance hold(&mZoneTable.eZoneTableLock);
    mZoneTable.UnloadZoneTable();
    mPackLoaded = false;
    mZoneTable.SetReadOnly(false);
    if (SystemDrivePackInfo.mZoneSet) {
        SystemDrivePackInfo.UnsetZoneSize();
    }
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

bool ZoneManager::IsCriticalDisk(unsigned short logicalDisk, bool, IOTracker&) {
    return logicalDisk < 32 && (mCriticalDisks.load() & (1u << logicalDisk)) != 0;
}

void ZoneManager::SetZoneCounts(ZoneCounts const& counts) {
    std::lock_guard<std::mutex> hold(mCountsLock);
    mCounts = counts;
}

namespace {
// A least-form query: the declared figure on Success, the output untouched otherwise.
StatusCode answer(StatusCode status, unsigned long figure, unsigned long& out) {
    if (status == StatusCode::Success) {
        out = figure;
    }
    return status;
}
}  // namespace

StatusCode ZoneManager::GetZoneCounts(unsigned long& potential, unsigned long& allocated) {
    std::lock_guard<std::mutex> hold(mCountsLock);
    answer(mCounts.countsStatus, mCounts.potential, potential);
    return answer(mCounts.countsStatus, mCounts.allocated, allocated);
}

StatusCode ZoneManager::GetFreeZoneCount(unsigned long& count, IOTracker&) {
    std::lock_guard<std::mutex> hold(mCountsLock);
    return answer(mCounts.freeStatus, mCounts.free, count);
}

StatusCode ZoneManager::GetPhysicalFreeZoneCount(unsigned long& count, IOTracker&) {
    std::lock_guard<std::mutex> hold(mCountsLock);
    return answer(mCounts.physicalFreeStatus, mCounts.physicalFree, count);
}

StatusCode ZoneManager::GetSelfMirroredZoneTotal(unsigned long& count) {
    std::lock_guard<std::mutex> hold(mCountsLock);
    return answer(mCounts.selfMirroredStatus, mCounts.selfMirroredTotal, count);
}

bool ZoneManager::DegradedZones(IOTracker&) {
    std::lock_guard<std::mutex> hold(mCountsLock);
    return mCounts.degraded;
}

bool ZoneManager::SelfMirroredZones() {
    std::lock_guard<std::mutex> hold(mCountsLock);
    return mCounts.selfMirrored;
}

void ZoneManager::Dump(std::ostream&, bool) const {}

std::ostream& operator<<(std::ostream& out, ZoneManager& manager) {
    manager.Dump(out, true);
    return out;
}

void ZoneManager::DecodeRegion(unsigned short ld, unsigned long region, unsigned long regionOffset) const {
    unsigned long long const byteOffset = static_cast<unsigned long long>(regionOffset) * 512;
    tracef(coutTrace, "ZM:DecodeRegion: disk=%u, Region=%u, RegionOffset=%u : not found in use by any Zone\n",
           unsigned(ld), unsigned(region), unsigned(byteOffset));
}

void ZoneManager::outOfBandError(unsigned short ld, unsigned long region, ErrorPolicy::errorType type,
                                 StatusCode status) {
    std::ostringstream call;
    call << "outOfBandError " << ld << " " << region << " " << uint32_t(type) << " " << status;
    mCalls.record(call.str());
}

std::vector<std::string> ZoneManager::Calls() const {
    return mCalls.calls();
}

void ZoneManager::ClearCalls() {
    mCalls.clear();
}

StatusCode ZoneManager::GetDegradedSelfMirroredCount(unsigned long& degraded, unsigned long& selfMirrored,
                                                     IOTracker&) {
    degraded = 0;
    selfMirrored = 0;
    return StatusCode::Success;
}
