// The log device "diagLog0": the console log that start-up makes the process's standard output and
// error (dup2 onto 1 and 2). It keeps what is written in the box's `diaglog` file (the newest
// 8 MiB of it: beyond that the file moves to `diaglog.old` and starts again) and, in console-and-log
// mode, echoes it to the console the process started with.
//
// Every open is a descriptor of one pipe; a pump thread of the platform copies what arrives to the
// file and the console, so writers never wait for the file beyond the pipe's room. ioctl 0x1000
// chooses the mode (0x1001 log only, 0x1002 console and log, the mode at start); ioctl 0x3000
// copies what the pipe still holds and syncs the file. The process's exit does the same after the
// standard streams are flushed, so nothing written before it is lost. Thread-safe: one lock guards
// the file, the console and the mode.
//
// "diagLog" is the log's reading side: each open (read-only) yields the log's buffered text, the
// newest kLogReadBytes of it as it stood at the open, and then the end of the text.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kLogSetMode = 0x1000;
constexpr intptr_t kLogModeLogOnly = 0x1001;
constexpr intptr_t kLogModeConsoleAndLog = 0x1002;
constexpr int kLogFlush = 0x3000;
constexpr size_t kLogReadBytes = 64 << 10;

// Registers "diagLog0" and "diagLog" on the bound box's `diaglog` (kernelBind does it). The console it echoes
// to is the standard output at the first call.
void logDeviceAdd();
