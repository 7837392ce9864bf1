// Ending the process. A reboot, a fatal end and an orderly exit all leave with _exit after the
// flush hooks have run: static destructors must not run while tasks live. Thread-safe.
#pragma once

#include "platform/Types.h"

// Exit statuses of kovd, as the box's supervisor reads them.
constexpr int kExitOrderly = 0;
constexpr int kExitFailedStart = 1;
constexpr int kExitReboot = 3;
constexpr int kExitFatal = 4;

// Adds a hook that runs (in the order added, up to 16) before any of these ends: the system
// flushes what it must keep (logs, disk caches) there. Hooks must not block for long.
STATUS exitFlushHookAdd(void (*hook)());

namespace os {

// Runs the flush hooks, flushes the standard streams and ends the process with `status`; an
// orderly stop (status 0) also removes the box's sockets kovd made.
[[noreturn]] void exit(int status);

}  // namespace os
