// The processor idle monitor: "tIdleMon", at the lowest priority (SCHED_IDLE on this platform),
// turns a counting loop calibrated at start-up, so its count measures the processor time nothing
// else wanted. It offers the idle percentage of a restartable window and a history of 120 busy
// percentages that the disk utilisation daemon records about every 30 seconds (one hour).
// Only "tIdleMon" writes the idle count; readers in other tasks take it without a lock, and the
// window and the history are kept by their callers' tasks without a lock either.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>

#include "util/StatusCode.h"

class IdleMonitor {
  public:
    static constexpr int kHistoryEntries = 120;
    static constexpr int kTaskPriority = 255;

    static IdleMonitor* GetInstance();

    virtual ~IdleMonitor() = default;
    IdleMonitor(IdleMonitor const&) = delete;
    IdleMonitor& operator=(IdleMonitor const&) = delete;

    // Once at start-up: calibrates the loop rate for one second on the calling task, starts
    // "tIdleMon" and clears the history. The result of CreateIdleMonitorThread.
    StatusCode Initialize();

    // Starts "tIdleMon": Success, or InitFailed (reported on the debug stream) with task id 0.
    StatusCode CreateIdleMonitorThread();

    // The body of "tIdleMon": counts for ever; never blocks.
    [[noreturn]] void IdleMonitorLoop();

    // Restarts the idle-percentage window now.
    void Reset();
    // The idle percentage since the last Reset.
    int GetIdlePercentage();
    // Appends the busy percentage since the previous record to the history.
    void RecordIdleHistory();
    // The history as a chart, oldest entry first.
    void DumpIdleHistory(std::ostream& os);

    // The object's state, in its order; tIdleMon writes only mIdleCount.
    int mTaskId = 0;
    uint32_t mResetTick = 0;
    uint64_t mLoopsPerSecond = 0;
    std::atomic<uint64_t> mIdleCount{0};
    uint64_t mWindowBase = 0;
    uint32_t mLastRecordTick = 0;
    uint64_t mIdleCountAtLastRecord = 0;
    uint32_t mHistoryIndex = 0;
    uint8_t mHistory[kHistoryEntries] = {};

  private:
    IdleMonitor() = default;
};

// Entry of "tIdleMon".
int IdleMonitorThread(void*);

// The history chart on `os`; the diagnostics handler "cpuHistoryDiagnosticsHandler" (rating 190).
void cpuHistoryDiags(std::ostream& os);
