// Pack loading locked out as the system locks it: a load past its commit point whose second stage
// failed. A hot plug's cold start then stops at its locked-out banner, so no pack loads over the
// disks of a fixture that only wants the layers below the pack.
#pragma once

#include <gtest/gtest.h>

#include "diskpack/DiskPackColdStart.h"
#include "diskpack/DiskPackManager.h"

namespace kovtest {

inline void lockOutPackLoads() {
    DiskPackManager* const dpm = DiskPackManager::GetInstance();
    ASSERT_FALSE(dpm->IsLoaded() || dpm->IsLoading());
    if (!dpm->LoadLockedOut()) {
        dpm->coldStarter().startLoading();
        dpm->coldStarter().passCommitPoint();
        dpm->diskPackLoadStatus(StatusCode::InitFailed);  // the second stage's failure
    }
    ASSERT_TRUE(dpm->LoadLockedOut());
}

// Loading as the next start of the process finds it.
inline void restartedPackLoads() {
    DiskPackManager::GetInstance()->clearLoadLockOutAsAtStart();
}

}  // namespace kovtest
