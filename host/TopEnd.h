// The host request handler. This is its least form: a start that does nothing yet, and the two
// one-at-a-time flags that the receivers, admission and the disk utilisation daemon read and set.
// In one-at-a-time mode (either flag set) a fast-path write is not acknowledged at receipt and
// admission does not throttle writes. The code-driven flag is set at construction: until the
// daemon clears it, writes are answered only when served. The request handler completes it. One
// instance (GetInstance); the flags are single bytes read and written by any task without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/StatusCode.h"

class TopEnd {
  public:
    static TopEnd* GetInstance();

    TopEnd(TopEnd const&) = delete;
    TopEnd& operator=(TopEnd const&) = delete;

    // Starts its tasks: none in this form. Success.
    StatusCode Initialize();
    // Lets the request handler's loop start at a pack load: no loop in this form. Success.
    StatusCode LoadDiskPack();

    // The code-driven flag, set and cleared by the disk utilisation daemon's slow mode.
    void setOneAtATime() { mOneAtATime = 1; }
    void clearOneAtATime() { mOneAtATime = 0; }
    // Whether either flag is set.
    bool inOneAtATimeMode() const { return mOneAtATime != 0 || mForcedOneAtATime != 0; }
    // One read and one write throughput sample for the history; this form serves no host data,
    // so it has nothing to measure and records nothing.
    void RecordThroughputHistory() {}

    std::atomic<uint8_t> mOneAtATime{1};        // code-driven
    std::atomic<uint8_t> mForcedOneAtATime{0};  // the console's

  private:
    TopEnd() = default;
};
