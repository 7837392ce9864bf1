// The LUN resize with the pack loaded: the host link down, the staged writes and read-aheads
// drained, the CAT and the cluster allocation rebuilt for LUN 0 at its new size, the host-data
// cache emptied of the released LUNs, the host told, the link up again.
#include <cstdint>
#include <iostream>
#include <sstream>

#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/DataCompactor.h"
#include "cat/HostLbaTracker.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "host/J1Tag.h"
#include "host/USBTransport.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "services/EventLog.h"
#include "services/FlashConfigData.h"
#include "snoop/BitmapBlockUpdatesMonitor.h"
#include "snoop/ClusterScavenger.h"
#include "system/SystemManager.h"
#include "util/DrivePackInfo.h"
#include "util/Trace.h"

namespace {

constexpr unsigned long kMaxLunSizeTiB = 16;
constexpr uint32_t kRunStateOverTemperature = 2;

// One step of the rebuild: its failure printed; the first failure is kept.
void resizeStep(StatusCode status, char const* failure, StatusCode& firstFailure) {
    if (status == StatusCode::Success) {
        return;
    }
    std::cout << failure << " " << status << std::endl;
    std::cout << "SM:ChangeLUNSize, rebooting with cleardisk!" << std::endl;
    if (firstFailure == StatusCode::Success) {
        firstFailure = status;
    }
}

}  // namespace

StatusCode SystemManager::ChangeLUNSize(unsigned long sizeTiB) {
    if (sizeTiB == 0) {
        return StatusCode::BadCommand;  // no LUN of no size: nothing changed
    }
    unsigned long const size = sizeTiB < kMaxLunSizeTiB ? sizeTiB : kMaxLunSizeTiB;
    std::cout << "SM:ChangeLUNSize, changing LUN size to: " << size << std::endl;
    // The CAT's reload below takes its size from the flash: without the new value stored nothing
    // is changed.
    if (StatusCode const stored =
            FlashConfigData::GetInstance()->SetValueUint32(FlashConfigData::MaxLunSize, uint32_t(size));
        stored != StatusCode::Success) {
        std::cout << "SM:ChangeLUNSize, unable to store the LUN size: " << stored << std::endl;
        return stored;
    }

    USBTransport* const transport = USBTransport::GetInstance();
    mDeferLinkEvents = true;  // the link changes of the resize itself are not a standby
    StatusCode status = transport->transportEnable(false);
    if (status != StatusCode::Success) {
        mDeferLinkEvents = false;
        return status;
    }
    std::cout << "SM:ChangeLUNSize, waiting for J1 to drain: " << std::endl;
    J1Tag::GetInstance()->WaitForJ1Empty();
    std::cout << "SM:ChangeLUNSize, waiting for ReadAhead to complete: " << std::endl;
    while (pHostLbaCacheTracker != nullptr && pHostLbaCacheTracker->GetReadaheadCount() != 0) {
        taskDelay(sysClkRateGet());
    }
    std::cout << "SM:ChangeLUNSize, pausing Scavenger and Compactor: " << size << std::endl;
    DataCompactor::GetInstance()->PauseCompactor();
    ClusterScavenger::GetInstance()->Stop();

    status = rebuildLunZero();

    if (StatusCode const told = transport->setMaxLba(0, (uint64_t{size} << 31) - 1);
        told != StatusCode::Success) {
        std::cout << "SM:ChangeLUNSize, unable to set the host's LUN size: " << told << std::endl;
        status = status != StatusCode::Success ? status : told;
    }
    std::ostringstream text;
    text << "SM: changed LUN size to 0x" << std::hex << SystemDrivePackInfo.mMaxLBA << std::dec << " (~";
    SizeDumper(SystemDrivePackInfo.mMaxLBA * 512).dump(text, 2);
    text << ")";
    if (pEventLogManager != nullptr) {
        (void)pEventLogManager->PostEvent(text.str().c_str());  // never fails
    }

    DataCompactor::GetInstance()->ResumeCompactor();
    ClusterScavenger::GetInstance()->Resume();
    StatusCode linkStatus = StatusCode::Success;
    if (!mNoHost && powerState() != kRunStateOverTemperature) {
        linkStatus = transport->transportEnable(true);
    }
    mDeferLinkEvents = false;
    // A failed rebuild is the answer even though the link came back.
    return status != StatusCode::Success ? status : linkStatus;
}

// Every step runs, whatever the ones before answered; the first failure is the answer.
StatusCode SystemManager::rebuildLunZero() {
    CATManager* const cat = CATManager::GetInstance();
    ClusterManager* const clusters = ClusterManager::GetInstance();
    StatusCode first = StatusCode::Success;
    resizeStep(cat->ReleaseAllLUNS(), "SM:ChangeLUNSize, unable to release all LUNS:", first);
    resizeStep(cat->UnloadDiskPack(),
               "SM:ChangeLUNSize, unable to unload disk pack for the CATManager:", first);
    resizeStep(clusters->ReleaseAllClusters(), "SM:ChangeLUNSize, unable to release all Clusters:", first);
    resizeStep(clusters->UnloadDiskPack(),
               "SM:ChangeLUNSize, unable to unload the disk pack for the ClusterManager:", first);
    resizeStep(clusters->LoadDiskPack(),
               "SM:ChangeLUNSize, unable to load the disk pack for the ClusterManager:", first);
    resizeStep(cat->LoadDiskPack(),
               "SM:ChangeLUNSize, unable to load the disk pack for the CATManager:", first);
    resizeStep(cat->GetCATLookupTable()->EnsureLUNsInit(0),
               "SM:ChangeLUNSize, unable to initialize for lun 0:", first);
    BitmapBlockUpdatesMonitor::GetInstance()->ResetLunModel(0);
    // Every LUN's mappings were released: nothing read or written before may be served again.
    if (pHostLbaCacheTracker != nullptr) {
        for (unsigned long lun = 0; lun < CATLookupTable::maxLuns; ++lun) {
            pHostLbaCacheTracker->ForgetLun(lun);
        }
    }
    return first;
}
