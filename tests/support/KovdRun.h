// kovd on a box as the whole-process tests run it: started with its options and the box in its
// environment, its output in "kovd.out" beside the box (emptied at each start, so each start is read
// alone), the end of its start awaited, and stopped in order or killed.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/BoxLayout.h"
#include "support/Helpers.h"

namespace kovtest {

class KovdRun {
  public:
    KovdRun() = default;
    KovdRun(KovdRun const&) = delete;
    KovdRun& operator=(KovdRun const&) = delete;

    // Starts kovd on the box; with `wait`, returns at the end of its start (the flash image
    // duplicated, its last step).
    void start(std::string const& box, std::vector<std::string> const& options = {}, bool wait = true) {
        mBox = box;
        std::vector<std::string> argv{programPath("kovd")};
        argv.insert(argv.end(), options.begin(), options.end());
        ::unlink(box::kernelFile(mBox, "flash-duplicates").c_str());
        ::truncate(outputFile().c_str(), 0);  // the child appends
        mChild = std::make_unique<Child>();
        std::map<std::string, std::string> env = mEnvironment;
        env["KOV_BOX"] = mBox;
        ASSERT_TRUE(mChild->start(argv, env, outputFile()));
        if (wait) {
            waitStarted();
        }
    }
    void waitStarted() const {
        ASSERT_TRUE(
            eventually([&] { return readText(box::kernelFile(mBox, "flash-duplicates")) == "1\n"; }, 60))
            << output();
    }
    // SIGTERM, and an orderly exit with status 0 expected.
    void stop() {
        mChild->signal(SIGTERM);
        int const status = mChild->wait(60);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output();
        mChild.reset();
    }
    void kill() {
        mChild->signal(SIGKILL);
        mChild->wait(60);
        mChild.reset();
    }
    // One start to its end and an orderly stop; what it printed.
    std::string oneStart(std::string const& box, std::vector<std::string> const& options = {}) {
        start(box, options);
        stop();
        return output();
    }

    // Entries added to the environment of every later start.
    void environment(std::map<std::string, std::string> entries) { mEnvironment = std::move(entries); }

    bool running() const { return mChild != nullptr; }
    Child& child() { return *mChild; }
    // Forgets a process that ended by other means.
    void ended() { mChild.reset(); }
    std::string outputFile() const { return mBox + "/../kovd.out"; }
    std::string output() const { return readText(outputFile()); }

  private:
    std::string mBox;
    std::map<std::string, std::string> mEnvironment;
    std::unique_ptr<Child> mChild;
};

}  // namespace kovtest
