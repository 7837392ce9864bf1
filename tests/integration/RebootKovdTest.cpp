// A reboot from the console on a box without disks, as a person sees it: kovd ends with the
// reboot status leaving its reason with the kernel side, and the next start, under kovbox run,
// posts that reason and stores the one a start that dies would leave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/BoxLayout.h"
#include "support/Helpers.h"

using kovtest::Child;
using kovtest::eventually;
using kovtest::readText;
using testing::HasSubstr;

namespace {

class RebootKovd : public ::testing::Test {
  protected:
    void SetUp() override {
        mBox = kovtest::makeBox(0, 64ull << 20);
        std::ofstream(box::kernelFile(mBox, "timescale")) << "20\n";
    }
    void TearDown() override { kovtest::removeBox(mBox); }

    std::string file(char const* name) const { return mBox + "/../" + name; }
    // kov with these words on the box; its output.
    std::string kov(std::vector<std::string> words) { return kovtest::runKov(mBox, std::move(words)); }
    bool consoleAnswers() {
        return eventually([&] { return kov({"cachedlog"}).find("Cached EventLog:") != std::string::npos; },
                          60);
    }
    // The stored reason up to its first NUL.
    std::string storedReason() const {
        std::string const record = readText(box::kernelFile(mBox, "reboot-reason"));
        return record.substr(0, record.find('\0'));
    }

    std::string mBox;
};

TEST_F(RebootKovd, TheConsoleRebootLeavesItsReasonAndTheNextStartPostsIt) {
    Child kovd;
    ASSERT_TRUE(kovd.start({kovtest::programPath("kovd")}, {{"KOV_BOX", mBox}}, file("kovd.out")));
    ASSERT_TRUE(consoleAnswers()) << readText(file("kovd.out"));
    Child reboot;
    ASSERT_TRUE(reboot.start({kovtest::programPath("kov"), "reboot", "confirm"}, {{"KOV_BOX", mBox}}));
    int const status = kovd.wait(60);
    reboot.wait(60);
    std::string const printed = readText(file("kovd.out"));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << "\n" << printed;
    EXPECT_THAT(printed, HasSubstr("System shutdown, it is now safe to power off\n"));
    EXPECT_THAT(printed,
                HasSubstr("System reboot initiated by RTP, rebootReason='Reboot CLI command used'\n"));
    std::string const reason = storedReason();
    EXPECT_THAT(reason,
                testing::MatchesRegex("[0-9]{8} [0-9]{2}:[0-9]{2} RebootReason=Reboot CLI command used"));

    Child run;
    ASSERT_TRUE(run.start({kovtest::programPath("kovbox"), "run", mBox}, {}, file("run.out")));
    ASSERT_TRUE(consoleAnswers()) << readText(file("run.out"));
    std::string log;
    EXPECT_TRUE(eventually(
        [&] { return (log = kov({"eventlog"})).find(": " + reason + "\n") != std::string::npos; }, 60))
        << log;
    // The event log's own boot line first, then the reason before anything else.
    size_t const afterBoot = log.find('\n', log.find("ELM: Boot")) + 1;
    std::string const next = log.substr(afterBoot, log.find('\n', afterBoot) - afterBoot);
    EXPECT_TRUE(next.ends_with(": " + reason)) << log;
    // Replaced by the crash marker at start-up; a boot that has finished since dates it.
    EXPECT_THAT(storedReason(),
                testing::MatchesRegex("Unexpected reboot - possible OS crash (during bootup|around .*)"));
    run.signal(SIGTERM);
    int const stopped = run.wait(60);
    EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << readText(file("run.out"));
}

// An orderly stop, by TERM or by "exit confirm", replaces the crash marker the running system keeps
// rewriting, so the next start posts what happened and no "possible OS crash".
TEST_F(RebootKovd, AnOrderlyStopIsTheReasonTheNextStartPosts) {
    struct Case {
        char const* how;
        char const* reason;
    } const cases[] = {{"TERM", "Orderly stop of the application on SIGTERM"},
                       {"exit confirm", "Orderly stop of the application, exit status 0"}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.how);
        Child kovd;
        ASSERT_TRUE(kovd.start({kovtest::programPath("kovd")}, {{"KOV_BOX", mBox}}, file("kovd.out")));
        ASSERT_TRUE(consoleAnswers()) << readText(file("kovd.out"));
        // The disk utilisation daemon has dated its crash marker.
        ASSERT_TRUE(eventually(
            [&] { return storedReason().rfind("Unexpected reboot - possible OS crash around ", 0) == 0; },
            60))
            << storedReason();
        Child exit;
        if (std::string(c.how) == "TERM") {
            kovd.signal(SIGTERM);
        } else {
            ASSERT_TRUE(exit.start({kovtest::programPath("kov"), "exit", "confirm"}, {{"KOV_BOX", mBox}}));
        }
        int const status = kovd.wait(60);
        exit.wait(60);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n"
                                                                   << readText(file("kovd.out"));
        std::string const reason = storedReason();
        EXPECT_THAT(reason, testing::MatchesRegex("[0-9]{8} [0-9]{2}:[0-9]{2} RebootReason=" +
                                                  std::string(c.reason)));

        Child next;
        ASSERT_TRUE(next.start({kovtest::programPath("kovd")}, {{"KOV_BOX", mBox}}, file("kovd.out")));
        ASSERT_TRUE(consoleAnswers()) << readText(file("kovd.out"));
        std::string log;
        EXPECT_TRUE(eventually(
            [&] { return (log = kov({"eventlog"})).find(": " + reason + "\n") != std::string::npos; }, 60))
            << log;
        EXPECT_THAT(log, testing::Not(HasSubstr("possible OS crash")));
        next.signal(SIGTERM);
        int const stopped = next.wait(60);
        EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << readText(file("kovd.out"));
    }
}

}  // namespace
