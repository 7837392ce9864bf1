// The CAT's lookup table taken down by hand while the rest of the pack stays loaded (tests that
// must keep the pack's unload from checking a table they changed on purpose).
#pragma once

#include "cat/CATManager.h"
#include "cat/DataCompactor.h"

namespace kovtest {

// The compactor is paused around the unload, so that no scan is reading the table when it goes;
// afterwards it finds the table unloaded and starts none.
inline void unloadCATByHand() {
    DataCompactor* const compactor = DataCompactor::GetInstance();
    bool const paused = compactor->mPauseRequested;
    compactor->PauseCompactor();
    CATManager::GetInstance()->GetCATLookupTable()->UnloadDiskPack();
    compactor->mPauseRequested = paused;
}

}  // namespace kovtest
