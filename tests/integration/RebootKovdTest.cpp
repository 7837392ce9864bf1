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

}  // namespace
