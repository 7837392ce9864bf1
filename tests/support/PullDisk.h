// A disk taken out of its slot without the pack hearing of it.
#pragma once

#include <gtest/gtest.h>

#include "disk/DiskManager.h"
#include "system/SystemManager.h"

namespace kovtest {

// Hot plug is held off (as in standby) around the removal: the pack's membership and the master
// DIS still map the disk's LD to the slot, so only the data path sees it gone. Used where a test
// loses a disk under the zones or the cold start, not where it exercises hot plug itself.
inline void pullUnderThePack(unsigned short slot) {
    SystemManager* const system = SystemManager::GetInstance();
    system->setInStandby(true);  // as the standby locks hot plug out
    EXPECT_EQ(DiskManager::GetInstance()->RemoveDisk(slot), StatusCode::Success);
    system->setInStandby(false);  // and the resume lets it in again
}

}  // namespace kovtest
