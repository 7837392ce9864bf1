/*
 * Measures the processor time nothing else wanted by comparing the turns of a counting loop with
 * the rate the same loop reached at calibration. Initialize must run first: it sets the loop rate,
 * starts the task that counts in mIdleCount and sets the history's starting point. The idle window
 * and the history each keep their own starting count and tick, so restarting one leaves the other
 * alone.
 */
#include "services/IdleMonitor.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <ostream>
#include <string>

#include "platform/Clock.h"
#include "util/ConsoleCommand.h"
#include "util/Diagnostics.h"
#include "util/OsWrappers.h"
#include "util/StreamFormatGuard.h"
#include "util/Trace.h"

namespace {

constexpr char kUnit[] = "IdleMonitor";
constexpr int kChartTop = 100;
constexpr int kChartStep = 5;
constexpr int kChartMarkEvery = 10;
constexpr int kDiagnosticsRating = 190;

// One turn of the counting loop: read the tick count once, compare it, count the turn. Calibration
// and idle counting both run exactly this, so one calibrated turn is one idle turn; kept out of line
// so the two loops cannot be compiled apart. The counter has one writer, the loop's own task.
[[gnu::noinline]] bool countTurn(std::atomic<uint64_t>& counter, uint32_t stopTick) {
    uint32_t const now = tickGet();
    // The signed difference survives a wrap of the tick count: now 0xFFFFFFFE with stop tick 3
    // gives -5, still before the stop.
    bool const more = int32_t(now - stopTick) < 0;
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return more;
}

uint64_t ticksPerSecond() {
    return uint64_t(sysClkRateGet());
}

// Elapsed ticks as a divisor: a reading taken in the same tick as its start counts as one tick.
uint64_t asDivisor(uint32_t ticks) {
    return std::max<uint32_t>(ticks, 1);
}

int idleTimeCommandHandler(int argc, char** argv, std::ostream& out) {
    if (argc == 2 && std::strcmp(argv[1], "-r") == 0) {
        out << "idleTime : resetting accumulated idle time" << std::endl;
        IdleMonitor::GetInstance()->Reset();
        return 0;
    }
    if (argc > 2) {
        out << "idleTime called with invalid parameters ..." << std::endl;
        out << "usage: idleTime [-r]" << std::endl;
        return -1;
    }
    IdleMonitor::GetInstance()->ReportIdleTime(out);
    return 0;
}

int cpuHistoryCommandHandler(int, char**, std::ostream& out) {
    IdleMonitor::GetInstance()->DumpIdleHistory(out);
    return 0;
}

ConsoleCommand idleTimeCommand("idleTime", "Dumps the accumulated CPU idle time", idleTimeCommandHandler);
ConsoleCommand cpuHistoryCommand("cpuHistory", "Dumps the CPU utilization history", cpuHistoryCommandHandler);
DiagnosticHandler cpuHistoryDiagnosticsHandler(cpuHistoryDiags, kDiagnosticsRating);

}  // namespace

int idlemath::idlePercent(uint64_t turns, uint64_t loopsPerSecond, uint64_t ticksPerSecond, uint32_t ticks) {
    if (loopsPerSecond == 0) {
        return 0;  // not calibrated: nothing to measure with
    }
    // The inner division yields idle ticks, the outer one their share of the window: at 1000000
    // loops and 60 ticks per second, 5000000 turns in 600 ticks are 300 idle ticks, so 50.
    return int(((turns * ticksPerSecond) / loopsPerSecond) * 100 / asDivisor(ticks));
}

uint8_t idlemath::busyPercent(uint64_t turns, uint64_t loopsPerSecond, uint64_t ticksPerSecond,
                              uint32_t ticks) {
    // Idle time in hundredths of a second; an uncalibrated rate ends as 100 percent busy.
    uint64_t const hundredths = loopsPerSecond == 0 ? 0 : turns * 100 / loopsPerSecond;
    uint64_t const idlePercent = hundredths * ticksPerSecond / asDivisor(ticks);
    // Compared before subtracting because the figures are unsigned: at 103 percent idle, 100 - 103
    // would wrap and be stored as 253.
    return uint8_t(idlePercent >= 100 ? 0 : 100 - idlePercent);
}

void idlemath::reportIdleTime(std::ostream& os, uint64_t turns, uint64_t loopsPerSecond,
                              uint64_t ticksPerSecond, uint32_t ticks) {
    uint64_t const idleSeconds = loopsPerSecond == 0 ? 0 : turns / loopsPerSecond;
    os << "IdleMonitor reports idle time of " << idleSeconds << " over a period of " << ticks / ticksPerSecond
       << " (" << idlePercent(turns, loopsPerSecond, ticksPerSecond, ticks) << "%)" << std::endl;
}

void IdleHistory::clear() {
    mNext = 0;
    std::fill(std::begin(mEntries), std::end(mEntries), 0);
}

void IdleHistory::record(uint8_t busyPercent) {
    mEntries[mNext] = busyPercent;
    mNext = (mNext + 1) % kEntries;
}

// Never destroyed: tasks may use it until the process ends.
IdleMonitor* IdleMonitor::GetInstance() {
    static IdleMonitor* const instance = new IdleMonitor;
    return instance;
}

StatusCode IdleMonitor::Initialize() {
    mLoopsPerSecond = 0;
    uint32_t const start = tickGet();
    // Counting starts on a tick edge, one tick after start, hence the extra 1: at 60 ticks per
    // second and start 1000 it runs from 1001 to 1061, a full second.
    uint32_t const target = start + uint32_t(ticksPerSecond()) + 1;
    while (tickGet() == start) {
    }
    std::atomic<uint64_t> loops{0};
    while (countTurn(loops, target)) {
    }
    mLoopsPerSecond = loops.load(std::memory_order_relaxed);
    coutTrace << "IdleMonitor reports a loop rate of " << mLoopsPerSecond << " loops per second" << std::endl;
    // A failure does not cut the set-up short; the status is returned at the end. With no task
    // counting, the count stands still and a record reads 100 percent busy.
    StatusCode const status = CreateIdleMonitorThread();
    mLastRecordTick = tickGet();
    mIdleCountAtLastRecord = mIdleCount.load(std::memory_order_relaxed);
    mHistory.clear();
    return status;
}

StatusCode IdleMonitor::CreateIdleMonitorThread() {
    if (vxworks_thread_create(&mTaskId, "tIdleMon", IdleMonitorThread, 0, kTaskPriority)) {
        dbgPrintf(kUnit, "tIdleMon thread created failed\n");
        mTaskId = 0;
        return StatusCode::InitFailed;
    }
    return StatusCode::Success;
}

int IdleMonitorThread(void*) {
    IdleMonitor::GetInstance()->IdleMonitorLoop();
}

void IdleMonitor::IdleMonitorLoop() {
    mIdleCount.store(0, std::memory_order_relaxed);
    for (;;) {
        // The stop tick is a dummy and the answer is dropped, but the compare must stay: a turn
        // without it would be quicker than a calibrated one.
        countTurn(mIdleCount, 0);
    }
}

void IdleMonitor::Reset() {
    mResetTick = tickGet();
    // Moves the base instead of zeroing mIdleCount: countTurn loads and then stores, so it could
    // overwrite a zero from another task, and the history's difference would break too.
    mWindowBase = mIdleCount.load(std::memory_order_relaxed);
}

int IdleMonitor::GetIdlePercentage() {
    uint64_t const turns = mIdleCount.load(std::memory_order_relaxed) - mWindowBase;
    return idlemath::idlePercent(turns, mLoopsPerSecond, ticksPerSecond(), tickGet() - mResetTick);
}

void IdleMonitor::ReportIdleTime(std::ostream& os) {
    uint64_t const turns = mIdleCount.load(std::memory_order_relaxed) - mWindowBase;
    idlemath::reportIdleTime(os, turns, mLoopsPerSecond, ticksPerSecond(), tickGet() - mResetTick);
}

void IdleMonitor::RecordIdleHistory() {
    // One reading of count and tick closes this period and opens the next, so no turn falls
    // between them.
    uint64_t const count = mIdleCount.load(std::memory_order_relaxed);
    uint32_t const now = tickGet();
    mHistory.record(idlemath::busyPercent(count - mIdleCountAtLastRecord, mLoopsPerSecond, ticksPerSecond(),
                                          now - mLastRecordTick));
    mIdleCountAtLastRecord = count;
    mLastRecordTick = now;
}

void IdleMonitor::DumpIdleHistory(std::ostream& os) {
    mHistory.chart(os);
}

void IdleHistory::chart(std::ostream& os) const {
    StreamFormatGuard guard(os);
    os << std::dec << std::setfill(' ');
    os << "Dumping CPU utilization history:\n"
       << "\n";
    for (int level = kChartTop; level >= kChartStep; level -= kChartStep) {
        os << std::setw(10) << level << "|";
        for (int i = 0; i < kEntries; ++i) {
            // With mNext at 5, column 0 shows slot 5 and column 119 wraps to slot 4, the newest.
            int const entry = mEntries[(mNext + uint32_t(i)) % kEntries];
            // An entry of 47 fills the rows from 5 to 45; above it, rows 50, 75 and 100 show
            // dashes as guides.
            os << (entry >= level ? '#' : level % 25 == 0 ? '-' : ' ');
        }
        os << "|" << level << "\n";
    }
    os << std::string(10, ' ') << "+" << std::string(kEntries, '-') << "+\n";
    os << std::string(10, ' ');
    // Ten entries at about 30 seconds each make 5 minutes a mark; these 12 and the closing one
    // match the 13 labels.
    for (int mark = 0; mark < kEntries / kChartMarkEvery; ++mark) {
        os << "|" << std::string(kChartMarkEvery - 1, ' ');
    }
    os << "|\n";
    os << "       -60mins   -55mins   -50mins   -45mins   -40mins   -35mins   -30mins   -25mins   -20mins   "
          "-15mins   -10mins    -5mins     Now\n"
       << "\n";
}

void cpuHistoryDiags(std::ostream& os) {
    IdleMonitor::GetInstance()->DumpIdleHistory(os);
}
