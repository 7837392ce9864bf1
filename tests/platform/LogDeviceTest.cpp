// The log device "diagLog0" as start-up uses it: made the standard output and error of a process,
// it keeps everything in the box's diaglog and echoes it to the console only in console-and-log
// mode; what is written just before the process ends is not lost, and the file starts again once
// it passes its size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/Io.h"
#include "platform/Kernel.h"
#include "platform/LogDevice.h"
#include "platform/Process.h"
#include "support/Helpers.h"

namespace {

// Redirects both standard streams onto the log device, writes in both modes, then `bulk` bytes in
// log-only mode, and ends without an explicit flush.
KOV_TEST_HELPER(logDeviceWriter) {
    if (kernelBind(argv[0]) != OK) {
        return 2;
    }
    long const bulk = std::atol(argv[1]);
    std::printf("before the redirection\n");
    std::fflush(stdout);
    int log = os::open("diagLog0", O_RDWR);
    if (log < 0 || os::dup2(log, 1) < 0 || os::dup2(log, 2) < 0) {
        return 3;
    }
    std::printf("console and log\n");
    std::fflush(stdout);
    std::fprintf(stderr, "an error line\n");
    if (os::ioctl(log, kLogSetMode, kLogModeLogOnly) != 0 || os::ioctl(log, kLogSetMode, 7) != -1) {
        return 4;
    }
    std::printf("log only\n");
    std::string const line(99, 'x');
    for (long written = 0; written < bulk; written += 100) {
        std::printf("%s\n", line.c_str());
    }
    std::printf("the last line\n");
    os::exit(0);
}

class LogDevice : public ::testing::Test {
  protected:
    void SetUp() override { mBox = kovtest::makeBox(0); }
    void TearDown() override { kovtest::removeBox(mBox); }

    // Runs the writer; answers what reached its console.
    std::string runWriter(long bulk) {
        std::string console = mBox + "/../console.out";
        kovtest::Child child;
        EXPECT_TRUE(
            child.start({kovtest::selfPath(), "--kov-helper", "logDeviceWriter", mBox, std::to_string(bulk)},
                        {}, console));
        int status = child.wait(60);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return kovtest::readText(console);
    }

    std::string mBox;
};

TEST_F(LogDevice, KeepsBothStreamsAndEchoesThemOnlyInConsoleAndLogMode) {
    std::string const console = runWriter(0);
    std::string const echoed = "before the redirection\nconsole and log\nan error line\n";
    ASSERT_GE(console.size(), echoed.size()) << console;
    EXPECT_EQ(console.substr(console.size() - echoed.size()), echoed)
        << "after the static constructors' lines";
    EXPECT_EQ(kovtest::readText(mBox + "/diaglog"),
              "console and log\nan error line\nlog only\nthe last line\n");
}

TEST_F(LogDevice, StartsItsFileAgainOnceItPassesEightMebibytes) {
    runWriter(9 << 20);
    struct stat old, now;
    ASSERT_EQ(::stat((mBox + "/diaglog.old").c_str(), &old), 0);
    ASSERT_EQ(::stat((mBox + "/diaglog").c_str(), &now), 0);
    EXPECT_LE(old.st_size, 8 << 20);
    EXPECT_GT(old.st_size, 7 << 20);
    EXPECT_LT(now.st_size, 2 << 20);
    std::string const tail = kovtest::readText(mBox + "/diaglog");
    EXPECT_EQ(tail.substr(tail.size() - 14), "the last line\n");
}

}  // namespace
