/*
 * Detects processor starvation by having a task sleep one second per pass and measuring how far
 * the clock moved between wake-ups. The first GetInstance call builds the object and creates the
 * task, whose entry fetches that same object and enters the endless loop. A console command can
 * provoke the alert by spinning at the task's own priority. The free functions format alerts and
 * timings purely from their arguments.
 */
#include "services/Watchdog.h"

#include <ostream>

#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "util/ConsoleCommand.h"
#include "util/OsWrappers.h"
#include "util/TimeBase.h"
#include "util/TimeDumper.h"
#include "util/Traces.h"

namespace {

constexpr uint64_t kMicrosecondsPerSecond = 1000000;
constexpr int kLongThreadSeconds = 10;

bool gTaskStarted = false;  // only the first object of the process starts a task

// Keeps the calling task at the watchdog's priority, busy, for 10 seconds of ticks.
int causeLongThreadCommandHandler(int, char**, std::ostream&) {
    int priority = 0;
    taskPriorityGet(0, &priority);
    taskPrioritySet(0, Watchdog::kTaskPriority);
    uint32_t const start = tickGet();
    uint32_t const span = uint32_t(kLongThreadSeconds * sysClkRateGet());
    // Unsigned subtraction keeps the span right when the tick counter wraps: from 0xFFFFFFF0 to
    // 0x10 counts as 32 ticks. The loop neither blocks nor yields, and its 10 seconds exceed the
    // 5-second alert limit.
    while (tickGet() - start < span) {
    }
    taskPrioritySet(0, priority);
    return 0;
}

ConsoleCommand causeLongThreadCommand("causeLongThread",
                                      "Deliberately causes a long thread run detection event",
                                      causeLongThreadCommandHandler);

}  // namespace

void writeWatchdogAlert(std::ostream& trace, char const* stars, char const* title, char const* who,
                        uint32_t seconds) {
    trace << std::endl;
    trace << stars << std::endl;
    trace << title << std::endl;
    trace << stars << std::endl;
    trace << who << " has not run for ";
    TimeDumper(uint64_t(seconds) * kMicrosecondsPerSecond).dump(trace, 1);
    trace << std::endl;
}

void writeWatchdogTimings(std::ostream& os, PerfAccumulator& passTimes, char const* title, bool brief,
                          bool reset) {
    // A reset returns before any output, so a caller that wants the old figures must print them
    // first.
    if (reset) {
        passTimes.Clear();
        return;
    }
    os << title << std::endl;
    passTimes.Dump(os, !brief, 1);
}

void addPassTime(PerfAccumulator& passTimes, unsigned long long start) {
    unsigned long long const countsPerMicrosecond = timebase_us();
    if (countsPerMicrosecond != 0) {  // 0 only while the time base has never answered
        passTimes.AddSample(uint32_t((getTimebase() - start) / countsPerMicrosecond));
    }
}

// Never destroyed: tasks may use it until the process ends.
Watchdog* Watchdog::GetInstance() {
    static Watchdog* const instance = new Watchdog;
    return instance;
}

Watchdog::Watchdog() {
    if (gTaskStarted) {
        return;
    }
    gTaskStarted = true;
    if (vxworks_thread_create(&mTaskId, "tWatchdog", WatchdogThread, 0, kTaskPriority)) {
        wdTraceErrorFlow << "tWatchdog thread created failed" << std::endl;
        // The destructor deletes a task for any nonzero id, so a failed creation must leave 0
        // here.
        mTaskId = 0;
    } else {
        wdTraceVRBLFlow << "tWatchdog thread created" << std::endl;
    }
}

Watchdog::~Watchdog() {
    if (mTaskId != 0) {
        taskDelete(mTaskId);
    }
}

int WatchdogThread(void*) {
    Watchdog::GetInstance()->WatchdogLoop();
}

void Watchdog::WatchdogLoop() {
    // Without this reading the first pass would measure its delta from the initial 0.
    mLastRunTime = uint32_t(getTimeSecond());
    for (;;) {
        // Taken before the sleep, so each sample includes it: an undisturbed pass adds roughly
        // 1,000,000 microseconds.
        unsigned long long const passStart = getTimebase();
        taskDelay(sysClkRateGet());
        uint32_t const now = uint32_t(getTimeSecond());
        uint32_t const delta = now - mLastRunTime;
        if (Trace::IsEnabled() && wdTraceVRBHFlow.IsTracing()) {
            wdTraceVRBHFlow << "Watchdog running, lastRunTime=" << mLastRunTime << " newRunTime=" << now
                            << " delta=" << delta << std::endl;
        }
        // Whole seconds: an undisturbed pass gives a delta of about 1; 5 stays silent and 6 raises
        // the alert.
        if (delta > kAlertSeconds) {
            writeWatchdogAlert(wdTraceErrorFlow, "********************", "** WATCHDOG ALERT **", "Watchdog",
                               delta);
        }
        mLastRunTime = now;
        addPassTime(mPassTimes, passStart);
    }
}

void Watchdog::PerfInfo(std::ostream& os, bool brief, bool reset) {
    writeWatchdogTimings(os, mPassTimes, "Watchdog timings:", brief, reset);
}
