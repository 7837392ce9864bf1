// The zone-0 records on a whole box: what the first start of a new pack keeps in zone 0 (the
// directory, the saved state, the event log, the calendar) is journalled with its transactions and
// found again by the next start, also when the first one was killed before the journal spilled it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/BoxLayout.h"
#include "support/Helpers.h"
#include "support/KovdRun.h"

using kovtest::readText;
using testing::HasSubstr;
using testing::Not;

namespace {

class ZoneZeroKovd : public ::testing::Test {
  protected:
    void TearDown() override {
        if (mKovd.running()) {
            mKovd.stop();
        }
        for (std::string const& box : mBoxes) {
            kovtest::removeBox(box);
        }
    }
    void newBox() {
        mBox = kovtest::makeBox(4, 300000ull * 512);
        std::ofstream(box::kernelFile(mBox, "timescale")) << "20\n";
        kovtest::useSmallRegions(mBox);
        mBoxes.push_back(mBox);
    }

    // kov with these words; its output.
    std::string kov(std::vector<std::string> words) { return kovtest::runKov(mBox, std::move(words)); }

    std::string mBox;
    std::vector<std::string> mBoxes;
    kovtest::KovdRun mKovd;
};

TEST_F(ZoneZeroKovd, TheRecordsOfAFirstStartAreFoundByTheNext) {
    struct Case {
        char const* how;
        bool killed;
    } const cases[] = {{"stopped in order", false}, {"killed before the spill", true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.how);
        newBox();
        mKovd.start(mBox);
        // The calendar makes its entry when it first saves its alarms, which may follow the start.
        auto const calendarEntry = testing::ContainsRegex(
            "Z0IT: creating entry 9 for CALENDAR in zone 0 offset 0x[0-9a-f]{8} entry size = 0x00001000 "
            "version 1\n");
        EXPECT_TRUE(kovtest::eventually([&] { return testing::Value(mKovd.output(), calendarEntry); }, 60))
            << mKovd.output();
        std::string const first = mKovd.output();
        EXPECT_THAT(first, HasSubstr("ZMDT flushed"));
        EXPECT_THAT(first, Not(HasSubstr("UNKNOWN TRANSACTION")));
        kov({"eventpost", "TEST:", c.how});
        EXPECT_TRUE(kovtest::eventually(
            [&] {
                return kov({"eventlog"}).find(std::string(": TEST: ") + c.how + "\n") != std::string::npos;
            },
            60));
        if (c.killed) {
            mKovd.kill();
        } else {
            mKovd.stop();
        }

        mKovd.start(mBox);
        std::string const second = mKovd.output();
        EXPECT_THAT(second, Not(HasSubstr("SM: No Z0it!")));
        EXPECT_THAT(second, Not(HasSubstr("UNKNOWN TRANSACTION")));
        EXPECT_THAT(second, Not(HasSubstr("Z0IT: creating entry"))) << "every entry is found again";
        EXPECT_THAT(second, Not(HasSubstr("Bad checksum")));
        EXPECT_THAT(kov({"eventlog"}), HasSubstr(std::string(": TEST: ") + c.how + "\n"));
        mKovd.stop();
    }
}

}  // namespace
