// The fatal path's hand-over to the operating system, and the system-trace marks.
#pragma once

#include <cstddef>

#include "platform/Types.h"

// A saved register set. Linux gives a user task no such thing; the record exists so the fatal path
// has something to pass.
struct REG_SET {
    unsigned long reg[16];
};

// Saves the caller's registers. This platform has none to give: it answers ERROR, and the caller
// passes no register set on.
STATUS saveRegs(REG_SET* regs);

constexpr int EDR_FACILITY_RTP_FATAL = 0x101;

// Marks a fatal error under way. From then on an orderly end of the process by another thread
// (os::exit, or main returning) waits for the fatal path, which ends it with status 4: a fatal
// error is never reported as a clean exit because the report took longer than the work left.
void fatalBegin();

// Hands a fatal error to the operating system: prints where it came from on standard error, runs
// the flush hooks and ends the process with status 4. Never returns.
[[noreturn]] void edrErrorInject(int kind, const char* file, int line, REG_SET* regs, void* address,
                                 const char* message);

// A system-trace mark; nothing records them on this platform. Answers OK.
STATUS wvEvent(int eventId, const char* buffer, size_t bufSize);
