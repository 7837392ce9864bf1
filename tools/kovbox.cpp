// kovbox: the simulated box, for a person or a test. `create` makes a box; `run` powers it:
// starts kovd on it and acts on kovd's exit status (restart after a reboot or a crash, stop after
// an orderly stop, a failed start, or too many crashes), forwarding INT and TERM to kovd. `leds`
// shows the front panel from the box's state, also while kovd is down (its last look); `button`
// holds a front-panel button pressed, also across a start; `mgmt` sends one host management
// command.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/BoxControl.h"
#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/ControlSocket.h"
#include "platform/FrontPanel.h"
#include "platform/PanelButtons.h"
#include "platform/Process.h"
#include "platform/SataBox.h"

namespace {

constexpr int kCrashLimit = 3;  // more crashes than this within the window stop the box
constexpr double kCrashWindowSeconds = 60;

int usage() {
    std::fprintf(
        stderr,
        "usage: kovbox create DIR [--disks N] [--size S]   make a box (default 4 disks of 2G)\n"
        "       kovbox run DIR [-- KOVD-OPTIONS]           power the box: run kovd on it\n"
        "       kovbox insert DIR SLOT [--size S]          put a disk into a slot (made if new)\n"
        "       kovbox remove DIR SLOT                     pull a slot's disk\n"
        "       kovbox temp DIR SLOT CELSIUS | alarm       a drive's temperature, or the over-temperature "
        "alarm\n"
        "       kovbox fault DIR SLOT RULES|clear          driver faults: status=N,delay=MS,\n"
        "                                                  count=N,lba=A-B,cmd=N+N (';' joins rules)\n"
        "       kovbox leds DIR                            the front panel: power, slot and bar LEDs\n"
        "       kovbox button DIR disk-clear|confirm [SECONDS|bounce]\n"
        "                                                  hold a button pressed (default 10 s; 0\n"
        "                                                  releases it; bounce: a worn contact)\n"
        "       kovbox link DIR up|down                    plug the host's cable in or pull it\n"
        "       kovbox mgmt DIR CDB [PAYLOAD]              one host management command (hexadecimal);\n"
        "                                                  prints its status, residual and data\n");
    return 1;
}

int create(int argc, char** argv) {
    if (argc < 1) {
        return usage();
    }
    std::string dir = argv[0];
    int disks = 4;
    uint64_t bytes = 2ull << 30;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--disks" && i + 1 < argc) {
            char* end = nullptr;
            long n = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || n < 0 || n > box::kSlots) {
                std::fprintf(stderr, "kovbox: --disks takes 0 to 4\n");
                return 1;
            }
            disks = int(n);
        } else if (a == "--size" && i + 1 < argc) {
            if (!box::parseSize(argv[++i], &bytes)) {
                std::fprintf(stderr, "kovbox: bad size %s (such as 2G, 512M; a multiple of 512 bytes)\n",
                             argv[i]);
                return 1;
            }
        } else {
            return usage();
        }
    }
    std::string error;
    if (!box::create(dir, disks, bytes, &error)) {
        std::fprintf(stderr, "kovbox: %s\n", error.c_str());
        return 1;
    }
    std::printf("kovbox: made %s with %d disk%s of %llu bytes\n", dir.c_str(), disks, disks == 1 ? "" : "s",
                (unsigned long long)bytes);
    return 0;
}

// `kovbox link DIR up|down`: through kovd when it runs (the host transport hears a link notice),
// else in the state file alone.
int link(int argc, char** argv) {
    struct stat st;
    if (argc != 2 || (std::strcmp(argv[1], "up") != 0 && std::strcmp(argv[1], "down") != 0) ||
        ::stat(box::kernelFile(argv[0], "").c_str(), &st) != 0) {
        return boxFail("usage: kovbox link DIR up|down (DIR a box)");
    }
    int const told = boxTellKovd(argv[0], std::string("link ") + argv[1]);
    return told >= 0 ? told : boxStateSet(argv[0], "link", argv[1]);
}

// `kovbox mgmt DIR CDB [PAYLOAD]`: the host management application's command, through kovd's
// host transport. Prints the answer's status (the transport's 0 or -1 and the result's code),
// residual and data, 16 bytes a line; exits 0 when answered with status 0.
int mgmt(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr,
                     "kovbox: usage: kovbox mgmt DIR CDB [PAYLOAD] (hexadecimal, such as 5a00000100)\n");
        return 1;
    }
    std::string line = std::string("mgmt ") + argv[1];
    if (argc == 3) {
        line += std::string(" ") + argv[2];
    }
    std::string reply;
    if (!controlSend(argv[0], line, &reply) || reply.rfind("ok ", 0) != 0) {
        std::fprintf(stderr, "kovbox: %s\n", reply.c_str());
        return 1;
    }
    char outcome[16] = {};
    int status = 0;
    unsigned code = 0, residual = 0;
    int consumed = 0;
    if (std::sscanf(reply.c_str(), "ok %15s %d %u %u %n", outcome, &status, &code, &residual, &consumed) <
        4) {
        std::fprintf(stderr, "kovbox: unexpected reply: %s\n", reply.c_str());
        return 1;
    }
    std::string data = reply.substr(size_t(consumed));
    std::string cut;  // the answer's size when one control line could not carry all of it
    if (size_t const blank = data.find(' '); blank != std::string::npos) {
        cut = data.substr(blank + 1);
        data.resize(blank);
    }
    std::printf("status %d code 0x%x\nresidual %u\ndata %zu bytes", status, code, residual, data.size() / 2);
    std::printf(cut.empty() ? "\n" : " (the first of %s)\n", cut.c_str());
    for (size_t i = 0; i < data.size(); i += 2) {
        std::printf("%s%.2s", i % 32 == 0 ? "" : " ", data.c_str() + i);
        if (i % 32 == 30 || i + 2 >= data.size()) {
            std::printf("\n");
        }
    }
    return status == 0 ? 0 : 2;
}

int leds(int argc, char** argv) {
    if (argc != 1) {
        return usage();
    }
    struct stat st;
    BoxState state;
    if (::stat(box::kernelFile(argv[0], "").c_str(), &st) != 0 || !state.load(box::statePath(argv[0]))) {
        std::fprintf(stderr, "kovbox: %s is not a box (make one with kovbox create)\n", argv[0]);
        return 1;
    }
    for (const std::string& line : frontPanelLines(state)) {
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

constexpr double kButtonSeconds = 10;

// `kovbox button DIR disk-clear|confirm [SECONDS|bounce]`: the press is a time in the state, so it
// holds across a start of kovd.
int button(int argc, char** argv) {
    struct stat st;
    if (argc < 2 || argc > 3 || ::stat(box::kernelFile(argv[0], "").c_str(), &st) != 0 ||
        (std::strcmp(argv[1], "disk-clear") != 0 && std::strcmp(argv[1], "confirm") != 0)) {
        return boxFail("usage: kovbox button DIR disk-clear|confirm [SECONDS|bounce] (DIR a box)");
    }
    PanelButton const which =
        std::strcmp(argv[1], "disk-clear") == 0 ? PanelButton::DiskClear : PanelButton::Confirm;
    double seconds = kButtonSeconds;
    std::string value;
    if (argc == 3 && std::strcmp(argv[2], "bounce") == 0) {
        value = "bounce";
    } else {
        char* end = argv[argc - 1];
        if (argc == 3) {
            seconds = std::strtod(argv[2], &end);
        }
        if (argc == 3 && (end == argv[2] || *end != '\0' || !(seconds >= 0) || seconds > 1e7)) {
            return boxFail("kovbox button: SECONDS is a number of seconds from 0 to 10000000, or bounce");
        }
        value = panelButtonHeldFor(seconds);
    }
    std::string const key = panelButtonKey(which);
    int told = boxTellKovd(argv[0], "button " + key.substr(key.find('.') + 1) + " " + value);
    return told >= 0 ? told : boxStateSet(argv[0], key, value);
}

volatile sig_atomic_t gChild = 0;
volatile sig_atomic_t gStopping = 0;

void forward(int sig) {
    gStopping = 1;
    if (gChild > 0) {
        ::kill(pid_t(gChild), sig);
    }
}

std::string kovdPath() {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, size_t(n)) : std::string("kovbox");
    return path.substr(0, path.rfind('/') + 1) + "kovd";
}

pid_t startKovd(const std::string& kovd, const std::string& dir, const std::vector<std::string>& options) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("KOV_BOX", dir.c_str(), 1);
        std::vector<char*> args{const_cast<char*>(kovd.c_str())};
        for (const std::string& o : options) {
            args.push_back(const_cast<char*>(o.c_str()));
        }
        args.push_back(nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::execv(kovd.c_str(), args.data());
        std::fprintf(stderr, "kovbox: cannot start %s: %s\n", kovd.c_str(), std::strerror(errno));
        ::_exit(kExitFailedStart);
    }
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

int run(int argc, char** argv) {
    if (argc < 1) {
        return usage();
    }
    char resolved[PATH_MAX];
    struct stat st;
    if (::realpath(argv[0], resolved) == nullptr ||
        ::stat((std::string(resolved) + "/kernel").c_str(), &st) != 0) {
        std::fprintf(stderr, "kovbox: %s is not a box (make one with kovbox create)\n", argv[0]);
        return 1;
    }
    std::string dir = resolved;
    std::vector<std::string> options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") != 0 || !options.empty()) {
            options.push_back(argv[i]);
        }
    }
    struct sigaction sa {};
    sa.sa_handler = forward;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    std::string kovd = kovdPath();
    std::deque<std::chrono::steady_clock::time_point> crashes;
    for (;;) {
        pid_t pid = startKovd(kovd, dir, options);
        if (pid < 0) {
            std::fprintf(stderr, "kovbox: cannot fork: %s\n", std::strerror(errno));
            return 1;
        }
        gChild = pid;
        int status = waitFor(pid);
        gChild = 0;
        bool crashed = WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == kExitFatal);
        bool rebooted = WIFEXITED(status) && WEXITSTATUS(status) == kExitReboot;
        if (gStopping) {
            return WIFEXITED(status) && WEXITSTATUS(status) == kExitOrderly ? 0 : 1;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == kExitOrderly) {
            return 0;
        }
        if (rebooted) {
            std::fprintf(stderr, "kovbox: kovd rebooted; starting it again\n");
            continue;
        }
        if (!crashed) {
            std::fprintf(stderr, "kovbox: kovd stopped with status %d\n",
                         WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            return 1;
        }
        auto now = std::chrono::steady_clock::now();
        crashes.push_back(now);
        while (std::chrono::duration<double>(now - crashes.front()).count() > kCrashWindowSeconds) {
            crashes.pop_front();
        }
        if (WIFSIGNALED(status)) {
            std::fprintf(stderr, "kovbox: kovd was killed by signal %d\n", WTERMSIG(status));
        } else {
            std::fprintf(stderr, "kovbox: kovd ended on a fatal error\n");
        }
        if (int(crashes.size()) > kCrashLimit) {
            std::fprintf(stderr, "kovbox: kovd crashed %zu times within %.0f seconds; stopping\n",
                         crashes.size(), kCrashWindowSeconds);
            return 1;
        }
        std::fprintf(stderr, "kovbox: starting kovd again\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    std::string command = argv[1];
    if (command == "create") {
        return create(argc - 2, argv + 2);
    }
    if (command == "run") {
        return run(argc - 2, argv + 2);
    }
    if (command == "leds") {
        return leds(argc - 2, argv + 2);
    }
    if (command == "button") {
        return button(argc - 2, argv + 2);
    }
    if (command == "link") {
        return link(argc - 2, argv + 2);
    }
    if (command == "mgmt") {
        return mgmt(argc - 2, argv + 2);
    }
    if (command == "insert" || command == "remove" || command == "fault" || command == "temp") {
        return sataBoxCommand(command, argc - 2, argv + 2);
    }
    return usage();
}
