// The maintenance console commands through kov on a running box with a loaded pack: the state and
// performance tables, the consistency check reporting on the array's console, and the disk and
// host data commands' answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/BoxLayout.h"
#include "support/Helpers.h"
#include "support/KovdRun.h"

using kovtest::Child;
using kovtest::eventually;
using kovtest::readText;
using testing::HasSubstr;

namespace {

constexpr uint64_t kDiskBytes = 300000ull * 512;

class MaintenanceOnKovd : public ::testing::Test {
  protected:
    void SetUp() override {
        mBox = kovtest::makeBox(4, kDiskBytes);
        kovtest::useSmallRegions(mBox);
        kovtest::useTimeScale(mBox, 20);
        mKovd.start(mBox);
    }
    void TearDown() override {
        if (mKovd.running()) {
            mKovd.kill();
        }
        kovtest::removeBox(mBox);
    }
    // kov with these words: its output, its exit status in `status`.
    std::string kovStatus(std::vector<std::string> words, int& status) const {
        std::string const out = mBox + "/../kov.out";
        ::unlink(out.c_str());
        Child child;
        EXPECT_TRUE(child.start(kovtest::commandLine("kov", words), {{"KOV_BOX", mBox}}, out));
        int const ended = child.wait(300);
        status = WIFEXITED(ended) ? WEXITSTATUS(ended) : -1;
        return readText(out);
    }
    // The words' output, kov's status checked (0 for a command's 0, 1 for its -1).
    std::string kov(std::vector<std::string> words, int expected) const {
        int status = -1;
        std::string const out = kovStatus(words, status);
        EXPECT_EQ(status, expected) << words[0] << "\n" << out;
        return out;
    }

    std::string mBox;
    kovtest::KovdRun mKovd;
};

TEST_F(MaintenanceOnKovd, LooksIntoTheManagersOfALoadedPack) {
    int status = -1;
    ASSERT_TRUE(eventually(
        [&] {
            return kovStatus({"perf", "list"}, status).find("No disk pack loaded.") == std::string::npos;
        },
        120))
        << mKovd.output();
    std::string const list = kov({"perf", "list"}, 0);
    EXPECT_THAT(list, HasSubstr("\nxor = XOR Perf info\n"));
    EXPECT_THAT(list, HasSubstr("\nListing of available Performance info complete\n"));
    EXPECT_THAT(kov({"perf", "sched"}, 0), HasSubstr("Background Task Scheduler Perf info\n"));
    EXPECT_THAT(kov({"perf", "deadlockWatchdog"}, 0), HasSubstr("DeadlockWatchdog Perf info\n"));
    std::string const dud = kov({"state", "dud"}, 0);
    EXPECT_THAT(dud, HasSubstr("DISK UTILIZATION MANAGER INFORMATION\n" + std::string(28, '-') + "\n"));
    EXPECT_THAT(kov({"state", "rmx"}, 1), HasSubstr("\nNo matching manager found\n"));

    kov({"metacheck", "ext", "zm", "verbose"}, 0);
    EXPECT_TRUE(
        eventually([&] { return mKovd.output().find("All checks passed.\n") != std::string::npos; }, 60))
        << mKovd.output();
    EXPECT_THAT(mKovd.output(), HasSubstr("Running external metacheck on module zm only\n"));

    EXPECT_THAT(kov({"SpinDownTime", "0"}, 1), HasSubstr("SpinDownTime  invalid\n"));
    EXPECT_THAT(kov({"SlotPowerCycle", "4"}, 1), HasSubstr("drive number is invalid\n"));
    EXPECT_THAT(kov({"ProtectionMode", "off"}, 1), HasSubstr("usage: ProtectionMode [on]\n"));
    EXPECT_THAT(kov({"wv"}, 0), HasSubstr("Windview logging stopped\n"));
    std::string const clt = kov({"dumpclt", "0", "0", "300"}, 0);
    EXPECT_THAT(clt, HasSubstr("Too many clusters requested; limiting request to 258 clusters\n"));
    EXPECT_THAT(kov({"crash"}, 1),
                HasSubstr("Append the word \"confirm\" to deliberately crash the system\n"));
}

}  // namespace
