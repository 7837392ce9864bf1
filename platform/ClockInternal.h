// What the rest of the platform needs of the clock: virtual monotonic time in nanoseconds and the
// conversion of a virtual deadline into a bounded host wait. Internal to the platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace platform {

constexpr int64_t kNoDeadline = INT64_MAX;

// Virtual (scaled) nanoseconds since the process started.
int64_t virtualNowNs();

// tick64Get without its task checkpoint, for platform code that holds a lock of its own: a task
// must not stop for a suspend request while it holds one that other tasks need.
uint64_t tick64Now();

// The virtual deadline `ticks` from now; kNoDeadline for WAIT_FOREVER (or any negative count).
int64_t deadlineAfterTicks(int ticks);

// The host time at which a waiter should look again for `deadline`: never more than a second of
// host time ahead, so a change of the time scale is noticed.
std::chrono::steady_clock::time_point hostWakeFor(int64_t deadline);

// Binds the wall clock and the time scale to the box's kernel/ folder (reads timescale and clock),
// or unbinds them (the clock then runs on from where it was, unpersisted).
void clockBind(const std::string& kernelDir);
void clockUnbind();

}  // namespace platform
