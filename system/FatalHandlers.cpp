// The process's last-resort handlers: an exception nothing caught and a fault signal both end in a
// fatal assertion, whose report names what happened.
#include <cstdio>
#include <string>

#include "system/Main.h"
#include "util/Assert.h"

namespace {

// The signals' names by the target's numbers.
char const* signalName(int number) {
    static char const* const kNames[] = {
        nullptr,     "SIGHUP",  "SIGINT",  "SIGQUIT", "SIGILL",  "SIGTRAP", "SIGABRT", "SIGEMT",  "SIGFPE",
        "SIGKILL",   "SIGBUS",  "SIGSEGV", "SIGFMT",  "SIGPIPE", "SIGALRM", "SIGTERM", "SIGCNCL", "SIGSTOP",
        "SIGTSTP",   "SIGCONT", "SIGCHLD", "SIGTTIN", "SIGTTOU", "SIGRES1", "SIGRES2", "SIGRES3", "SIGRES4",
        "SIGRES5",   "SIGRES6", "SIGRES7", "SIGUSR1", "SIGUSR2", "SIGPOLL", "SIGPROF", "SIGSYS",  "SIGURG",
        "SIGVTALRM", "SIGXCPU", "SIGXFSZ", "SIGEVTS", "SIGEVTD",
    };
    if (number > 0 && number < int(sizeof kNames / sizeof kNames[0])) {
        return kNames[number];
    }
    return number == 48 ? "SIGRTMIN" : number == 63 ? "SIGRTMAX" : "UNKNOWN";
}

}  // namespace

void cplusplusterm() {
    std::printf("Global exception handler called: an exception was not caught\n");
    reportUnaryAssertion(__FILE__, __LINE__, __func__, "0");
}

void SystemSignalHandler(int signalNumber) {
    std::puts((std::string("Signal = ") + signalName(signalNumber)).c_str());
    reportBinaryAssertion(__FILE__, __LINE__, "SystemSignalHandler", "signal",
                          (unsigned long long)signalNumber, "asserted to be ", "!=", "signal",
                          (unsigned long long)signalNumber);
}
