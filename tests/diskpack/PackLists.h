// The pack's membership as its own lists give it, under the DIS lock: the members (a missing one
// too), and whether an LD's disk is present.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "diskpack/DiskPackManager.h"

namespace kovtest {

inline std::vector<unsigned short> packMembers() {
    std::vector<unsigned short> members;
    EXPECT_EQ(DiskPackManager::GetInstance()->getTotalDiskList(members), StatusCode::Success);
    return members;
}

inline bool ldPresent(unsigned short ld) {
    std::vector<unsigned short> present;
    EXPECT_EQ(DiskPackManager::GetInstance()->getAvailableDiskList(present), StatusCode::Success);
    return std::find(present.begin(), present.end(), ld) != present.end();
}

}  // namespace kovtest
