// The scavenger's coarse clock of host write activity. This is its least form: whether the host
// link is up, as the system manager's link handling tells it, and its tick count, read from the
// system clock at one tick a second; the write-path status comes with the scavenger. One instance
// (GetInstance); the flag is written by the system manager's event task and read by any task without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/StatusCode.h"

class ScavengerTicker {
  public:
    static ScavengerTicker* GetInstance();

    ScavengerTicker(ScavengerTicker const&) = delete;
    ScavengerTicker& operator=(ScavengerTicker const&) = delete;

    // Start and end the ticker's task at a pack load and unload: none in this form. Success.
    StatusCode LoadDiskPack();
    StatusCode UnloadDiskPack();

    void HostLinkHasComeUp() { mHostLinkUp = true; }
    void HostLinkHasGoneDown() { mHostLinkUp = false; }
    bool IsHostLinkUp() const { return mHostLinkUp; }
    // The ticker's current 32-bit tick count.
    uint32_t GetTickCount() const;

  private:
    ScavengerTicker() = default;

    std::atomic<bool> mHostLinkUp{false};  // down at construction
};
