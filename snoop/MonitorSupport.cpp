#include "snoop/MonitorSupport.h"

#include "hostfs/PartitionManager.h"
#include "services/EventLog.h"
#include "services/SystemContext.h"
#include "snoop/AlignmentManager.h"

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

int otherPartitionOverlapping(unsigned long lun, unsigned partition, LbaRange const& range) {
    PartitionManager const& pm = PartitionManager::GetInstance();
    for (unsigned n = 0; n < pm.GetNumPartitions(lun); ++n) {
        if (n != partition && pm.IsPartitionPresent(lun, n) &&
            LbaRange(pm.GetFirstBlockOfPartition(lun, n), pm.GetNumBlocksInPartition(lun, n))
                .Overlaps(range)) {
            return int(n);
        }
    }
    return -1;
}

void postCsEvent(std::string const& text) {
    if (EventLogManager* const log = SystemContext::GetInstance()->eventLogManager(); log != nullptr) {
        (void)log->PostEvent(text.c_str());  // never fails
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
