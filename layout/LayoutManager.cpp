#include "layout/LayoutManager.h"

#include <ostream>
#include <sstream>

#include "util/Trace.h"
#include "util/Traces.h"
#include "zone/ZoneManager.h"

// Never destroyed: tasks may use it until the process ends.
LayoutManager* LayoutManager::GetInstance() {
    static LayoutManager* const instance = new LayoutManager;
    return instance;
}

StatusCode LayoutManager::Initialize() {
    return StatusCode::Success;
}

void LayoutManager::InitiateAddDisk(unsigned short) {
    ++mAddDiskRequests;
}

void LayoutManager::InitiateRemoveDisk(unsigned short) {
    ++mRemoveDiskRequests;
}

void LayoutManager::InitiateBackgroundRepair() {
    ++mRepairRequests;
}

void LayoutManager::InitiateBackgroundPatch(unsigned long zone, unsigned long zoneOffset,
                                            unsigned int dataCopy, IOTracker&) {
    lmTraceVRBMFlow << "Triggering background LayoutManager patch, Zone=" << zone
                    << " ZoneOffset=" << zoneOffset << " dataCopy=" << dataCopy << std::endl;
    std::ostringstream call;
    call << "InitiateBackgroundPatch " << zone << " " << zoneOffset << " " << dataCopy;
    mCalls.record(call.str());
}

bool LayoutManager::relayingOut(unsigned long zone) const {
    return mRelayoutInProgress && zone == mRelayoutZone && zone != 1;
}

void LayoutManager::AvoidRepairOverlap(unsigned long, unsigned long, DataWindow&) {
    // No section copy is ever in flight in this form.
}

StatusCode LayoutManager::UpdateRepairData(unsigned long zone, unsigned long zoneOffset, DataWindow& window,
                                           IOTracker& tracker) const {
    if (!relayingOut(zone)) {
        return StatusCode::Success;
    }
    StatusCode const status =
        ZoneManager::GetInstance()->WriteDataNoLock(1, zoneOffset, window, tracker, nullptr);
    if (status != StatusCode::Success) {
        tracef(lmTraceErrorFlow, "%s:%u ", __FILE_NAME__, unsigned(__LINE__));
        tracef(lmTraceErrorFlow, "Update to repair data during a write failed, Zone=%u, offset=%u\n",
               unsigned(zone), unsigned(zoneOffset));
    }
    return status;
}
