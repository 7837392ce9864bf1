// NVRAM that refuses every store while a RefusedNvram lives, so that each commit that journals
// something fails as a commit on a failed journal device does.
#pragma once

#include <gtest/gtest.h>

#include "journal/J2Manager.h"
#include "platform/NvramWriter.h"

namespace kovtest {

class RefusedNvram {
  public:
    // The journal is spilled first: what earlier commits left goes to the disks with NVRAM whole.
    RefusedNvram() {
        J2Manager::GetInstance()->forceFlush(false);
        EXPECT_EQ(nvramFaultSet("fail 1"), OK);
    }
    ~RefusedNvram() { EXPECT_EQ(nvramFaultSet(""), OK); }
    RefusedNvram(RefusedNvram const&) = delete;
    RefusedNvram& operator=(RefusedNvram const&) = delete;
};

}  // namespace kovtest
