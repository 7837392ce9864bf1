// The system's clocks: the 60 Hz tick, the 100 MHz time base with per-task processor time, the
// virtual wall clock, and the time scale under which all of them run N times faster than real
// time. Every call is thread-safe and usable before the platform is bound to a box.
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/Types.h"

constexpr int kSysClkRate = 60;              // ticks per second
constexpr uint32_t kTimeBaseHz = 100000000;  // time-base counts per second

// Ticks since the process started (the "boot"); the 32-bit form wraps.
uint32_t tickGet();
uint64_t tick64Get();
int sysClkRateGet();

// The time scale: everything the system measures time with (ticks and tick waits, timers, the time
// base, per-task processor time, the virtual wall clock) runs `scale` times faster than real time.
// Read from the box's kernel/timescale at bind; tests may set it in-process. A change applies from
// the moment it is made (waits in progress notice it within a second). Answers ERROR for scale < 1.
STATUS timeScaleSet(int scale);
int timeScaleGet();

// The free-running 100 MHz time base (scaled), and a task's accumulated processor time in time-base
// counts (scaled). taskCpuTimeGet answers 0 for an unknown task; 0 means the calling task.
uint64_t timeBaseGet();
uint64_t taskCpuTimeGet(TASK_ID tid);

// Injects failures into the wall-clock calls for tests: the next `count` calls of the chosen kind
// fail with EINVAL.
enum class ClockCall { Get, Set };
void clockFailureInject(ClockCall which, int count);

namespace os {

// The virtual wall clock. clock_settime(CLOCK_REALTIME) moves it, never the host's clock; when the
// platform is bound to a box it is kept in kernel/clock and so survives restarts like a real-time
// clock. CLOCK_MONOTONIC answers the (scaled) time since boot. Other clocks fail with EINVAL.
int clock_gettime(clockid_t clock, struct timespec* ts);
int clock_settime(clockid_t clock, const struct timespec* ts);

// Seconds since the epoch on the virtual wall clock; also stored through `t` when it is not null.
time_t time(time_t* t);

// Local-time conversions of a virtual wall-clock value (the process's TZ; tests and the box run
// with TZ=UTC). The system formats stamps with strftime over os::localtime_r(os::time()).
struct tm* localtime_r(const time_t* t, struct tm* out);
struct tm* localtime(const time_t* t);      // one static buffer per thread
char* ctime_r(const time_t* t, char* buf);  // buf of at least 26 bytes
char* ctime(const time_t* t);               // one static buffer per thread

}  // namespace os
