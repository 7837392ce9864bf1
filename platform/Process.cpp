#include "platform/Process.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <vector>

#include "platform/Fatal.h"
#include "platform/PlainMutex.h"
#include "platform/PlatformInternal.h"

#if defined(KOV_SANITIZE)
#include <sanitizer/lsan_interface.h>
#endif

namespace platform {
namespace {

struct Hooks {
    PlainMutex lock;
    std::vector<void (*)()> list GUARDED_BY(lock);
};

Hooks& hooks() {
    static auto* h = new Hooks;
    return *h;
}

struct LeakHooks {
    PlainMutex lock;
    std::vector<unsigned long (*)()> list GUARDED_BY(lock);
};

LeakHooks& leakHooks() {
    static auto* h = new LeakHooks;
    return *h;
}

// Asked for in so many words: the last detect_leaks in ASAN_OPTIONS is 1.
[[maybe_unused]] bool leakCheckAsked() {
    char const* options = std::getenv("ASAN_OPTIONS");
    char const* last = nullptr;
    for (char const* at = options; at != nullptr && (at = std::strstr(at, "detect_leaks=")) != nullptr;
         at += std::strlen("detect_leaks=")) {
        last = at + std::strlen("detect_leaks=");
    }
    return last != nullptr && last[0] == '1' && (last[1] == '\0' || last[1] == ':');
}

// The counts of what the sanitizer cannot follow, then its heap check with the arena as a root
// (its records hold the only pointers to some heap blocks). Only where asked for: the check stops
// every thread for a moment and scans the arena, which the tests that run under the sanitizer
// without asking for it must not pay at every exit.
void leakCheckBeforeExit() {
#if defined(KOV_SANITIZE)
    if (!exitLeakCheckAsked()) {
        return;
    }
    std::vector<unsigned long (*)()> list;
    {
        PlainMutexHold g(leakHooks().lock);
        list = leakHooks().list;
    }
    for (auto hook : list) {
        hook();
    }
    arenaLeakRoots();
    int const leaked = __lsan_do_recoverable_leak_check();
    std::fprintf(stderr, "kovd leak check: %s\n", leaked == 0 ? "no leaks" : "leaks found (reported above)");
#endif
}

std::atomic<bool> fatalUnderWay{false};

// How the fatal path leaves. A fuzzing build aborts instead, so that the fuzzer reports the fault and
// keeps the input that reached it.
[[noreturn]] void fatalEnd() {
#if defined(KOV_FUZZ)
    std::abort();
#else
    ::_exit(kExitFatal);
#endif
}

// The fatal path ends the process itself; an orderly end meanwhile must not win.
void waitForFatalPath() {
    if (fatalUnderWay.load()) {
        for (;;) {
            ::pause();
        }
    }
}

}  // namespace

void runExitFlush() {
    std::vector<void (*)()> list;
    {
        PlainMutexHold g(hooks().lock);
        list = hooks().list;
    }
    for (auto hook : list) {
        hook();
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    logDeviceDrain();
}

void platformFatal(const char* format, ...) {
    std::fflush(stdout);
    va_list ap;
    va_start(ap, format);
    std::fputs("kovd platform: ", stderr);
    std::vfprintf(stderr, format, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    runExitFlush();
    fatalEnd();
}

}  // namespace platform

STATUS exitFlushHookAdd(void (*hook)()) {
    auto& h = platform::hooks();
    PlainMutexHold g(h.lock);
    if (hook == nullptr || h.list.size() >= 16) {
        return ERROR;
    }
    h.list.push_back(hook);
    return OK;
}

STATUS exitLeakCountAdd(unsigned long (*hook)()) {
    auto& h = platform::leakHooks();
    PlainMutexHold g(h.lock);
    if (hook == nullptr || h.list.size() >= 32) {
        return ERROR;
    }
    h.list.push_back(hook);
    return OK;
}

bool exitLeakCheckAsked() {
#if defined(KOV_SANITIZE)
    static bool const asked = platform::leakCheckAsked();
    return asked;
#else
    return false;
#endif
}

namespace os {

void exit(int status) {
    if (status != kExitFatal) {
        platform::waitForFatalPath();
    }
    if (status == kExitOrderly) {
        platform::kernelOrderlyStop();
    }
    // Before the flush: its report goes through the log device's pipe like any other output.
    platform::leakCheckBeforeExit();
    platform::runExitFlush();
    // A reboot or a crash leaves the sockets for the next start to replace; a stop or a failed
    // start leaves nothing behind.
    if (status == kExitOrderly || status == kExitFailedStart) {
        platform::boxSocketsRemove();
    }
    ::_exit(status);
}

}  // namespace os

void fatalBegin() {
    platform::kernelReasonReopen();
    if (!platform::fatalUnderWay.exchange(true)) {
        std::atexit(platform::waitForFatalPath);  // registered last, so it runs first at exit
    }
}

STATUS saveRegs(REG_SET* /*regs*/) {
    return ERROR;
}

void edrErrorInject(int kind, const char* file, int line, REG_SET* /*regs*/, void* /*address*/,
                    const char* message) {
    std::fflush(stdout);
    std::fprintf(stderr, "fatal error 0x%x reported at %s:%d%s%s\n", kind, file ? file : "?", line,
                 message ? ": " : "", message ? message : "");
    platform::runExitFlush();
    platform::fatalEnd();
}

STATUS wvEvent(int /*eventId*/, const char* /*buffer*/, size_t /*bufSize*/) {
    return OK;
}
