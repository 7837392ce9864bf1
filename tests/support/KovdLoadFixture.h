// The fixture of the tests that run the shared host write load against kovd: a fresh box of sparse
// disks big enough for the pack's pool of ready zones on the box time scale of 20, kovd on it, and
// the load's journal beside it.
// kovd is killed and the box removed at the end.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/BoxLayout.h"
#include "support/Helpers.h"
#include "support/HostLoad.h"
#include "support/KovdRun.h"

namespace kovtest {

class KovdLoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mBox = makeBox(4, 32ull << 30);
        // Twenty times real time: kovd's start and orderly stop wait out intervals of their own.
        std::ofstream(box::kernelFile(mBox, "timescale")) << "20\n";
    }
    void TearDown() override {
        if (mKovd.running()) {
            mKovd.kill();
        }
        removeBox(mBox);
    }
    std::string state() const { return mBox + "/../load.state"; }

    std::string mBox;
    KovdRun mKovd;
};

}  // namespace kovtest
