/*
 * Runs two endless task loops that notice when a lock is not given back, and adds two console
 * commands that provoke that condition. The watchdog loop waits for each lock in turn and stamps
 * mLastRunTime only after getting both, so a stuck lock shows as a stamp that stops moving. It can
 * report a slow pass only once it has got through. The monitor loop takes neither lock, so it can
 * still report while the watchdog is blocked, judging by the stamp alone.
 */
#include "services/DeadlockWatchdog.h"

#include <ostream>

#include "cat/CATManager.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "services/Watchdog.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/ExtendingLockObject.h"
#include "util/LockObject.h"
#include "util/OsWrappers.h"
#include "util/TimeBase.h"
#include "util/Traces.h"
#include "zone/ZoneManager.h"

namespace {

constexpr int kPassSeconds = 60;
constexpr int kMonitorFirstDelaySeconds = 120;
// Longer than both limits, 300 and 600 seconds, with more than one monitor pass to spare: once the
// stamp stops, a pass sees an age between 601 and about 661 seconds while the lock is still held.
constexpr int kLongLockSeconds = 720;
constexpr int kMonitorAssertLine = 220;

bool gTasksStarted = false;  // only the first object of the process starts tasks

LockObject& catmLock() {
    return CATManager::GetInstance()->mCATMLock;
}

ExtendingLockObject& zoneTableLock() {
    return ZoneManager::GetInstance()->TableLock();
}

// Keeps the calling task at the watchdog's priority for 720 seconds of ticks while `Guard` holds
// `lock` exclusively.
template <class Guard, class Lock>
int holdLockLong(Lock& lock) {
    // Makes sure the watchdog tasks exist before the lock is taken; otherwise nothing might be
    // there to notice the hold.
    DeadlockWatchdog::GetInstance();
    int priority = 0;
    taskPriorityGet(0, &priority);
    taskPrioritySet(0, DeadlockWatchdog::kTaskPriority);
    Guard hold(&lock);
    uint32_t const start = tickGet();
    uint32_t const span = uint32_t(kLongLockSeconds * sysClkRateGet());
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ticks. The one-tick delay lets other tasks run during the hold.
    while (tickGet() - start < span) {
        taskDelay(1);
    }
    taskPrioritySet(0, priority);
    return 0;
}

int causeLongCATMCommandHandler(int, char**, std::ostream&) {
    return holdLockLong<LockObject::ExclusiveLockInstance>(catmLock());
}

int causeLongZMCommandHandler(int, char**, std::ostream&) {
    return holdLockLong<ExtendingLockObject::ExclusiveLockInstance>(zoneTableLock());
}

ConsoleCommand causeLongCATMCommand("causeLongCATM", "Deliberately causes a long CATM lock detection event",
                                    causeLongCATMCommandHandler);
ConsoleCommand causeLongZMCommand("causeLongZM", "Deliberately causes a long ZM lock detection event",
                                  causeLongZMCommandHandler);

// Creates one of the two tasks; its id, or 0 after tracing the failure.
int startTask(char const* name, int (*entry)(void*), int priority) {
    int taskId = 0;
    if (vxworks_thread_create(&taskId, name, entry, 0, priority)) {
        dlwdTraceErrorFlow << name << " thread created failed" << std::endl;
        return 0;
    }
    dlwdTraceVRBLFlow << name << " thread created" << std::endl;
    return taskId;
}

}  // namespace

// Never destroyed: tasks may use it until the process ends.
DeadlockWatchdog* DeadlockWatchdog::GetInstance() {
    // The constructor starts tasks that call GetInstance themselves. One that runs early waits
    // here until the initialisation is complete, so the constructor must never wait for either
    // task.
    static DeadlockWatchdog* const instance = new DeadlockWatchdog;
    return instance;
}

DeadlockWatchdog::DeadlockWatchdog() {
    if (gTasksStarted) {
        return;
    }
    gTasksStarted = true;
    mTaskId = startTask("tDeadlockWD", DeadlockWatchdogThread, kTaskPriority);
    mMonitorTaskId = startTask("tDeadlockWDm", DeadlockWatchdogMonitorThread, kMonitorPriority);
}

DeadlockWatchdog::~DeadlockWatchdog() {
    if (mTaskId != 0) {
        taskDelete(mTaskId);
    }
    if (mMonitorTaskId != 0) {
        taskDelete(mMonitorTaskId);
    }
}

int DeadlockWatchdogThread(void*) {
    DeadlockWatchdog::GetInstance()->DeadlockWatchdogLoop();
}

int DeadlockWatchdogMonitorThread(void*) {
    DeadlockWatchdog::GetInstance()->DeadlockWatchdogMonitorLoop();
}

void DeadlockWatchdog::DeadlockWatchdogLoop() {
    // Without this first stamp the first pass would be measured from 0 and raise an alert at once.
    mLastRunTime = uint32_t(getTimeSecond());
    for (;;) {
        // Taken before the delay, so the recorded duration includes the 60-second sleep as well as
        // the waits for the locks.
        unsigned long long const passStart = getTimebase();
        taskDelay(kPassSeconds * sysClkRateGet());
        // Each lock is released before the next is requested, so this task never holds both and
        // imposes no lock order on the others.
        catmLock().LockExclusive();
        catmLock().LockRelease();
        (void)zoneTableLock().LockExclusive();  // only waits for the lock to come free
        zoneTableLock().LockRelease();
        uint32_t const now = uint32_t(getTimeSecond());
        uint32_t const last = mLastRunTime;
        uint32_t const delta = now - last;
        if (Trace::IsEnabled() && dlwdTraceVRBHFlow.IsTracing()) {
            dlwdTraceVRBHFlow << "DeadlockWatchdog running, lastRunTime=" << last << " newRunTime=" << now
                              << " delta=" << delta << std::endl;
        }
        // The sleep counts towards delta: with 60 seconds asleep, 240 seconds of waiting gives 300
        // and no alert, while 241 gives 301 and raises one.
        if (delta > kAlertSeconds) {
            writeWatchdogAlert(dlwdTraceErrorFlow, "*****************************",
                               "** DEADLOCK WATCHDOG ALERT **", "DeadlockWatchdog", delta);
        }
        // Stamped even after an alert, so the next pass is measured afresh and one slow pass does
        // not raise a second alert.
        mLastRunTime = now;
        addPassTime(mPassTimes, passStart);
    }
}

void DeadlockWatchdog::DeadlockWatchdogMonitorLoop() {
    // The first check comes 120 + 60 = 180 seconds after this task starts, which gives the
    // watchdog time to make its first stamp; a stamp still at 0 would look as old as the whole
    // clock value.
    taskDelay(kMonitorFirstDelaySeconds * sysClkRateGet());
    uint32_t delta = 0;
    for (;;) {
        taskDelay(kPassSeconds * sysClkRateGet());
        uint32_t const now = uint32_t(getTimeSecond());
        uint32_t const last = mLastRunTime;
        delta = now - last;
        if (Trace::IsEnabled() && dlwdTraceVRBHFlow.IsTracing()) {
            dlwdTraceVRBHFlow << "DeadlockWatchdogMonitor running, lastRunTime=" << last
                              << " currentTime=" << now << " delta=" << delta << std::endl;
        }
        // An age of exactly 600 seconds still passes; 601 ends the loop, and monitoring with it.
        if (delta > thresholdInSeconds) {
            break;
        }
    }
    writeWatchdogAlert(dlwdTraceErrorFlow, "*************************************",
                       "** DEADLOCK WATCHDOG MONITOR ALERT **", "DeadlockWatchdog", delta);
    // The function is declared [[noreturn]] and nothing follows this call, so it relies on the
    // report not coming back.
    reportBinaryAssertion("DeadlockWatchdog", kMonitorAssertLine, "DeadlockWatchdogMonitorLoop",
                          "currentTime - lastRunTime", delta, "asserted to be ",
                          "<=", "DeadlockWatchdog::thresholdInSeconds", thresholdInSeconds);
}

void DeadlockWatchdog::PerfInfo(std::ostream& os, bool brief, bool reset) {
    writeWatchdogTimings(os, mPassTimes, "DeadlockWatchdog timings:", brief, reset);
}
