// Timers whose handlers run on one platform thread ("tTimerSvc"), never in signal context. Times
// are on the scaled clock (platform/Clock.h). Thread-safe; usable before the platform is bound.
// A handler must not block for long: it holds up every other timer.
#pragma once

#include <signal.h>
#include <ctime>

#include "platform/Types.h"

// Runs `routine(timer, arg)` at each expiry of `timer`; replaces an earlier routine. ERROR for an
// unknown timer.
typedef void (*TIMER_ROUTINE)(timer_t timer, TASK_ARG arg);
int timer_connect(timer_t timer, TIMER_ROUTINE routine, TASK_ARG arg);

// Disarms the timer (as timer_settime with a zero value).
int timer_cancel(timer_t timer);

namespace os {

// A timer on CLOCK_REALTIME or CLOCK_MONOTONIC (both measure intervals on the scaled clock; an
// absolute time is read on the virtual wall clock for CLOCK_REALTIME). The event is recorded only:
// expiry runs the connected routine. 0, or -1 with errno.
int timer_create(clockid_t clock, struct sigevent* event, timer_t* timer);
// Deletes the timer; when its routine is running (on another thread than the caller's) it waits
// for it to return, so afterwards the routine neither runs nor will.
int timer_delete(timer_t timer);
// Arms (relative, or TIMER_ABSTIME) or disarms (zero it_value) the timer, with a period of
// it_interval; the previous setting goes to `old` when it is not null.
int timer_settime(timer_t timer, int flags, const struct itimerspec* value, struct itimerspec* old);
int timer_gettime(timer_t timer, struct itimerspec* value);

}  // namespace os
