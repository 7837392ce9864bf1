// The CAT's lookup table taken down by hand while the rest of the pack stays loaded (tests that
// must keep the pack's unload from checking a table they changed on purpose).
#pragma once

#include "cat/CATManager.h"
#include "cat/DataCompactor.h"
#include "cat/HostLbaTracker.h"
#include "system/SystemManager.h"

namespace kovtest {

// The compactor is paused around the unload, so that no scan is reading the table when it goes;
// afterwards it finds the table unloaded and starts none. The host-data cache keeps what it holds.
inline void unloadCATLeavingHostData() {
    DataCompactor* const compactor = DataCompactor::GetInstance();
    bool const paused = compactor->PauseRequested();
    compactor->PauseCompactor();
    (void)CATManager::GetInstance()->GetCATLookupTable()->UnloadDiskPack();  // always Success
    if (!paused) {
        compactor->ResumeCompactor();
    }
}

// The host-data cache's ranges were filled through the table and go with it: the pack's unload
// checks each by reading it again through the table.
inline void unloadCATByHand() {
    unloadCATLeavingHostData();
    if (HostLbaTracker* const hostData = SystemManager::GetInstance()->hostLbaCacheTracker();
        hostData != nullptr) {
        hostData->Flush(false);
    }
}

}  // namespace kovtest
