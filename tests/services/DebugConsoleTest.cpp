// The debug console's state report and checks with no pack loaded. On a loaded pack they are
// tests/system/DebugConsoleTest.cpp's.
#include <gtest/gtest.h>

#include <sstream>

#include "services/Debug.h"
#include "support/DebugServer.h"
#include "support/Helpers.h"

namespace {

class DebugConsoleWithNoPack : public kovtest::BoxTest {
  protected:
    void SetUp() override {
        BoxTest::SetUp();
        startDebugServer();
    }
    void TearDown() override {
        stopDebugServer();
        BoxTest::TearDown();
    }
    DebugClass& debug() { return *DebugClass::GetInstance(); }
};

}  // namespace

TEST_F(DebugConsoleWithNoPack, TheStateReportAndTheChecksSayThereIsNoPack) {
    std::ostringstream refused;
    debug().kovStateShow(refused);
    EXPECT_EQ(refused.str(), "No disk pack loaded.\n");
    std::ostringstream checks;
    EXPECT_TRUE(debug().intConsistencyCheck(checks, false, nullptr));
    EXPECT_TRUE(debug().extConsistencyCheck(checks, false, nullptr));
    EXPECT_EQ(checks.str(), "No disk pack loaded.\nNo disk pack loaded.\n");
}
