// Signals as the system sees them. Numbers are the target's: the faults reach the
// system's handler under those numbers (so its messages name them right), in the faulting task.
// INT and TERM never reach a handler: a platform thread ("tSigWait") takes them and calls the
// orderly-shutdown hook. PIPE is ignored; every other signal keeps the host's default, so a
// terminal resize or a child's exit never stops the array.
#pragma once

#include "platform/Types.h"

// The target's numbers of the signals the platform maps.
namespace signo {
constexpr int kSigInt = 2;
constexpr int kSigIll = 4;
constexpr int kSigTrap = 5;
constexpr int kSigAbrt = 6;
constexpr int kSigFpe = 8;
constexpr int kSigBus = 10;
constexpr int kSigSegv = 11;
constexpr int kSigPipe = 13;
constexpr int kSigTerm = 15;
constexpr int kSigSys = 34;
}  // namespace signo

typedef void (*SIGNAL_HANDLER)(int);

namespace os {

// Installs `handler` for signal `sig` (the target's numbering) and answers the previous one. For a
// fault the handler runs in the faulting task; if it returns, or a second fault arrives while it
// runs (an abort on the fatal path), the process ends with status 4. For other numbers the
// handler is recorded only. SIG_ERR for a number outside 1..63.
SIGNAL_HANDLER signal(int sig, SIGNAL_HANDLER handler);

// Translations between the host's numbers and the target's; 0 for a signal without one.
int signalToTarget(int hostSignal);
int signalToHost(int targetSignal);

}  // namespace os

// The hook INT and TERM reach (the one "exit confirm" uses); it runs once, on the signal thread,
// and is expected to end the process. Without a hook the process exits with status 0, unless the
// start said one is coming: then a stop that came first waits for it, and this call runs it on
// the caller's thread.
void signalShutdownHookSet(void (*hook)());

// Blocks INT and TERM in the caller and starts the signal thread; PIPE is ignored from here on.
// kovd calls it first thing in main, before any task exists, with `hookComing`: its start sets
// the hook once it can stop in order, and a stop signal sent before then (the box's control
// socket already answers) is not lost to a bare exit beside a start that goes on. ERROR if it was
// already started.
STATUS signalsStart(bool hookComing = false);
