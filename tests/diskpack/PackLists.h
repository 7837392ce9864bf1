// The pack's membership as its own lists give it, under the DIS lock: the members (a missing one
// too), whether an LD's disk is present, and what the master DIS holds for a present one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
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

// The facts of a present LD; a failure, and zeros, for one without a container.
inline DiskPackManager::MemberFacts member(unsigned short ld) {
    std::optional<DiskPackManager::MemberFacts> const facts = DiskPackManager::GetInstance()->memberFacts(ld);
    EXPECT_TRUE(facts.has_value()) << "LD " << ld << " has no container";
    return facts.value_or(DiskPackManager::MemberFacts{});
}

}  // namespace kovtest
