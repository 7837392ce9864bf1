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

// The arithmetic of the monitor's figures, apart from its clock and its counter.
namespace idlemath {
// The idle percentage of a window of `ticks` in which the loop turned `turns` times; 0 before the
// loop rate is calibrated. A reading in the tick of its start counts as one tick.
int idlePercent(uint64_t turns, uint64_t loopsPerSecond, uint64_t ticksPerSecond, uint32_t ticks);
// The busy percentage of a history period; a period with more turns than a calibrated second
// holds (a calibration slowed at start-up) counts as fully idle.
uint8_t busyPercent(uint64_t turns, uint64_t loopsPerSecond, uint64_t ticksPerSecond, uint32_t ticks);
// "idleTime"'s report of a window of `ticks` with `turns` idle turns.
void reportIdleTime(std::ostream& os, uint64_t turns, uint64_t loopsPerSecond, uint64_t ticksPerSecond,
                    uint32_t ticks);
}  // namespace idlemath

// The last 120 busy percentages, a ring whose next slot holds the oldest.
class IdleHistory {
  public:
    static constexpr int kEntries = 120;

    void clear();
    void record(uint8_t busyPercent);
    // The chart, oldest entry first.
    void chart(std::ostream& os) const;

  private:
    uint32_t mNext = 0;
    uint8_t mEntries[kEntries] = {};
};

class IdleMonitor {
  public:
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

    // "idleTime"'s report of the current window.
    void ReportIdleTime(std::ostream& os);

    // The calibrated loop rate (0 before Initialize), "tIdleMon"'s id and its count so far.
    uint64_t loopsPerSecond() const { return mLoopsPerSecond; }
    int taskId() const { return mTaskId; }
    uint64_t idleCount() const { return mIdleCount.load(std::memory_order_relaxed); }

  private:
    static constexpr int kHistoryEntries = IdleHistory::kEntries;
    static constexpr int kTaskPriority = 255;

    IdleMonitor() = default;

    // tIdleMon writes only mIdleCount.
    int mTaskId = 0;
    uint32_t mResetTick = 0;
    uint64_t mLoopsPerSecond = 0;
    std::atomic<uint64_t> mIdleCount{0};
    uint64_t mWindowBase = 0;
    uint32_t mLastRecordTick = 0;
    uint64_t mIdleCountAtLastRecord = 0;
    IdleHistory mHistory;
};

// Entry of "tIdleMon".
int IdleMonitorThread(void*);

// The history chart on `os`; the diagnostics handler "cpuHistoryDiagnosticsHandler" (rating 190).
void cpuHistoryDiags(std::ostream& os);
