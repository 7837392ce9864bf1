#include "snoop/BitmapBlockUpdatesMonitor.h"

#include <ostream>

#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionManager.h"
#include "snoop/AbubContainer.h"
#include "snoop/CsTraceLine.h"

// Never destroyed: tasks may use it until the process ends.
BitmapBlockUpdatesMonitor* BitmapBlockUpdatesMonitor::GetInstance() {
    static BitmapBlockUpdatesMonitor* const instance = new BitmapBlockUpdatesMonitor;
    return instance;
}

BitmapBlockUpdatesMonitor::BitmapBlockUpdatesMonitor() {
    FilesystemManager::GetInstance();
    FltContainer::GetInstance();
    AbubContainer::GetInstance();
}

StatusCode BitmapBlockUpdatesMonitor::LoadDiskPack() {
    mPackLoadInProgress = true;
    if (StatusCode const status = AbubContainer::GetInstance()->LoadDiskPack();
        status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "error loading abub container. code ", status);
        return status;
    }
    if (StatusCode const status = PartitionManager::GetInstance().LoadDiskPack();
        status != StatusCode::Success) {
        csTraceLine(csTraceAllError, "error: could not load partition manager. code ", status);
        return status;
    }
    mPackLoadInProgress = false;
    return StatusCode::Success;
}

void BitmapBlockUpdatesMonitor::UnloadDiskPack() {
    AbubContainer::GetInstance()->UnloadDiskPack();
}

void BitmapBlockUpdatesMonitor::PartitionsCheckAndAdjust(ClientRequest&) {}

void BitmapBlockUpdatesMonitor::Adjust(ClientRequest&) const {}

void BitmapBlockUpdatesMonitor::AllocBlockCheck(ClientRequest const&) {}
