// The system manager's console commands through kov on a running box with a loaded pack, when the
// step under them is refused: a slot's power switch the driver fails, a pack name the pack will
// not take, a LUN size the flash cannot store. kov exits 1 after the command's own line, and
// what was asked for did not happen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/BoxPrograms.h"
#include "support/Helpers.h"
#include "support/KovdRun.h"

using kovtest::Child;
using kovtest::readText;
using testing::HasSubstr;
using testing::Not;

namespace {

constexpr uint64_t kDiskBytes = 300000ull * 512;

class ConsoleRefusalsOnKovd : public ::testing::Test {
  protected:
    void SetUp() override {
        mBox = kovtest::makeBox(4, kDiskBytes);
        kovtest::useSmallRegions(mBox);
        kovtest::useTimeScale(mBox, 20);
        mKovd.start(mBox);
        ASSERT_EQ(kovtest::runProgram("kov", {"--wait", "120"}, {{"KOV_BOX", mBox}}, 150), 0)
            << mKovd.output();
    }
    void TearDown() override {
        if (mKovd.running()) {
            mKovd.kill();
        }
        kovtest::removeBox(mBox);
    }
    // kov with these words: its output; its exit status checked.
    std::string kov(std::vector<std::string> const& words, int expected) const {
        std::string const out = mBox + "/../kov.out";
        ::unlink(out.c_str());
        Child child;
        EXPECT_TRUE(child.start(kovtest::commandLine("kov", words), {{"KOV_BOX", mBox}}, out));
        int const ended = child.wait(300);
        EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == expected) << words[0] << " " << ended << "\n"
                                                                        << readText(out);
        return readText(out);
    }

    std::string mBox;
    kovtest::KovdRun mKovd;
};

TEST_F(ConsoleRefusalsOnKovd, ACommandWhoseStepIsRefusedExitsOneAndChangesNothing) {
    // The driver fails the slot's next power command: the disk stays in the pack.
    ASSERT_EQ(kovtest::runProgram("kovbox", {"fault", mBox, "3", "status=2,cmd=21,count=1"}), 0);
    std::string const removed = kov({"removeDisk", "3"}, 1);
    EXPECT_THAT(
        removed,
        HasSubstr(">>>> SM::removeDiskCommand: PowerDownDrive: Power-down command Failed with Error\n"));
    EXPECT_THAT(removed, Not(HasSubstr(". Removed Disk: 3")));

    // A name with a control character is refused by the pack, which keeps its own.
    std::string const named = kov({"setPackName", "bad\x01name"}, 1);
    EXPECT_THAT(named, HasSubstr("Set pack name returned completed with status StatusCode::BadCommand\n"));

    // The flash cannot store the new size (its rewrite's file is a folder): nothing is resized.
    std::string const blocker = mBox + "/flash/FlashConfigData.tmp";
    ASSERT_EQ(::mkdir(blocker.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((blocker + "/in").c_str(), 0755), 0);
    std::string const resized = kov({"resizeLuns", "2"}, 1);
    EXPECT_THAT(resized, HasSubstr("Attempting to resize LUNS to 2TiB\n"));
    EXPECT_THAT(resized, HasSubstr("LUN resizing returned StatusCode::InternalError\n"));
    ASSERT_EQ(::rmdir((blocker + "/in").c_str()), 0);
    ASSERT_EQ(::rmdir(blocker.c_str()), 0);
    EXPECT_THAT(readText(mBox + "/flash/FlashConfigData"), Not(HasSubstr("maxlunsize")));

    // The pack still has its four members (kovbox status exits 0 only for a healthy array), and
    // no resize began.
    int healthy = -1;
    std::string const status = kovtest::runOnBox(mBox, "kovbox", {"status", mBox}, &healthy);
    EXPECT_EQ(healthy, 0) << status;
    EXPECT_THAT(mKovd.output(), Not(HasSubstr("SM:ChangeLUNSize, waiting")));
}

}  // namespace
