/*
 * Each ending of a process is tried inside EXPECT_EXIT, which runs its statement in a child
 * process, so the hooks and signal handlers installed there never reach the parent or a later
 * test. The parent then checks two things: the exit status and what the child wrote to stderr. The
 * two helpers print the marker lines which those patterns look for.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/Fatal.h"
#include "platform/Process.h"
#include "platform/Signals.h"

namespace {
void announceFlush() {
    std::fputs("flush hook ran\n", stderr);
}
void reportSignal(int sig) {
    std::fprintf(stderr, "handler got %d\n", sig);
    std::abort();  // the fatal path must not come back through SIGABRT
}
}  // namespace

TEST(FatalPath, EdrErrorInjectEndsWithStatusFourAfterTheFlushHooks) {
    EXPECT_EXIT(
        {
            exitFlushHookAdd(announceFlush);
            REG_SET regs;
            edrErrorInject(EDR_FACILITY_RTP_FATAL, "x.cpp", 7, saveRegs(&regs) == OK ? &regs : nullptr,
                           nullptr, nullptr);
        },
        testing::ExitedWithCode(kExitFatal), "0x101 reported at x.cpp:7(.|\n)*flush hook ran");
}

TEST(FatalPath, FaultsReachTheHandlerInTheTargetsNumbering) {
    // The two numberings differ in places: on x86 Linux SIGBUS is 7, while the target's number is
    // 10, so the handler must print 10.
    struct Case {
        int host;
        int target;
    } cases[] = {{SIGSEGV, 11}, {SIGBUS, 10}, {SIGILL, 4}, {SIGFPE, 8},
                 {SIGABRT, 6},  {SIGTRAP, 5}, {SIGSYS, 34}};
    for (const Case& c : cases) {
        EXPECT_EQ(os::signalToTarget(c.host), c.target);
        EXPECT_EQ(os::signalToHost(c.target), c.host);
        EXPECT_EXIT(
            {
                os::signal(c.target, reportSignal);
                ::raise(c.host);
            },
            testing::ExitedWithCode(kExitFatal), "handler got " + std::to_string(c.target) + "\n");
    }
    EXPECT_EQ(os::signal(0, reportSignal), SIG_ERR);
}

TEST(FatalPath, OsExitRunsTheFlushHooks) {
    EXPECT_EXIT(
        {
            exitFlushHookAdd(announceFlush);
            os::exit(3);
        },
        testing::ExitedWithCode(3), "flush hook ran");
}

TEST(FatalPath, AnOrderlyEndWhileAFatalErrorIsReportedWaitsForItsStatus) {
    for (bool viaOsExit : {true, false}) {
        EXPECT_EXIT(
            {
                fatalBegin();
                std::thread([] {
                    // The delay lets the orderly exit start first. Since fatalBegin() has already
                    // run, that exit must wait for the report and end with kExitFatal, not its own
                    // status.
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    edrErrorInject(EDR_FACILITY_RTP_FATAL, "x.cpp", 9, nullptr, nullptr, nullptr);
                }).detach();
                if (viaOsExit) {
                    os::exit(kExitOrderly);
                }
                std::exit(0);  // as main returning does
            },
            testing::ExitedWithCode(kExitFatal), "0x101 reported at x.cpp:9");
    }
}
