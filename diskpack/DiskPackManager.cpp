#include "diskpack/DiskPackManager.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <ostream>
#include <sstream>

#include "disk/DiskManager.h"
#include "services/ConsistencyCheck.h"
#include "services/EventManager.h"
#include "util/Assert.h"
#include "util/Trace.h"

// Never destroyed: tasks may use it until the process ends.
DiskPackManager* DiskPackManager::GetInstance() {
    static DiskPackManager* const instance = new DiskPackManager;
    return instance;
}

namespace {
// The pack's row of the debug console's consistency checks.
ConsistencyCheck const diskPackCheck(kCheckDiskPackManager, "dpm", "DiskPackManager:", 16,
                                     ConsistencyCheck::Of<DiskPackManager>::internal,
                                     ConsistencyCheck::Of<DiskPackManager>::external);
}  // namespace

StatusCode DiskPackManager::Initialize() {
    EventManager::GetInstance()->AddHandlerEnd(ePhyExpung, this, doDpmEvent);
    EventManager::GetInstance()->AddHandlerEnd(eLogExpung, this, doDpmEvent);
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
    std::lock_guard<std::mutex> hold(mStateLock);
    return slot >= 4 || !mUnusable[slot];
}

StatusCode DiskPackManager::hotPlug(unsigned short slot, hotOperation operation) {
    record("hotPlug " + std::to_string(slot) + " " + std::to_string(operation));
    if (operation == POWER_CYCLE) {
        DiskManager::GetInstance()->SlotPowerCycleAsync(slot);
    }
    return StatusCode::Success;
}

void DiskPackManager::record(std::string call) const {
    mCalls.record(std::move(call));
}

std::vector<std::string> DiskPackManager::Calls() const {
    return mCalls.calls();
}

void DiskPackManager::ClearCalls() {
    mCalls.clear();
}

void DiskPackManager::SetDiskUsable(unsigned short slot, bool usable) {
    std::lock_guard<std::mutex> hold(mStateLock);
    if (slot < 4) {
        mUnusable[slot] = !usable;
    }
}

// ---- Members and expunges ----

StatusCode DiskPackManager::getLdNum(unsigned short slot, unsigned short& ld) const {
    std::lock_guard<std::mutex> hold(mStateLock);
    if (slot >= 4 || mMemberLd[slot] < 0) {
        return StatusCode::DiskNotPresent;
    }
    ld = uint16_t(mMemberLd[slot]);
    return StatusCode::Success;
}

int DiskPackManager::getNumberOfAvailableDisks() const {
    std::lock_guard<std::mutex> hold(mStateLock);
    return int(std::count_if(std::begin(mMemberLd), std::end(mMemberLd), [](int ld) { return ld >= 0; }));
}

void DiskPackManager::updateCriticalDiskMap() {
    record("updateCriticalDiskMap");
}

StatusCode DiskPackManager::expungeLogicalDisk(unsigned short ld, char const* reason) {
    if (!(ld < kLogicalDisks)) {
        reportBinaryAssertion(__FILE__, __LINE__, __func__, "ld", ld, "asserted to be ", "<", "MAX_LDS",
                              kLogicalDisks);
    }
    record("expungeLogicalDisk " + std::to_string(ld) + " " + reason);
    postExpunge(eLogExpung, ld, reason);
    return StatusCode::Success;
}

StatusCode DiskPackManager::expungePhysicalDisk(unsigned short slot, char const* reason) {
    if (!(slot < 4)) {
        reportBinaryAssertion(__FILE__, __LINE__, __func__, "slot", slot, "asserted to be ", "<", "(4)", 4);
    }
    record("expungePhysicalDisk " + std::to_string(slot) + " " + reason);
    postExpunge(ePhyExpung, slot, reason);
    return StatusCode::Success;
}

StatusCode DiskPackManager::expungePhysicalDiskWithDelay(unsigned short slot, char const* reason) const {
    ExtendingLockObject::ExclusiveLockInstance dis(&eGlobalDIS);
    record("expungePhysicalDiskWithDelay " + std::to_string(slot) + " " + reason);
    {
        std::lock_guard<std::mutex> hold(mStateLock);
        if (slot >= 4 || mMemberLd[slot] < 0) {
            return StatusCode::DiskNotPresent;
        }
        mDelayedExpunge[slot] = true;
    }
    postExpunge(ePhyExpung, slot, reason);
    return StatusCode::Success;
}

void DiskPackManager::outOfBandError(unsigned short ld, unsigned long lba, ErrorPolicy::errorType type,
                                     StatusCode status) {
    std::ostringstream call;
    call << "outOfBandError " << ld << " " << lba << " " << uint32_t(type) << " " << status;
    record(call.str());
}

// The request goes to the event's handler, which frees it.
void DiskPackManager::postExpunge(EVENT_TYPE type, unsigned short number, char const* reason) const {
    auto* params = new ExpungeParams{number, {}};
    std::strncpy(params->reason, reason, ExpungeParams::kReasonChars);
    EventManager::GetInstance()->NewEvent(type, true, static_cast<void*>(params));
}

void DiskPackManager::doDpmEvent(EVENT_TYPE, void*, unsigned long, void* argumentPointer) {
    delete static_cast<ExpungeParams*>(argumentPointer);
}

void DiskPackManager::SetMember(unsigned short slot, unsigned short ld) {
    std::lock_guard<std::mutex> hold(mStateLock);
    if (slot < 4) {
        mMemberLd[slot] = ld;
        mDelayedExpunge[slot] = false;
    }
}

void DiskPackManager::ClearMember(unsigned short slot) {
    std::lock_guard<std::mutex> hold(mStateLock);
    if (slot < 4) {
        mMemberLd[slot] = -1;
        mDelayedExpunge[slot] = false;
    }
}

bool DiskPackManager::IsDelayedExpunge(unsigned short slot) const {
    std::lock_guard<std::mutex> hold(mStateLock);
    return slot < 4 && mDelayedExpunge[slot];
}

// ---- Missing members ----

void DiskPackManager::getMissingDiskList(std::vector<unsigned short>& disks) const {
    std::lock_guard<std::mutex> hold(mStateLock);
    for (unsigned short ld = 0; ld < kLogicalDisks; ++ld) {
        bool const present = std::find(std::begin(mMemberLd), std::end(mMemberLd), ld) != std::end(mMemberLd);
        if (mMissingMember[ld] && !present) {
            disks.push_back(ld);
        }
    }
}

int DiskPackManager::getNumberOfMissingDisks() const {
    std::vector<unsigned short> disks;
    getMissingDiskList(disks);
    return int(disks.size());
}

StatusCode DiskPackManager::getDiskPackName(char*, int) {
    return StatusCode::DiskPackNotLoaded;
}

StatusCode DiskPackManager::setDiskPackName(char const*) {
    return StatusCode::DiskPackNotLoaded;
}

StatusCode DiskPackManager::getRawDisInfo(unsigned short slot, KOVDiskPackInfoStruct& info, unsigned long&,
                                          unsigned long&) {
    info.slotAndFlags = uint8_t(slot);
    if (slot >= 4 || !DiskManager::GetInstance()->DriveIsPresent(slot)) {
        info.slotAndFlags |= KOVDiskPackInfoStruct::kNoDisk;
        return StatusCode::DiskNotPresent;
    }
    info.slotAndFlags |= KOVDiskPackInfoStruct::kNoValidDis;
    return StatusCode::Success;
}

void DiskPackManager::SetMissingMember(unsigned short ld, bool missing) {
    std::lock_guard<std::mutex> hold(mStateLock);
    if (ld < kLogicalDisks) {
        mMissingMember[ld] = missing;
    }
}

std::ostream& operator<<(std::ostream& out, DiskPackManager const& manager) {
    manager.Dump(out, true);
    return out;
}
