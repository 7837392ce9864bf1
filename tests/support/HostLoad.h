// The shared host write load (tests/support/hostload.py) run against a box's nbd.sock: a run in
// the background or to its end, and the check of every sector its journal covers. The journal (the
// state file) outlives kovd's restarts, so runs on one state file add up and one check covers them
// all. Its output goes to a file beside the state file.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/Helpers.h"

namespace kovtest {

class HostLoad {
  public:
    // hostload.py's exit statuses.
    static constexpr int kDone = 0;
    static constexpr int kCouldNotStart = 1;  // run; for check: mismatches
    static constexpr int kMismatches = 1;
    static constexpr int kServerGone = 3;  // run; for check: the LUN could not be read
    static constexpr int kWriteErrors = 4;

    struct Options {
        double seconds = 0;  // 0 and no bytes: until the server goes or stop()
        uint64_t bytes = 0;
        int inflight = 8;
        int64_t seed = -1;  // -1: a random one
        int maxSectors = 2048;
    };

    // The load on `box`'s nbd.sock, export `exportName`, with its journal in `state`.
    HostLoad(std::string box, std::string state, std::string exportName = "lun0")
        : mBox(std::move(box)), mState(std::move(state)), mExport(std::move(exportName)) {}
    HostLoad(HostLoad const&) = delete;
    HostLoad& operator=(HostLoad const&) = delete;

    // Whether the interpreter and its NBD binding are installed (python3-libnbd).
    static bool available() {
        return ::access(kPython, X_OK) == 0 && ::access("/usr/lib/python3/dist-packages/nbd.py", R_OK) == 0;
    }

    // Starts a run in the background.
    bool start() { return start(Options{}); }
    bool start(Options const& options) {
        std::vector<std::string> argv = words("run");
        if (options.seconds > 0) {
            argv.insert(argv.end(), {"--seconds", std::to_string(options.seconds)});
        } else if (options.bytes > 0) {
            argv.insert(argv.end(), {"--bytes", std::to_string(options.bytes)});
        }
        argv.insert(argv.end(), {"--inflight", std::to_string(options.inflight), "--max-sectors",
                                 std::to_string(options.maxSectors)});
        if (options.seed >= 0) {
            argv.insert(argv.end(), {"--seed", std::to_string(options.seed)});
        }
        mRun = std::make_unique<Child>();
        return mRun->start(argv, {}, outputFile());
    }
    bool running() const { return mRun != nullptr; }
    // Asks a background run to end (it lets the writes in flight finish).
    void stop() {
        if (mRun) {
            mRun->signal(SIGTERM);
        }
    }
    // Waits for the background run's end; its exit status, or -1 when it did not end in time
    // (it is then killed).
    int wait(double seconds) {
        if (!mRun) {
            return -1;
        }
        int const status = mRun->wait(seconds);
        mRun.reset();
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // A run to its end.
    int run(Options const& options, double timeout) { return start(options) ? wait(timeout) : -1; }

    // Checks every sector the journal covers ("crash": what completed FLUSHes and FUA writes
    // covered; "clean": every answered write, after an orderly stop); its exit status.
    int check(char const* mode, double timeout = 300) {
        std::vector<std::string> argv = words("check");
        argv.insert(argv.end(), {"--mode", mode});
        Child c;
        if (!c.start(argv, {}, outputFile())) {
            return -1;
        }
        int const status = c.wait(timeout);
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Everything the runs and checks printed, and the last line of it (a run's or check's summary).
    std::string output() const { return readText(outputFile()); }
    std::string lastLine() const {
        std::string text = output();
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text.substr(text.rfind('\n') + 1);
    }
    std::string outputFile() const { return mState + ".out"; }

  private:
    static constexpr char const* kPython = "/usr/bin/python3";  // where python3-libnbd installs

    std::vector<std::string> words(char const* command) const {
        return {kPython,
                sourcePath("tests/support/hostload.py"),
                command,
                "--socket",
                mBox + "/nbd.sock",
                "--state",
                mState,
                "--export",
                mExport};
    }

    std::string mBox;
    std::string mState;
    std::string mExport;
    std::unique_ptr<Child> mRun;
};

}  // namespace kovtest

// Skips the test when the load's interpreter or NBD binding is missing.
#define KOV_REQUIRE_HOSTLOAD()                                                                           \
    do {                                                                                                 \
        if (!::kovtest::HostLoad::available()) {                                                         \
            GTEST_SKIP() << "python3-libnbd is not installed (Debian package python3-libnbd); skipping"; \
        }                                                                                                \
    } while (0)
