/*
 * Translates signal numbers between host and target, runs fault handlers in the faulting thread,
 * and turns INT and TERM into one orderly stop. Faults go through faultTrampoline, which looks up
 * the handler by target number and ends the process if it returns. Stops are taken by signalLoop
 * with sigwait, which needs them blocked in the other threads, so signalsStart must run before
 * those are created and inherit its mask.
 */
#include "platform/Signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/PlainMutex.h"
#include "platform/Process.h"
#include "platform/TaskInternal.h"

namespace platform {
namespace {

// `fault` picks the signals for which os::signal installs a real host handler; for the others it
// only stores the pointer.
struct Mapping {
    int host;
    int target;
    bool fault;
};

constexpr Mapping kSignals[] = {
    {SIGHUP, 1, false},   {SIGINT, 2, false},     {SIGQUIT, 3, false},  {SIGILL, 4, true},
    {SIGTRAP, 5, true},   {SIGABRT, 6, true},     {SIGFPE, 8, true},    {SIGKILL, 9, false},
    {SIGBUS, 10, true},   {SIGSEGV, 11, true},    {SIGPIPE, 13, false}, {SIGALRM, 14, false},
    {SIGTERM, 15, false}, {SIGSTOP, 17, false},   {SIGTSTP, 18, false}, {SIGCONT, 19, false},
    {SIGCHLD, 20, false}, {SIGTTIN, 21, false},   {SIGTTOU, 22, false}, {SIGUSR1, 30, false},
    {SIGUSR2, 31, false}, {SIGPOLL, 32, false},   {SIGPROF, 33, false}, {SIGSYS, 34, true},
    {SIGURG, 35, false},  {SIGVTALRM, 36, false}, {SIGXCPU, 37, false}, {SIGXFSZ, 38, false},
};

// Indexed by target number, 1 to 63; slot 0 stays unused. Atomic because the trampoline reads it
// inside a signal handler, where taking a lock could deadlock.
std::atomic<SIGNAL_HANDLER> gHandlers[64];
std::atomic<bool> gInFault{false};
// The stop's hook, and a stop that came before it was set while one is coming.
constinit PlainMutex gHookLock;
void (*gShutdownHook)() GUARDED_BY(gHookLock) = nullptr;
bool gHookComing GUARDED_BY(gHookLock) = false;
bool gStopWaiting GUARDED_BY(gHookLock) = false;
std::atomic<int> gStopSignal{0};
std::atomic<bool> gStarted{false};

const Mapping* byTarget(int sig) {
    for (const Mapping& m : kSignals) {
        if (m.target == sig) {
            return &m;
        }
    }
    return nullptr;
}

const Mapping* byHost(int sig) {
    for (const Mapping& m : kSignals) {
        if (m.host == sig) {
            return &m;
        }
    }
    return nullptr;
}

// Uses write because stdio is not async-signal-safe and may hold a lock the fault interrupted.
void writeStderr(const char* text) {
    ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

void faultTrampoline(int hostSig) {
    // The flag covers the whole process and is never cleared, so a fault in another thread during
    // the handler ends the process too.
    if (gInFault.exchange(true)) {
        writeStderr("fatal signal while handling a fatal signal\n");
        ::_exit(kExitFatal);
    }
    // An abort on the fatal path ends here too, in the guard above, instead of re-entering.
    struct sigaction sa {};
    sa.sa_handler = faultTrampoline;
    // Without SA_NODEFER the signal would stay blocked while its handler runs, and a repeat would
    // not reach the guard.
    sa.sa_flags = SA_NODEFER;
    ::sigaction(SIGABRT, &sa, nullptr);
    const Mapping* m = byHost(hostSig);
    SIGNAL_HANDLER h = m ? gHandlers[m->target].load() : nullptr;
    if (h != SIG_DFL && h != SIG_IGN) {  // SIG_DFL is the null handler
        h(m->target);
    }
    writeStderr("fatal signal\n");
    ::_exit(kExitFatal);
}

void signalLoop() {
    taskAdoptAs("tSigWait", 50);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    bool shuttingDown = false;
    for (;;) {
        int sig = 0;
        // Only the first stop counts; later ones are taken and dropped, so an impatient second INT
        // does not start the hook again.
        if (sigwait(&set, &sig) != 0 || shuttingDown) {
            continue;
        }
        shuttingDown = true;
        // Stored before the hook runs, so the hook can ask orderlyStopSignal which host signal
        // caused the stop.
        gStopSignal = sig;
        void (*hook)() = nullptr;
        {
            PlainMutexHold g(gHookLock);
            hook = gShutdownHook;
            // Decided under the lock the setter also takes: either the hook is seen here, or the
            // setter sees gStopWaiting and runs it. A stop cannot fall between the two.
            if (hook == nullptr && gHookComing) {
                gStopWaiting = true;  // the hook's setter runs it
                continue;
            }
        }
        if (hook == nullptr) {
            os::exit(kExitOrderly);
        }
        hook();
    }
}

}  // namespace

int orderlyStopSignal() {
    return gStopSignal.load();
}

}  // namespace platform

using namespace platform;

namespace os {

int signalToTarget(int hostSignal) {
    const Mapping* m = byHost(hostSignal);
    return m ? m->target : 0;
}

int signalToHost(int targetSignal) {
    const Mapping* m = byTarget(targetSignal);
    return m ? m->host : 0;
}

SIGNAL_HANDLER signal(int sig, SIGNAL_HANDLER handler) {
    taskCheckpoint();
    if (sig < 1 || sig > 63) {
        return SIG_ERR;
    }
    // Stored before the host handler is installed, so a fault that arrives right after finds it.
    SIGNAL_HANDLER previous = gHandlers[sig].exchange(handler);
    const Mapping* m = byTarget(sig);
    if (m != nullptr && m->fault) {
        struct sigaction sa {};
        // Ignoring a fault is treated like the default: the host's own action applies.
        sa.sa_handler = (handler == SIG_DFL || handler == SIG_IGN) ? SIG_DFL : faultTrampoline;
        sa.sa_flags = SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        ::sigaction(m->host, &sa, nullptr);
    }
    return previous;
}

}  // namespace os

void signalShutdownHookSet(void (*hook)()) {
    bool stop = false;
    {
        PlainMutexHold g(gHookLock);
        gShutdownHook = hook;
        stop = gStopWaiting && hook != nullptr;
    }
    // Called after the lock is released, since the hook may take long or never return.
    if (stop) {
        hook();
    }
}

STATUS signalsStart(bool hookComing) {
    if (gStarted.exchange(true)) {
        return ERROR;
    }
    {
        PlainMutexHold g(gHookLock);
        // Set before the thread starts, so a stop already pending sees it and waits for the hook.
        gHookComing = hookComing;
    }
    blockShutdownSignals();
    ::signal(SIGPIPE, SIG_IGN);
    std::thread(signalLoop).detach();
    return OK;
}
