// The watchdog: "tWatchdog" (priority 120) sleeps a second at a time and raises an alert on its
// error trace when it wakes more than 5 seconds after its previous pass, that is when tasks of
// equal or higher priority kept the processor from it; it keeps the distribution of its pass
// times for "perf". One object (GetInstance), built at start-up. Only "tWatchdog" writes its
// state; PerfInfo reads or clears the statistics from the console's task without a lock.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "util/PerfAccumulator.h"

class Watchdog {
  public:
    // The long-thread console command runs its busy task at the watchdog's priority.
    static constexpr int kTaskPriority = 120;

    // The one object; the first call starts "tWatchdog".
    static Watchdog* GetInstance();

    Watchdog(Watchdog const&) = delete;
    Watchdog& operator=(Watchdog const&) = delete;

    // The body of "tWatchdog"; never returns.
    [[noreturn]] void WatchdogLoop();

    // With `reset` clears the statistics and prints nothing; otherwise "Watchdog timings:" and the
    // statistics (their graph too unless `brief`).
    void PerfInfo(std::ostream& os, bool brief, bool reset);
    // The passes' durations, in microseconds.
    PerfAccumulator const& PassTimes() const { return mPassTimes; }

  private:
    static constexpr uint32_t kAlertSeconds = 5;

    int mTaskId = 0;  // 0 when the task could not be created
    uint32_t mLastRunTime = 0;
    PerfAccumulator mPassTimes;  // microseconds

    Watchdog();
    ~Watchdog();
};

// Entry of "tWatchdog".
int WatchdogThread(void*);

// Shared by both watchdogs. The alert banner on `trace`: an empty line, `stars`, `title`, `stars`,
// and who "has not run for " the seconds, as one time unit.
void writeWatchdogAlert(std::ostream& trace, char const* stars, char const* title, char const* who,
                        uint32_t seconds);
// PerfInfo's body: clears `passTimes` when `reset`, else prints `title` and them.
void writeWatchdogTimings(std::ostream& os, PerfAccumulator& passTimes, char const* title, bool brief,
                          bool reset);
// Adds the microseconds since `start` (a time-base reading) as one sample.
void addPassTime(PerfAccumulator& passTimes, unsigned long long start);
