#include "snoop/BitmapBlockUpdatesMonitor.h"

#include <ostream>

#include "cat/ClusterScavengerTraces.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionManager.h"

// Never destroyed: tasks may use it until the process ends.
BitmapBlockUpdatesMonitor* BitmapBlockUpdatesMonitor::GetInstance() {
    static BitmapBlockUpdatesMonitor* const instance = new BitmapBlockUpdatesMonitor;
    return instance;
}

BitmapBlockUpdatesMonitor::BitmapBlockUpdatesMonitor() {
    FilesystemManager::GetInstance();
    FltContainer::GetInstance();
}

StatusCode BitmapBlockUpdatesMonitor::LoadDiskPack() {
    StatusCode const status = PartitionManager::GetInstance().LoadDiskPack();
    if (status != StatusCode::Success && csTracing(csTraceAllError)) {
        csTraceAllError << "error: could not load partition manager. code " << status << std::endl;
    }
    return status;
}

void BitmapBlockUpdatesMonitor::PartitionsCheckAndAdjust(ClientRequest&) {}

void BitmapBlockUpdatesMonitor::Adjust(ClientRequest&) const {}

void BitmapBlockUpdatesMonitor::AllocBlockCheck(ClientRequest const&) {}
