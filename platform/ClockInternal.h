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
