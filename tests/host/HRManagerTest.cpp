/*
 * Plants a serial number file in the test's box and reads it through HRManager with a roomy
 * buffer, a tight one, and after the file is gone.
 */
#include "host/HRManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/BoxLayout.h"
#include "support/Helpers.h"

class HRManagerTest : public kovtest::ProcessBoxTest {};

TEST_F(HRManagerTest, TheSerialNumberIsCutToTheCallersBuffer) {
    std::ofstream(box::kernelFile(mBox, "serial")) << "KOV0123456789\n";
    char serial[256];
    ASSERT_EQ(HRManager::GetInstance()->getSerialNumber(serial, sizeof serial), StatusCode::Success);
    EXPECT_STREQ(serial, "KOV0123456789");
    // No zero beforehand, so the terminator must come from the call: five bytes hold four
    // characters plus it.
    char small[5] = {'x', 'x', 'x', 'x', 'x'};
    ASSERT_EQ(HRManager::GetInstance()->getSerialNumber(small, sizeof small), StatusCode::Success);
    EXPECT_STREQ(small, "KOV0");

    ::unlink(box::kernelFile(mBox, "serial").c_str());
    // The buffer still holds the first serial, so an empty string proves the failed call overwrote
    // it.
    EXPECT_EQ(HRManager::GetInstance()->getSerialNumber(serial, sizeof serial), StatusCode::InternalError);
    EXPECT_STREQ(serial, "") << "the kernel side's zeroed buffer";
}
