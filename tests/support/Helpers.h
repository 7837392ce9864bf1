// Test helpers shared by every test binary: a fresh box bound in-process, tasks from lambdas,
// child processes (kovd, kovbox, or this binary as a helper), and polling with a deadline.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/Types.h"

namespace kovtest {

// A fresh box in a temporary directory, with the platform bound to it for the test.
class BoxTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::string mBox;
    uint64_t mBoxDiskBytes = 64ull << 20;  // a derived fixture may change it before SetUp
};

// One box bound for the whole test binary and left bound until it exits, for tests of process-wide
// objects that keep the kernel side's handles from one test to the next (the host transport).
// Every test of such a binary uses it: a BoxTest's unbinding would take the box from under them.
class ProcessBoxTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    static inline std::string mBox;
};

// The folder that holds every temporary directory of this test run (KOV_TEST_TMP, inherited by
// death tests' children). claimTempRoot makes it unless it exists, answering whether this process
// owns it; releaseTempRoot removes it.
bool claimTempRoot();
void releaseTempRoot();

// A new temporary directory (removed by the caller).
std::string makeTempDir(const char* tag);
// A fresh box of `disks` disks of `bytes` each in a new temporary directory.
std::string makeBox(int disks = 4, uint64_t bytes = 64ull << 20);
void removeBox(const std::string& dir);
// Regions a sixteenth of the default size in the box's flash configuration, so that small disks
// hold a new pack's first zones.
void useSmallRegions(const std::string& box);
// The box's time scale for the kovd that starts on it (kernel/timescale): kovd's start and orderly
// stop wait out intervals of their own, seconds each at real time.
void useTimeScale(const std::string& box, int scale);

// Spawns a task that runs `body`; answers its id.
TASK_ID spawnTask(const char* name, std::function<void()> body, int priority = 100);

// Whether `line`'s characters appear in `text` in their order, within four times its length.
// Console lines of several tasks may interleave character by character, so a line another task's
// output ran through still counts.
bool printedThrough(const std::string& text, const std::string& line);

// Polls `done` every few milliseconds until it holds or `seconds` pass.
bool eventually(const std::function<bool()>& done, double seconds = 10);

// Ends the process with `report` on stderr unless `finished`: tasks that locked up keep what every
// later test needs, so nothing else this process could run would end.
void exitIfLockedUp(bool finished, const std::string& report);

// Ends a death test's child with `status` once its output is flushed, without running static
// destructors: the system's tasks still run in the child and would use what those destructors free.
[[noreturn]] void exitChild(int status);

// A child process with its output in a file.
class Child {
  public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // Starts argv[0] (a path) with extra environment entries; output (stdout and stderr) goes to
    // `outputFile`, or /dev/null when empty.
    bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
               const std::string& outputFile = {});
    // Waits up to `seconds` for the child to end; answers the wait status, or -1 on time-out.
    int wait(double seconds);
    void signal(int sig);
    pid_t pid() const { return mPid; }

  private:
    pid_t mPid = -1;
};

// Paths of the built programs and of this test binary.
std::string programPath(const char* name);  // kovd, kovbox, kov
// A built program's command line: its path, then these words.
std::vector<std::string> commandLine(const char* name, const std::vector<std::string>& words);
// A file of the source tree, by its path from the top (tests/support/hostload.py).
std::string sourcePath(const char* name);
std::string selfPath();

// Runs a built program (kovbox, kov) with these words, extra environment entries and no output;
// answers its exit status, or -1 when it did not exit within `seconds`.
int runProgram(const char* name, const std::vector<std::string>& words,
               const std::map<std::string, std::string>& env = {}, double seconds = 60);

// kov with these words on the box, its output in "kov.out" beside the box; what it printed ("" when
// it could not start).
std::string runKov(const std::string& box, std::vector<std::string> words);

// Helpers run as `this-binary --kov-helper NAME ARGS...`.
using Helper = int (*)(int argc, char** argv);
struct HelperRegistration {
    HelperRegistration(const char* name, Helper helper);
};
int runHelper(const char* name, int argc, char** argv);
#define KOV_TEST_HELPER(name)                                                          \
    static int kovHelper_##name(int argc, char** argv);                                \
    static ::kovtest::HelperRegistration kovHelperReg_##name(#name, kovHelper_##name); \
    static int kovHelper_##name([[maybe_unused]] int argc, [[maybe_unused]] char** argv)

std::string readText(const std::string& path);
// Where the last of `lines` ends in `text`, each a whole line (ending in '\n') found after the one
// before, the first at or after `from`; npos when one is missing. Another task's lines may come
// between them.
size_t findLinesInOrder(const std::string& text, const std::vector<std::string>& lines, size_t from = 0);

// Every thread's stack of a running process, for the report of a test that found it locked up
// (through gdb; a line that says so where gdb is not installed or cannot attach).
std::string threadStacks(pid_t pid);
// The first child of a process (kovd under `kovbox run`), or -1.
pid_t firstChildOf(pid_t pid);

// `count` bytes of a seeded generator's 32-bit words (a last partial word left zero): the same
// bytes for the same seed.
std::vector<uint8_t> randomBytes(size_t count, uint32_t seed);

}  // namespace kovtest
