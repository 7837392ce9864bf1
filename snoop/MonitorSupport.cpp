#include "snoop/MonitorSupport.h"

#include "services/EventLog.h"
#include "snoop/AlignmentManager.h"
#include "system/SystemManager.h"

char const* unusableRange(unsigned long long first, unsigned long long count) {
    uint64_t const highest = AlignmentManager::MaxAddressableLba;
    if (count == 0) {
        return "has no blocks";
    }
    if (first > highest || count - 1 > highest - first) {
        return "reaches past the LUN";
    }
    return nullptr;
}

void postCsEvent(std::string const& text) {
    if (EventLogManager* const log = SystemManager::GetInstance()->pEventLogManager; log != nullptr) {
        log->PostEvent(text.c_str());
    }
}

FltChange::FltChange(unsigned long lun) : mContainer(FltContainer::GetInstance()) {
    mContainer.LockShared();
    if (mContainer.HasFlt(lun)) {
        mFlt = &mContainer.GetFlt(lun);
        mFlt->LockExclusive();
    }
}

FltChange::~FltChange() {
    if (mFlt != nullptr) {
        mFlt->LockRelease();
    }
    mContainer.LockRelease();
}

void modifyMapArea(unsigned long lun, unsigned long from, unsigned long to) {
    FltContainer& container = FltContainer::GetInstance();
    container.LockShared();
    if (container.HasFlt(lun)) {
        container.GetFlt(lun).LockAndModifyApmOrGptRecord(from, to);
    }
    container.LockRelease();
}
