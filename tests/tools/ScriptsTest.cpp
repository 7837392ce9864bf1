// The README's two commands on a fresh machine: scripts/run.sh and scripts/test.sh install what
// they need through one shared set-up step. Probed in its dry run, which says what it would
// install and run and changes nothing, with a search path that lacks the build tools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/Helpers.h"

namespace {

// A folder of the few programs the scripts use before their set-up, as on a machine without the
// build tools.
std::string bareBin() {
    std::string dir = kovtest::makeTempDir("bin");
    for (const char* tool : {"bash", "dirname", "id", "nproc", "cat", "env"}) {
        std::string target = std::string("/usr/bin/") + tool;
        if (::access(target.c_str(), X_OK) != 0) {
            target = std::string("/bin/") + tool;
        }
        EXPECT_EQ(::symlink(target.c_str(), (dir + "/" + tool).c_str()), 0) << tool;
    }
    return dir;
}

struct Outcome {
    int status;
    std::string out;
};

Outcome script(const char* name, const std::string& path) {
    std::string out = kovtest::makeTempDir("out") + "/script.out";
    kovtest::Child child;
    EXPECT_TRUE(child.start({"/bin/bash", std::string(KOV_SOURCE_DIR) + "/scripts/" + name},
                            {{"PATH", path}, {"KOV_SETUP_DRY_RUN", "1"}, {"KOV_BOX", out + ".box"}}, out));
    int status = child.wait(60);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, kovtest::readText(out)};
}

}  // namespace

TEST(Scripts, RunShInstallsTheBuildToolsItLacksLikeTestSh) {
    std::string const bin = bareBin();
    Outcome run = script("run.sh", bin);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("setup: would run: apt-get update\n"), std::string::npos) << run.out;
    size_t install = run.out.find("setup: would run: apt-get install -y --no-install-recommends ");
    ASSERT_NE(install, std::string::npos) << run.out;
    std::string const line = run.out.substr(install, run.out.find('\n', install) - install);
    // The build's tools, and the NBD tools the README talks to the array with.
    for (const char* package : {" cmake", " ninja-build", " g++", " libnbd-bin"}) {
        EXPECT_NE(line.find(package), std::string::npos) << package << "\n" << run.out;
    }

    Outcome test = script("test.sh", bin);
    EXPECT_EQ(test.status, 0) << test.out;
    EXPECT_NE(test.out.find(line), std::string::npos) << "the same step, and more for the tests\n"
                                                      << test.out;
    // The sanitizer build with clang needs the compiler (its runtime is probed by a file that this
    // machine has).
    size_t const at = test.out.find(line);
    std::string const testLine =
        at == std::string::npos ? "" : test.out.substr(at, test.out.find('\n', at) - at) + " ";
    EXPECT_NE(testLine.find(" clang "), std::string::npos) << test.out;
}

TEST(Scripts, NothingIsInstalledWhereEverythingIsThere) {
    Outcome run = script("run.sh", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out.find("would run"), std::string::npos) << run.out;
}
