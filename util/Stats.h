// The base of rate statistics: remembers when its counters were last cleared, so rates can be shown
// per second since then. Updated by its owner's task under the owner's serialisation.
#pragma once

#include <ctime>

class Stats {
  public:
    // The counters count from construction until the first clear.
    Stats();
    virtual ~Stats() = default;

    // Called by the derived statistics when they reset their counters: the last clear becomes now
    // (on the system's wall clock).
    void clear();

    std::time_t GetLastClearTime() const { return mLastClearTime; }

  protected:
    std::time_t mLastClearTime;  // seconds, as the wall clock's time() answers
};
