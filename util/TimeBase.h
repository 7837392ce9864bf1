// The time base: the board's free-running 64-bit counter and its frequency, per-task processor time,
// and whole seconds since boot. Requests go to the register device the system manager keeps open,
// whose descriptor the system manager hands over (timeBaseDeviceSourceSet) from a static
// constructor; until then a request reads zeros. Callable from any task; the cached frequency is one
// word written with what the device reports.
#pragma once

#include <cstdint>

// Answers the descriptor of the open register device, or -1 while it cannot be opened.
typedef int (*RegisterDeviceSource)();
void timeBaseDeviceSourceSet(RegisterDeviceSource source);

// The counter now; also caches the frequency the device reports.
unsigned long long getTimebase();
// Counter ticks per microsecond (the cached frequency / 1,000,000). 0 until the first getTimebase
// or enableOnProcTime: callers must not divide by it before then (start-up enables first).
unsigned long long timebase_us();
// Microseconds from a getTimebase count to now; 0 while the frequency is unknown.
unsigned long long microsecondsSinceTimebase(unsigned long long started);
// Switches per-task processor-time accounting on in the device and caches the frequency.
void enableOnProcTime();
// The task's accumulated processor time in counter ticks; 0 means the calling task.
unsigned long long getOnProcTime(int taskId);
// Whole seconds since boot (the 64-bit tick count over the tick rate).
int getTimeSecond();
