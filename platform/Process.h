// Ending the process. A reboot, a fatal end and an orderly exit all leave with _exit after the
// flush hooks have run: static destructors must not run while tasks live. Thread-safe.
#pragma once

#include "platform/Types.h"

// Exit statuses of kovd, as the box's supervisor reads them.
constexpr int kExitOrderly = 0;
constexpr int kExitFailedStart = 1;
constexpr int kExitReboot = 3;
constexpr int kExitFatal = 4;

// Adds a hook that runs (in the order added, up to 16) before any of these ends and before the
// standard streams and the log device are drained. The trace streams add one (the unfinished lines
// tasks hold); tests use it to print what stood at the moment of a reboot or a fatal end. Hooks must
// not block for long.
STATUS exitFlushHookAdd(void (*hook)());

// The leak check before an exit through os::exit, in the sanitizer build when it
// is asked for (the last detect_leaks in ASAN_OPTIONS is 1): every hook (up to 32) prints on
// standard error what it holds that the sanitizer cannot follow (a pool's slots in the arena) and
// answers the count; then the sanitizer reports the heap blocks nothing points to, the arena
// counted as a root, and "kovd leak check: no leaks" or "kovd leak check: leaks found" ends it.
// The exit status stays what the caller asked for. Elsewhere hooks are kept but never run.
STATUS exitLeakCountAdd(unsigned long (*hook)());
// Whether this process runs that check at its exit.
bool exitLeakCheckAsked();

namespace os {

// Runs the flush hooks, flushes the standard streams, runs the leak check (see exitLeakCountAdd)
// and ends the process with `status`; an orderly stop (status 0) also removes the box's sockets
// kovd made.
[[noreturn]] void exit(int status);

}  // namespace os
