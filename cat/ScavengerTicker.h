// The scavenger's coarse clock of host write activity. This is its least form: whether the host
// link is up, as the system manager's link handling tells it; the ticks and the write-path status
// come with the scavenger. One instance (GetInstance); the flag is written by the system manager's
// event task and read by any task without a lock.
#pragma once

#include <atomic>

class ScavengerTicker {
  public:
    static ScavengerTicker* GetInstance();

    ScavengerTicker(ScavengerTicker const&) = delete;
    ScavengerTicker& operator=(ScavengerTicker const&) = delete;

    void HostLinkHasComeUp() { mHostLinkUp = true; }
    void HostLinkHasGoneDown() { mHostLinkUp = false; }
    bool IsHostLinkUp() const { return mHostLinkUp; }

  private:
    ScavengerTicker() = default;

    std::atomic<bool> mHostLinkUp{false};  // down at construction
};
