/*
 * Sets up and clears away what a test needs outside its own code: temp directories, boxes, tasks
 * and child processes, with bounded waits and searches in printed text. Boxes are made under
 * makeTempDir, which prefers the directory that claimTempRoot puts in KOV_TEST_TMP. Child
 * processes inherit that variable, so their temp directories land under the same root. The program
 * runners are built on Child: start, then wait, with the output read back from a file.
 */
#include "support/Helpers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/Clock.h"
#include "platform/FileUtil.h"
#include "platform/Kernel.h"
#include "platform/Tasks.h"

namespace kovtest {

void BoxTest::SetUp() {
    mBox = makeBox(4, mBoxDiskBytes);
    ASSERT_EQ(kernelBind(mBox.c_str()), OK);
}

// Unbinds before the box's files are removed, and puts the process-wide time scale back to 1 for
// the next test.
void BoxTest::TearDown() {
    kernelUnbind();
    timeScaleSet(1);
    removeBox(mBox);
}

// A test of another fixture in the same binary may have unbound it (or bound a box of its own):
// bound again, the kernel side's regions are in place for the next test.
void ProcessBoxTest::SetUp() {
    if (mBox.empty()) {
        mBox = makeBox();
    }
    if (kernelBoxDir() != mBox) {
        ASSERT_EQ(kernelBind(mBox.c_str()), OK);
    }
}

// Leaves the box bound and on disk, since the next SetUp reuses it; only the time scale is reset.
void ProcessBoxTest::TearDown() {
    timeScaleSet(1);
}

// True only when this call made the directory. A process that inherits the variable gets false,
// which tells it that the root is not its own to release. A failed mkdtemp gives false too.
bool claimTempRoot() {
    const char* root = std::getenv("KOV_TEST_TMP");
    if (root != nullptr && *root != '\0') {
        return false;
    }
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kov-test-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer ending in a null.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        return false;
    }
    ::setenv("KOV_TEST_TMP", buf.data(), 1);
    return true;
}

void releaseTempRoot() {
    const char* root = std::getenv("KOV_TEST_TMP");
    if (root != nullptr && *root != '\0') {
        platform::removeTree(root);
    }
}

std::string makeTempDir(const char* tag) {
    const char* root = std::getenv("KOV_TEST_TMP");
    const char* base = std::getenv("TMPDIR");
    std::string parent = root && *root ? root : (base && *base ? base : "/tmp");
    std::string pattern = parent + "/" + tag + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return {};
    }
    return buf.data();
}

void useSmallRegions(const std::string& box) {
    BoxState config;
    config.load(box + "/flash/FlashConfigData");
    config.set("regionscalefactor", "16");
    EXPECT_TRUE(config.save(box + "/flash/FlashConfigData"));
}

void useTimeScale(const std::string& box, int scale) {
    std::ofstream out(box::kernelFile(box, "timescale"));
    out << scale << "\n";
    EXPECT_TRUE(out.flush()) << "no time scale on " << box;
}

// Looks for the line's characters in order, with others allowed between them: "abc" is found in
// "aXbYc". A start that runs out of its window is given up and the next occurrence of the first
// character is tried. For a line of 3 characters the window is 4 * 3 + 64 = 76.
bool printedThrough(const std::string& text, const std::string& line) {
    if (line.empty()) {
        return true;
    }
    // Another task's line runs through it, not a whole log: the characters lie close together.
    size_t const span = 4 * line.size() + 64;
    for (size_t start = text.find(line[0]); start != std::string::npos;
         start = text.find(line[0], start + 1)) {
        size_t const end = std::min(text.size(), start + span);
        size_t at = start + 1;
        size_t matched = 1;
        while (matched < line.size() && at < end) {
            if (text[at++] == line[matched]) {
                ++matched;
            }
        }
        if (matched == line.size()) {
            return true;
        }
    }
    return false;
}

// The box is a subdirectory of a fresh temp directory, which leaves room beside it for files such
// as runKov's output. A failed creation is recorded as a test failure, but the path is still
// returned.
std::string makeBox(int disks, uint64_t bytes) {
    std::string dir = makeTempDir("box");
    std::string error;
    if (!box::create(dir + "/box", disks, bytes, &error)) {
        ADD_FAILURE() << error;
    }
    return dir + "/box";
}

// Strips the last path part to remove the temp directory around the box as well:
// "/tmp/box-a1b2c3/box" removes "/tmp/box-a1b2c3".
void removeBox(const std::string& dir) {
    if (!dir.empty()) {
        platform::removeTree(dir.substr(0, dir.rfind('/')));
    }
}

namespace {
// Owns the body for the task's life: a task deleted inside it unwinds through here and frees it.
int runBody(std::function<void()>* body) {
    std::unique_ptr<std::function<void()>> owned(body);
    (*owned)();
    return 0;
}
}  // namespace

// The body moves to the heap because the task can outlive this call. A spawned task owns it
// through runBody; when the spawn fails, nobody else will free it, so it is deleted here.
TASK_ID spawnTask(const char* name, std::function<void()> body, int priority) {
    auto* heap = new std::function<void()>(std::move(body));
    TASK_ID id = taskSpawn(name, priority, VX_FP_TASK, 65536, runBody, TASK_ARG(heap));
    if (id == ERROR) {
        delete heap;
    }
    return id;
}

// The condition is tested before the clock, so it runs at least once, and once more after the
// sleep that crosses the deadline.
bool eventually(const std::function<bool()>& done, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// _Exit runs no destructors or exit handlers, which could themselves block on the tasks that hang.
void exitIfLockedUp(bool finished, const std::string& report) {
    if (!finished) {
        std::fprintf(stderr, "locked up: %s\n", report.c_str());
        std::_Exit(1);
    }
}

[[noreturn]] void exitChild(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

Child::~Child() {
    if (mPid > 0) {
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }
}

bool Child::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const std::string& outputFile) {
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // A variable given in env replaces the inherited one, so the child never sees both entries.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        if (!env.count(entry.substr(0, entry.find('=')))) {
            envStrings.push_back(entry);
        }
    }
    for (auto& [k, v] : env) {
        envStrings.push_back(k + "=" + v);
    }
    // Pointers are taken only once envStrings is complete, as its growth would move the strings.
    std::vector<char*> envp;
    for (std::string& e : envStrings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    int out =
        ::open(outputFile.empty() ? "/dev/null" : outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The argument and environment arrays are built before the fork: in the child of a threaded
    // process, only async-signal-safe calls are allowed until execve.
    mPid = ::fork();
    if (mPid == 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
        // A signal mask survives execve, so signals blocked in the calling thread would stay
        // blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    // True means only that the fork worked. A program that cannot be executed shows up in wait as
    // exit code 127.
    return mPid > 0;
}

// Returns the raw wait status, so exit code 1 comes back as 256. On a timeout the child keeps
// running and can be waited for again.
int Child::wait(double seconds) {
    if (mPid <= 0) {
        return -1;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(mPid, &status, WNOHANG);
        if (r == mPid) {
            // Once reaped, the pid may be reused, so signal and the destructor must no longer act
            // on it.
            mPid = -1;
            return status;
        }
        if (std::chrono::steady_clock::now() > end) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Child::signal(int sig) {
    if (mPid > 0) {
        ::kill(mPid, sig);
    }
}

std::string programPath(const char* name) {
    return std::string(KOV_BIN_DIR) + "/" + name;
}

std::string sourcePath(const char* name) {
    return std::string(KOV_SOURCE_DIR) + "/" + name;
}

std::string selfPath() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

namespace {
// A function-local map is built on first use, so registrations made during static initialization
// find it ready in any order.
std::map<std::string, Helper>& helpers() {
    static std::map<std::string, Helper> h;
    return h;
}
}  // namespace

HelperRegistration::HelperRegistration(const char* name, Helper helper) {
    helpers()[name] = helper;
}

int runHelper(const char* name, int argc, char** argv) {
    auto it = helpers().find(name);
    return it == helpers().end() ? 127 : it->second(argc, argv);
}

std::vector<std::string> commandLine(const char* name, const std::vector<std::string>& words) {
    std::vector<std::string> argv{programPath(name)};
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

// A failed start, a timeout and death by a signal all give -1. After a timeout, Child's destructor
// kills the program.
int runProgram(const char* name, const std::vector<std::string>& words,
               const std::map<std::string, std::string>& env, double seconds) {
    Child child;
    if (!child.start(commandLine(name, words), env)) {
        return -1;
    }
    int status = child.wait(seconds);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string runKov(const std::string& box, std::vector<std::string> words) {
    const std::string output = box + "/../kov.out";
    ::unlink(output.c_str());  // the child appends
    Child kov;
    if (!kov.start(commandLine("kov", words), {{"KOV_BOX", box}}, output)) {
        return {};
    }
    kov.wait(120);
    return readText(output);
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A match must begin a line but need not fill it. In "ab\nb\n", "b" is rejected at 1, found at 3,
// and 4 is returned. A missing line gives npos.
size_t findLinesInOrder(const std::string& text, const std::vector<std::string>& lines, size_t from) {
    for (const std::string& line : lines) {
        size_t at = text.find(line, from);
        while (at != std::string::npos && at != 0 && text[at - 1] != '\n') {
            at = text.find(line, at + 1);
        }
        if (at == std::string::npos) {
            return at;
        }
        from = at + line.size();
    }
    return from;
}

std::string threadStacks(pid_t pid) {
    if (::access("/usr/bin/gdb", X_OK) != 0) {
        return "(no thread stacks: gdb is not installed)\n";
    }
    std::string const output = makeTempDir("stacks") + "/gdb.out";
    Child gdb;
    if (!gdb.start(
            {"/usr/bin/gdb", "-batch", "-nx", "-p", std::to_string(pid), "-ex", "thread apply all bt 30"}, {},
            output) ||
        gdb.wait(120) < 0) {
        return "(no thread stacks: gdb did not attach)\n" + readText(output);
    }
    std::string const stacks = readText(output);
    ::unlink(output.c_str());
    ::rmdir(output.substr(0, output.rfind('/')).c_str());
    return stacks;
}

pid_t firstChildOf(pid_t pid) {
    std::string const children =
        readText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    // The file lists pids separated by spaces and atoi reads the first; an empty or unreadable
    // file gives 0, hence -1.
    int const child = std::atoi(children.c_str());
    return child > 0 ? pid_t(child) : -1;
}

std::vector<uint8_t> randomBytes(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> data(bytes);
    std::mt19937 random(seed);
    // Only whole words are filled: with 10 bytes, the last two stay zero.
    for (size_t i = 0; i + 4 <= bytes; i += 4) {
        uint32_t const word = uint32_t(random());
        std::memcpy(&data[i], &word, 4);
    }
    return data;
}

}  // namespace kovtest
