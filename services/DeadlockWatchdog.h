// The deadlock watchdog: "tDeadlockWD" (priority 120) takes and releases, once a minute, the CAT
// manager's "lCATMLock" and then the zone table's "eZoneTableLock", and raises an alert when a
// pass ends more than 300 seconds after the previous one; "tDeadlockWDm" (priority 89) checks once
// a minute that those passes still complete, and stops the system with a fatal report when the last
// one is more than 600 seconds old. Both start on the first GetInstance. "tDeadlockWD" alone writes
// the last run time (read by the monitor, one word) and the statistics (read by PerfInfo).
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>

#include "util/PerfAccumulator.h"

class DeadlockWatchdog {
  public:
    // The long-lock console command runs its task at the watchdog's priority.
    static constexpr int kTaskPriority = 120;

    // The one object; the first call starts both tasks.
    static DeadlockWatchdog* GetInstance();

    DeadlockWatchdog(DeadlockWatchdog const&) = delete;
    DeadlockWatchdog& operator=(DeadlockWatchdog const&) = delete;

    // The bodies of "tDeadlockWD" and "tDeadlockWDm"; neither returns.
    [[noreturn]] void DeadlockWatchdogLoop();
    [[noreturn]] void DeadlockWatchdogMonitorLoop();

    // With `reset` clears the statistics and prints nothing; otherwise "DeadlockWatchdog timings:"
    // and the statistics (their graph too unless `brief`).
    void PerfInfo(std::ostream& os, bool brief, bool reset);
    // The passes' durations, in microseconds.
    PerfAccumulator const& PassTimes() const { return mPassTimes; }

  private:
    static constexpr int kMonitorPriority = 89;
    static constexpr uint32_t kAlertSeconds = 300;
    static constexpr uint32_t thresholdInSeconds = 600;

    int mTaskId = 0;         // 0 when the task could not be created
    int mMonitorTaskId = 0;  // likewise
    std::atomic<uint32_t> mLastRunTime{0};
    PerfAccumulator mPassTimes;  // microseconds

    DeadlockWatchdog();
    ~DeadlockWatchdog();
};

// Entries of "tDeadlockWD" and "tDeadlockWDm".
int DeadlockWatchdogThread(void*);
int DeadlockWatchdogMonitorThread(void*);
