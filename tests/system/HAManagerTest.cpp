/*
 * Writes or removes the box's platform-index file and checks that the one HAManager instance
 * follows it on each call, with a name for 0 and 1 and an error status otherwise.
 */
#include "system/HAManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/BoxLayout.h"
#include "support/Helpers.h"

class HAManagerTest : public kovtest::BoxTest {};

TEST_F(HAManagerTest, ThePlatformIndexNamesThePlatformOrLeavesTheNameAsItWas) {
    struct Case {
        char const* index;  // the kernel side's file; null: none
        StatusCode status;
        char const* name;
    } const cases[] = {
        {"0\n", StatusCode::Success, "Sorvale"},
        {"1\n", StatusCode::Success, "Fennick"},
        {"2\n", StatusCode::BadCommand, "UNKNOWN"},
        {nullptr, StatusCode::InternalError, "UNKNOWN"},
    };
    for (Case const& c : cases) {
        std::string const file = box::kernelFile(mBox, "platform-index");
        if (c.index != nullptr) {
            std::ofstream(file) << c.index;
        } else {
            ::unlink(file.c_str());
        }
        // Set anew for each case, so a name from an earlier case can't hide whether a failing call
        // left the pointer alone.
        char const* name = "UNKNOWN";
        EXPECT_EQ(HAManager::GetInstance()->GetPlatformName(&name), c.status) << c.name;
        EXPECT_STREQ(name, c.name);
    }
}
