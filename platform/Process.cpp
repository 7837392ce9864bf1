#include "platform/Process.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

#include "platform/Fatal.h"
#include "platform/PlatformInternal.h"

namespace platform {
namespace {

struct Hooks {
    std::mutex lock;
    std::vector<void (*)()> list;
};

Hooks& hooks() {
    static auto* h = new Hooks;
    return *h;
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
        std::lock_guard<std::mutex> g(hooks().lock);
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
    std::lock_guard<std::mutex> g(h.lock);
    if (hook == nullptr || h.list.size() >= 16) {
        return ERROR;
    }
    h.list.push_back(hook);
    return OK;
}

namespace os {

void exit(int status) {
    if (status != kExitFatal) {
        platform::waitForFatalPath();
    }
    if (status == kExitOrderly) {
        platform::kernelOrderlyStop();
    }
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
