#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/Clock.h"
#include "support/Helpers.h"
#include "system/SystemManager.h"
#include "util/TimeBase.h"

using testing::MatchesRegex;

class Uptime : public kovtest::BoxTest {};

TEST(UptimeText, LeadingZeroUnitsAreLeftOut) {
    struct Case {
        int seconds;
        char const* text;
    } const cases[] = {
        {0, ""},
        {59, "59 secs"},
        {61, "1 mins, 1 secs"},
        {3600, "1 hrs, 0 mins, 0 secs"},
        {86400, "1 days, 0 hrs, 0 mins, 0 secs"},
        {93784, "1 days, 2 hrs, 3 mins, 4 secs"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(SystemManager::uptimeText(c.seconds), c.text) << c.seconds;
    }
}

// The clock runs hours ahead: in a child process of its own, where no lasting task of an earlier
// test (a deadlock watchdog whose monitor stops the process when the last pass is ten simulated
// minutes old) sees the jump.
TEST_F(Uptime, TheTextFollowsTheTimeBase) {
    auto const inChild = [] {
        ::dup2(2, 1);  // the child's failures, where the death test reads
        SystemManager* const system = SystemManager::GetInstance();
        if (getTimeSecond() < 60) {
            EXPECT_THAT(system->getUptimeString(), MatchesRegex("([0-9]{1,2} secs)?"));
        }
        // Run the clock fast for a moment: well past an hour of uptime.
        (void)timeScaleSet(200000);  // the time check below fails otherwise
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)timeScaleSet(1);
        EXPECT_GE(getTimeSecond(), 3600);
        std::string const text = system->getUptimeString();
        EXPECT_THAT(text,
                    MatchesRegex("([1-9][0-9]* days, )?[0-9]{1,2} hrs, [0-9]{1,2} mins, [0-9]{1,2} secs"))
            << text;
        int const seconds = getTimeSecond();
        int days = 0, hours = 0, minutes = 0, secs = 0;
        if (seconds >= 86400) {
            std::sscanf(text.c_str(), "%d days, %d hrs, %d mins, %d secs", &days, &hours, &minutes, &secs);
        } else {
            std::sscanf(text.c_str(), "%d hrs, %d mins, %d secs", &hours, &minutes, &secs);
        }
        EXPECT_NEAR(days * 86400 + hours * 3600 + minutes * 60 + secs, seconds, 1);
        kovtest::exitChild(testing::Test::HasFailure() ? 1 : 0);
    };
    EXPECT_EXIT(inChild(), testing::ExitedWithCode(0), "");
}
