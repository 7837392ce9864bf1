/*
 * Runs kovd on a new two-disk box, posts an event through kov and checks the daemon's start-up
 * output and its event log, then restarts it on the same box and looks for the reason of the first
 * stop. The box lasts for the whole test while each start gets a new Child, so what the first run
 * left behind is there for the second. kovd's output is read from a file beside the box, kov's
 * replies come back as strings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/Helpers.h"

using kovtest::Child;
using kovtest::readText;
using testing::HasSubstr;

namespace {

// kovd on a fresh box, driven with kov as a user would.
class EventLogOnKovd : public ::testing::Test {
  protected:
    void SetUp() override {
        mBox = kovtest::makeBox(2, 64ull << 20);
        kovtest::useTimeScale(mBox, 20);
    }
    void TearDown() override {
        stopKovd();
        kovtest::removeBox(mBox);
    }

    std::string file(char const* name) const { return mBox + "/../" + name; }

    // True once kov gets the cached log's heading back, so later kov calls find a daemon that
    // answers; a failed launch returns false without polling.
    bool startKovd() {
        mKovd = std::make_unique<Child>();
        return mKovd->start({kovtest::programPath("kovd")}, {{"KOV_BOX", mBox}}, file("kovd.out")) &&
               kovtest::eventually(
                   [&] { return kov({"cachedlog"}).find("Cached EventLog:") != std::string::npos; }, 60);
    }
    // The reset makes a second call do nothing, which lets TearDown follow a stop made by the test
    // itself.
    void stopKovd() {
        if (mKovd) {
            mKovd->signal(SIGTERM);
            mKovd->wait(30);
            mKovd.reset();
        }
    }
    // kov with these words; its output.
    std::string kov(std::vector<std::string> words) { return kovtest::runKov(mBox, std::move(words)); }

    std::string mBox;
    std::unique_ptr<Child> mKovd;
};

TEST_F(EventLogOnKovd, StartUpPostsTheBootLineAndTheLastRebootReasonWhichWaitForAPack) {
    ASSERT_TRUE(startKovd()) << readText(file("kovd.out"));
    // The debug server answers while start-up is still running its later steps.
    EXPECT_TRUE(kovtest::eventually(
        [&] {
            return readText(file("kovd.out")).find("Calendar Server Initialize passed\t[") !=
                   std::string::npos;
        },
        60));
    std::string const started = readText(file("kovd.out"));
    EXPECT_THAT(started, HasSubstr("EventLogManager Initialize passed\t["));
    // Neither [^\n]* can cross a line end, so the RegionManager line must directly follow the
    // DiskPackManager one.
    EXPECT_THAT(started,
                testing::ContainsRegex("DiskPackManager Initialize passed\t[^\n]*\n[^\n]*RegionManager "
                                       "Initialize passed\t\\["));
    EXPECT_THAT(started, HasSubstr("Zone0InfoTable Initialize passed\t["));
    EXPECT_THAT(started, HasSubstr("Calendar Server Initialize passed\t["));

    kov({"eventpost", "a", "b", "c"});
    std::string const log = kov({"eventlog"});
    EXPECT_THAT(log, HasSubstr("\ntykel Event Log Generated on "));
    EXPECT_THAT(log, HasSubstr("=====================================\nDISK PACK NOT LOADED\n"));
    EXPECT_THAT(log, testing::ContainsRegex(": ELM: Boot Sorvale KOV[0-9A-F]+, bat ON, ver: [^\n]*\n"));
    EXPECT_THAT(log, HasSubstr(": a b c\n"));
    // A missing posted line would give npos and pass here; the check before this one catches that.
    EXPECT_LT(log.find("ELM: Boot"), log.find(": a b c\n"));
    EXPECT_THAT(kov({"eventlog", "cache", "flash"}), HasSubstr("eventlog [cache|flash]\n"));
    EXPECT_THAT(kov({"eventlog", "flash"}),
                HasSubstr("Unable to open the eventLog file in flash - aborting dump: /VLT/eventLog\n"))
        << "the ring is made at the first pack load";

    // The next start posts the reason this one left with the kernel side: its orderly stop.
    stopKovd();
    ASSERT_TRUE(startKovd()) << readText(file("kovd.out"));
    EXPECT_TRUE(kovtest::eventually(
        [&] {
            return kov({"eventlog"}).find(" RebootReason=Orderly stop of the application on SIGTERM\n") !=
                   std::string::npos;
        },
        60))
        << kov({"eventlog"});
}

}  // namespace
