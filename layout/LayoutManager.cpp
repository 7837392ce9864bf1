#include "layout/LayoutManager.h"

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
