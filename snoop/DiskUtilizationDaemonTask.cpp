// The daemon's task "tDUD": its start, its passes (heap check, update, wait as a background job)
// and the slow housekeeping done on each pass, with or without a pack.
#include <fcntl.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>

#include "disk/DiskManager.h"
#include "host/TopEnd.h"
#include "platform/Clock.h"
#include "platform/Io.h"
#include "platform/Memory.h"
#include "services/CalServ.h"
#include "services/EventLog.h"
#include "services/EventManager.h"
#include "services/IdleMonitor.h"
#include "services/SystemContext.h"
#include "services/scheduler/sched.h"
#include "snoop/DiskUtilizationDaemon.h"
#include "snoop/DudFormat.h"
#include "util/Assert.h"
#include "util/OsWrappers.h"
#include "util/TimeBase.h"
#include "util/TimeDumper.h"
#include "util/Trace.h"
#include "util/Traces.h"

namespace {

// 60 MiB, compared with the highest heap use so far and not with the present one. Once the peak
// has reached it, each later pass reports again, even if memory has been freed.
constexpr unsigned long kHeapPeakLimit = 60ul << 20;
constexpr unsigned long kRebuildStarts = 0x8000;
constexpr uint32_t kLateWakeSeconds = 60;
constexpr uint32_t kHostSilenceSeconds = 60;
constexpr uint32_t kHistorySeconds = 30;
constexpr uint32_t kTemperatureSeconds = 300;
constexpr uint32_t kFlushSeconds = 600;
constexpr int kSecondsPerDay = 86400;
constexpr int kCriticalTemperature = 55;
constexpr int kWarningTemperature = 50;
constexpr size_t kReasonTimeBytes = 128;

uint32_t now() {
    return uint32_t(getTimeSecond());
}

}  // namespace

StatusCode DiskUtilizationDaemon::Initialize() {
    if (mInitialised) {
        std::cout << "DiskUtilizationDaemon::Initialize: ERROR, called > 1 times!" << std::endl;
        return StatusCode::InitFailed;
    }
    // Set before any step is tried, so an attempt that fails also uses up the single call allowed.
    mInitialised = true;
    StatusCode result = StatusCode::Success;
    // Events may arrive from here on, before the semaphore exists; WakeDUD ignores them until it
    // does.
    EventManager::GetInstance()->AddHandlerEnd(eRebuild, this, DoRebuild);
    // Made before the task, whose first wait needs it: task priorities here are advisory.
    mWakeSem = semCCreate(SEM_Q_PRIORITY, 0);
    if (mWakeSem == nullptr) {
        dudf(__LINE__, "tDUD sem was not created\n");
        result = StatusCode::InitFailed;
    }
    int task = 0;
    // A nonzero answer means that the task was not made.
    if (vxworks_thread_create(&task, "tDUD", DUDThread, 0, kTaskPriority)) {
        dudf(__LINE__, "tDUD thread was not created\n");
        mTaskId = 0;
        result = StatusCode::InitFailed;
    } else {
        mTaskId = task;
    }
    OpenRegisterDevice();
    return result;
}

void DiskUtilizationDaemon::OpenRegisterDevice() {
    mRegisterFd = os::open("/KOV_REGISTER", O_RDWR, 0);
}

// The descriptor goes back to -1, so a second call closes nothing.
void DiskUtilizationDaemon::CloseRegisterDevice() {
    if (mRegisterFd >= 0) {
        os::close(mRegisterFd);
    }
    mRegisterFd = -1;
}

int DiskUtilizationDaemon::DUDThread(TASK_ARG) {
    GetInstance()->DUDLoop();
}

// The update comes before the wait, so the first figures do not have to wait a whole period. The
// job is paused for the wait alone, and a stop request is looked at right after it, before any
// housekeeping. The clock starts ahead of the first pass, so the first daily line is due at the
// next 86400-second boundary.
void DiskUtilizationDaemon::DUDLoop() {
    LoopClock clock = StartClock();
    mJob = new JobControlBlock(JobControlBlock::NORMAL, "DUDaemon");
    for (;;) {
        runUpdatePass();
        mJob->pause();
        waitForNextPass();
        mJob->resume();
        stopIfAsked();
        Housekeeping(clock);
    }
}

void DiskUtilizationDaemon::runUpdatePass() {
    MEM_PART_STATS memHeapStats{};
    memInfoGet(&memHeapStats);
    if (memHeapStats.maxBytesAlloc >= kHeapPeakLimit) {
        reportBinaryAssertion(__FILE__, __LINE__, "DUDLoop", "memHeapStats.maxBytesAlloc",
                              memHeapStats.maxBytesAlloc, "asserted to be ", "<", "(60 << 20)",
                              kHeapPeakLimit);
    }
    DUDUpdate(false);
    // Stamped after the update, so the late-wake check in Housekeeping measures the wait and not
    // the time the update took.
    mLastDUDRunTime = now();
}

int DiskUtilizationDaemon::PassWaitTicks() const {
    return PassWaitTicks(mSleepTime, TopEnd::GetInstance()->inOneAtATimeMode());
}

// The quarter is cut to whole seconds before it is turned into ticks: 30 seconds become 7, which
// is 700 ticks at 100 ticks a second. A period below 4 seconds becomes 0 and is lifted to one
// tick.
int DiskUtilizationDaemon::PassWaitTicks(uint32_t sleepSeconds, bool oneAtATime) {
    uint32_t seconds = sleepSeconds;
    if (oneAtATime) {
        seconds /= 4;
    }
    // At least a tick, so that a short period never turns the task into a spin.
    return std::max(1, int(seconds) * sysClkRateGet());
}

// Without the semaphore the delay alone paces the task, and nothing can cut it short.
void DiskUtilizationDaemon::waitForNextPass() {
    if (mWakeSem == nullptr) {
        taskDelay(PassWaitTicks());
        return;
    }
    semTake(mWakeSem, PassWaitTicks());  // a give or the time-out: either starts the next pass
}

// The task parks itself instead of returning, as the loop has no way out. Its job is deleted
// first, because nothing after the suspension would do it. The assertion is reached only if
// somebody resumes the task.
void DiskUtilizationDaemon::stopIfAsked() {
    if (!mbStop) {
        return;
    }
    delete mJob;
    mJob = nullptr;
    taskSuspend(taskIdSelf());
    reportUnaryAssertion(__FILE__, __LINE__, "DUDLoop", "DUDLoop::NOT REACHED");
}

// The semaphore counts, so gives made during a pass are not lost: three of them start three
// further passes without a wait between.
void DiskUtilizationDaemon::WakeDUD() {
    if (mWakeSem != nullptr) {
        semGive(mWakeSem);
    }
}

// Only gives the semaphore, so the update itself runs on the daemon's task and does not hold up
// the one delivering the event. An argument of 0x8001 is a start and is ignored; 0x0001 wakes the
// daemon.
void DiskUtilizationDaemon::DoRebuild(EVENT_TYPE, void*, unsigned long argument, void*) {
    if ((argument & kRebuildStarts) == 0) {
        GetInstance()->WakeDUD();
    }
}

DiskUtilizationDaemon::LoopClock DiskUtilizationDaemon::StartClock() {
    int const seconds = getTimeSecond();
    return LoopClock{seconds / kSecondsPerDay, seconds};
}

// The clock is read afresh for each job, since an earlier one may have taken a while. The
// intervals are minimums: a job that falls due during a wait runs on the pass after it.
void DiskUtilizationDaemon::Housekeeping(LoopClock& clock) {
    if (now() > mLastDUDRunTime + kLateWakeSeconds) {
        dudf(__LINE__, "%lu seconds since DUD last woken\n", (unsigned long)(now() - mLastDUDRunTime));
    }
    checkHostSilence(now());
    recordHistoryAndRebootReason(now());
    if (now() >= mLastThroughputRunTime + kHistorySeconds) {
        TopEnd::GetInstance()->RecordThroughputHistory();
        mLastThroughputRunTime = now();
    }
    checkTemperatures(now());
    flushCaches(now());
    updateCalendar(clock, now());
    postDailyLine(clock, now());
}

// The host application's hand-overs lapse once it has been quiet for a minute.
void DiskUtilizationDaemon::checkHostSilence(uint32_t time) {
    // Nothing to do while neither the meter nor the used figure is handed over. The silence must
    // exceed the limit: after a request at second 100 the hand-over still holds at 160 and lapses
    // at 161. Another task may store a request later than `time`; adding to the stamp copes with
    // that, where an unsigned difference would wrap.
    if ((mManageCapacityLEDs && !mbShowCapacityHostView) || time <= mLastUICallTime + kHostSilenceSeconds) {
        return;
    }
    StartManagingCapacityLEDs();
    if (mbShowCapacityHostView) {
        dudTraceVRBLFlow << "Used capacity values now under the control of the KOV" << std::endl;
    }
    // Clearing the flag is enough to end the use of the host's figure; the stored cluster count
    // stays as it was.
    mbShowCapacityHostView = false;
}

// The stored reason names the time of the last rewrite, so that an operating-system crash can be
// dated at the next start; an orderly reboot writes its own over it.
void DiskUtilizationDaemon::recordHistoryAndRebootReason(uint32_t time) {
    if (time < mLastCPURunTime + kHistorySeconds) {
        return;
    }
    IdleMonitor::GetInstance()->RecordIdleHistory();
    mLastCPURunTime = time;
    // Wall-clock time, unlike the intervals here: seconds since boot would say nothing after a
    // restart.
    std::time_t const wall = os::time(nullptr);
    struct tm local;
    os::localtime_r(&wall, &local);
    char stamp[kReasonTimeBytes] = {};
    std::strftime(stamp, sizeof stamp, "%a %b %d %H:%M:%S %Y", &local);
    std::string const reason = std::string("Unexpected reboot - possible OS crash around ") + stamp;
    SystemContext::GetInstance()->SetLastRebootReason(reason.c_str());
}

void DiskUtilizationDaemon::checkTemperatures(uint32_t time) {
    if (time < mLastTempRunTime + kTemperatureSeconds) {
        return;
    }
    DiskManager* const disks = DiskManager::GetInstance();
    unsigned char temperatures[4] = {};
    // The readings are used only when the answer is nonzero. Otherwise the time stamp below still
    // moves on, so the next attempt comes no sooner than 300 seconds later.
    if (disks->GetDrivesTemp(temperatures, false) != 0) {
        for (int slot = 0; slot < 4; ++slot) {
            int const t = temperatures[slot];
            int32_t& highest = mMaxDriveTemp[slot];
            // A drive is reported only when it passes its own highest reading, so a steady heat
            // does not fill the log. From a highest of 48, a reading of 51 is traced, 56 is posted
            // with "was 51C", a drop to 52 is silent and 57 is posted again.
            if (t >= kCriticalTemperature && t > highest) {
                std::ostringstream line;
                line << "Critical Temp Exceeded - Hard Drive #" << slot << " : " << t << "C, was " << highest
                     << "C.";
                dudPostEvent(line.str());
            } else if (t >= kWarningTemperature && t > highest) {
                dudTraceVRBLFlow << "Warning - Hard Disk #" << slot << " is reporting a high temperature ("
                                 << t << "C, was " << highest << "C)" << std::endl;
            }
            // Raised after the messages, which quote the old value. Readings below the warning
            // level count too, and nothing here lowers it.
            if (t > highest) {
                highest = t;
            }
        }
    }
    mLastTempRunTime = time;
    disks->RecordTemperatureHistory();
}

void DiskUtilizationDaemon::flushCaches(uint32_t time) {
    if (time < mLastFlushTime + kFlushSeconds) {
        return;
    }
    dudTraceVRBMFlow << "DUD: Flushing all disk caches" << std::endl;
    (void)DiskManager::GetInstance()->FlushAllDrives();  // a failed flush reports to the error policy
    // Stored whatever the outcome, so a failed flush is not repeated before the next interval.
    mLastFlushTime = time;
}

void DiskUtilizationDaemon::updateCalendar(LoopClock& clock, uint32_t time) {
    CalServ* const calendar = CalServ::GetInstance();
    // The calendar sets the period itself. The signed difference must exceed it, so an update is
    // not yet due when exactly one increment has passed.
    if (long(time) - clock.lastCalendarUpdate <= calendar->getSecondsPerIncrement()) {
        return;
    }
    timespec wall{};
    os::clock_gettime(CLOCK_REALTIME, &wall);
    calendar->updateTime(long(wall.tv_sec), false);
    clock.lastCalendarUpdate = int(time);
}

// Once per 86400 seconds since boot, not per calendar day.
void DiskUtilizationDaemon::postDailyLine(LoopClock& clock, uint32_t time) {
    // Second 86399 belongs to period 0 and 86400 to period 1. Only a change is looked for, so if
    // several periods went by between two passes, one line is posted for all of them.
    int const day = int(time) / kSecondsPerDay;
    if (day == clock.dayNumber) {
        return;
    }
    clock.dayNumber = day;
    uint64_t free = 0;
    uint64_t used = 0;
    uint64_t unprotected = 0;
    (void)GetArrayCapacityInfo(free, used, unprotected);  // without a pack the figures stay 0
    std::ostringstream line;
    line << "DUD: Array uptime is ";
    // Seconds become microseconds, widened to 64 bits first: in 32 bits the product would overflow
    // after about 4294 seconds of uptime.
    TimeDumper(uint64_t(time) * 1000000).dump(line, 1);
    line << ", "
         << "Capacity: Free=" << CapacityFigure{free, used};
    dudPostEvent(line.str());
}
