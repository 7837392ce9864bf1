/*
 * Passes a single turn among worker tasks: onProc names the job that has it, and each other job
 * blocks on its own binary semaphore until a selection gives it. A job reaches the selection by
 * yielding, pausing, resuming or leaving; credits are topped up by weight, the highest wins, and
 * the winner's semaphore is given under chainLock. Zero credit marks a paused job, which selection
 * skips. OS priorities are a second, separate mechanism, recomputed when jobs join, leave or
 * change priority, so that a job of low priority holding the turn does not stall more urgent ones
 * waiting for it.
 */
#include "services/scheduler/sched.h"

#include <iomanip>
#include <ostream>
#include <utility>

#include "platform/Tasks.h"
#include "util/Assert.h"
#include "util/Diagnostics.h"
#include "util/OsWrappers.h"
#include "util/TimeBase.h"
#include "util/TimeDumper.h"
#include "util/Traces.h"

namespace {

// VxWorks priorities: a lower number is more urgent, so critical work at 117 preempts elevated
// work at 120, which preempts normal work at 123.
constexpr int kOsPriorityNormal = 123;
constexpr int kOsPriorityElevated = 120;
constexpr int kOsPriorityCritical = 117;
constexpr int kOsPriorityPaused = 120;
constexpr uint32_t kCriticalRunLimit = 2;  // time-base ticks
// One past CRITICAL, so isValid rejects it and it never indexes a name table.
constexpr JobControlBlock::Priority kNoPriority = static_cast<JobControlBlock::Priority>(6);

DiagnosticHandler schedDiagnostics(SchedDiags, 100);

// One line on `trace` when it and tracing as a whole are on.
template <class... Parts>
void schedTrace(Trace& trace, Parts&&... parts) {
    if (Trace::IsEnabled() && trace.IsTracing()) {
        (trace << ... << std::forward<Parts>(parts)) << '\n';
    }
}

char const* nameOf(JobControlBlock const* job) {
    return job != nullptr ? job->name().c_str() : "NULL";
}

bool isValid(JobControlBlock::Priority pri) {
    return pri >= JobControlBlock::MINIMAL && pri <= JobControlBlock::CRITICAL;
}

// The insertion trace's name of a priority, or null.
char const* plainName(JobControlBlock::Priority pri) {
    static char const* const names[] = {"MINIMAL", "REDUCED", "NORMAL", "RELAYOUT", "ELEVATED", "CRITICAL"};
    return isValid(pri) ? names[pri] : nullptr;
}

}  // namespace

// ---- JobControlBlock ----

JobControlBlock::JobControlBlock(Priority pri, std::string name)
    : mName(std::move(name)),
      mWeight(0),
      mCredit(0),
      mBoosted(false),
      mOsPriority(0),
      mPriority(pri),
      mTurn(nullptr),
      mTask(taskIdSelf()),
      mTurnTimer{mRunTime} {
    mRunTime.Clear();
    vxworks_binary_init(&mTurn);
    // Takes the new semaphore once so that it starts empty; the next take then blocks until a
    // selection gives it.
    vxworks_lock(&mTurn);
    int osPriority = 0;
    taskPriorityGet(mTask, &osPriority);
    mOsPriority = osPriority;
    // Must come last: once listed, the job can be chosen and adjusted by other tasks, which use
    // its semaphore, task id and saved OS priority.
    Sched::GetInstance()->insert(this);
}

JobControlBlock::~JobControlBlock() {
    // Off the list before the semaphore is destroyed, so no later selection can give a semaphore
    // that no longer exists.
    Sched::GetInstance()->remove(this);
    vxworks_destroy(&mTurn);
}

void JobControlBlock::schedule() {
    Sched::GetInstance()->schedule(this);
}

void JobControlBlock::pause() {
    schedTrace(schedTraceVrbmFlow, "JobControlBlock::pause: on ", mName);
    Sched& sched = *Sched::GetInstance();
    if (sched.whoOnProc() != this) {
        reportPtrAssertion(__FILE__, __LINE__, __func__, "sched.whoOnProc ()", sched.whoOnProc(),
                           "asserted to be ", "==", "this", this);
    }
    mTurnTimer.record(mTask);
    int current = 0;
    taskPriorityGet(mTask, &current);
    // Saves the task's actual priority, because resume puts the task back to this value. While
    // paused the task runs at 120 whatever its job priority: a NORMAL job rises from 123, a
    // CRITICAL one drops from 117.
    mOsPriority = current;
    taskPrioritySet(mTask, kOsPriorityPaused);
    // Must precede both calls below: zero credit keeps this job out of the priority count and out
    // of the selection, which could otherwise hand the turn straight back to it.
    mCredit = 0;
    // Only an active job of RELAYOUT or above can be the cause of another job's boost, so the
    // pause of a lower one leaves the others' OS priorities as they are.
    if (mPriority >= RELAYOUT) {
        sched.adjustOsPriority(nullptr);
    }
    sched.schedule(nullptr);
}

void JobControlBlock::resume() {
    schedTrace(schedTraceVrbmFlow, "JobControlBlock::resume: on ", mName);
    Sched& sched = *Sched::GetInstance();
    taskPrioritySet(mTask, mOsPriority);
    // The credit is still 0 here, so passing this job is what makes it count. Its boost flag can
    // survive the pause, since recomputations skip paused jobs, and the jobs that caused the boost
    // may be gone by now.
    if (mPriority >= RELAYOUT || mBoosted) {
        sched.adjustOsPriority(this);
    }
    sched.schedule(this);
}

JobControlBlock::Priority JobControlBlock::setPri(Priority pri) {
    Priority old = mPriority;
    if (pri == old) {
        schedTrace(schedTraceAllWarn, "JobControlBlock::setPri: WARNING: ", mName, " old pri == new pri ",
                   static_cast<int>(pri));
        return pri;
    }
    schedTrace(schedTraceVrbmFlow, "JobControlBlock::setPri: ", " changing from ", static_cast<int>(old),
               "to ", static_cast<int>(pri), " on ", mName);
    mPriority = pri;
    // The accumulated credit stays as it is; the new weight first counts at the next selection.
    mWeight = Sched::mapExternalPri(pri);
    Sched::GetInstance()->adjustOsPriority(this);
    return old;
}

JobControlBlock::Priority JobControlBlock::priFromString(std::string const& text) {
    static struct {
        char const* full;
        char const* shortForm;
        Priority pri;
    } const names[] = {
        {"MINIMAL", "min", MINIMAL},   {"REDUCED", "red", REDUCED},   {"NORMAL", "nor", NORMAL},
        {"RELAYOUT", "rel", RELAYOUT}, {"ELEVATED", "ele", ELEVATED}, {"CRITICAL", "cri", CRITICAL},
    };
    for (auto const& n : names) {
        if (text == n.full || text == n.shortForm) {
            return n.pri;
        }
    }
    return kNoPriority;
}

std::string JobControlBlock::stringFromPri(Priority pri) {
    static char const* const labels[] = {"MINIMAL ", "REDUCED ", "NORMAL  ",
                                         "RELAYOUT", "ELEVATED", "CRITICAL"};
    return isValid(pri) ? labels[pri] : "UNKNOWN EXTERNAL PRIORITY ON THREAD!";
}

void JobControlBlock::waitForTurn() {
    vxworks_lock(&mTurn);
    mTurnTimer.start(mTask);
}

void JobControlBlock::TurnTimer::start(TASK_ID task) {
    mStart = getOnProcTime(task);
}

void JobControlBlock::TurnTimer::record(TASK_ID task) {
    // Subtracting the low 32 bits gives the right difference across a wrap, as long as one turn
    // uses fewer than 2^32 counts. This is the task's processor time, so time spent blocked is not
    // included.
    uint32_t elapsed = static_cast<uint32_t>(getOnProcTime(task)) - static_cast<uint32_t>(mStart);
    if (timebase_us() == 0) {
        getTimebase();  // fills the frequency on a system that never read the time base yet
    }
    unsigned long long perMicrosecond = timebase_us();
    mStats.AddSample(perMicrosecond != 0 ? static_cast<uint32_t>(elapsed / perMicrosecond) : 0);
}

// ---- Sched ----

// Never destroyed: workers may run until the process ends.
Sched* Sched::GetInstance() {
    static Sched* const instance = new Sched;
    return instance;
}

Sched::Sched() : chainLock("lSchedChainList", 30) {}

Sched::~Sched() = default;

void Sched::schedule(JobControlBlock* caller) {
    schedTrace(schedTraceVrbhFlow, "Sched::schedule: called from ", nameOf(caller));
    chainLock.LockExclusive();
    if (anchor.empty()) {
        onProc = nullptr;
        chainLock.LockRelease();
        return;
    }
    if (caller != nullptr) {
        // Restarts the caller's credit, which is how a job that has just run falls behind those
        // that waited. For a resuming job it also ends the paused state and makes it a candidate
        // for later selections.
        caller->mCredit = 1;
        JobControlBlock* running = onProc;
        // Another job has the turn, so the caller only queues up. chainLock must be released
        // before the wait, or no selection could run to wake it. A give that arrives between the
        // two calls is kept by the binary semaphore.
        if (running != nullptr && running != caller) {
            chainLock.LockRelease();
            caller->waitForTurn();
            return;
        }
        // Only a yielding job has an open turn to record; for a resuming one, pause has already
        // done so.
        if (running == caller) {
            caller->mTurnTimer.record(caller->mTask);
        }
    }

    JobControlBlock* chosen = creditAndChoose();
    schedTrace(schedTraceVrbhFlow, "Sched::schedule: about to schedule ", nameOf(chosen));
    if (chosen == nullptr) {
        mCriticalRunTime = 0;
        onProc = nullptr;
        chainLock.LockRelease();
        return;
    }
    throttleCritical(caller, chosen);

    onProc = chosen;
    if (chosen == caller) {
        chainLock.LockRelease();
        taskDelay(0);  // lets tasks of the same OS priority run
        startRun(caller);
        return;
    }
    // Given while chainLock is held, so a task that obtains the global hold finds no hand-over
    // half done.
    vxworks_unlock(&chosen->mTurn);
    chainLock.LockRelease();
    // A null caller returns at once without the turn; any other caller sleeps until a later
    // selection picks it.
    if (caller != nullptr) {
        vxworks_lock(&caller->mTurn);
        startRun(caller);
    }
}

// The caller holds chainLock exclusively. Waiting jobs keep their credit between selections, so
// low weights still get turns. With NORMAL (1011) yielding and REDUCED (511) waiting, both from
// credit 1: the first round gives 1012 against 512 and NORMAL stays; it restarts at 1, and the
// second gives 1012 against 1023, so REDUCED runs. The strict comparison leaves a tie to the job
// nearer the front. Null means that every job is paused.
JobControlBlock* Sched::creditAndChoose() {
    JobControlBlock* chosen = nullptr;
    uint32_t best = 0;
    for (JobControlBlock* job : anchor) {
        if (job->mCredit == 0) {
            continue;
        }
        uint32_t credit = job->mCredit + job->mWeight;
        job->mCredit = credit;
        if (credit > best) {
            best = credit;
            chosen = job;
        }
    }
    return chosen;
}

void Sched::throttleCritical(JobControlBlock* caller, JobControlBlock* chosen) {
    if (caller != nullptr && caller->mPriority == JobControlBlock::CRITICAL) {
        // Sums the time of consecutive CRITICAL turns, using low 32-bit differences that tolerate
        // a wrap. Choosing a job of another priority resets the sum.
        mCriticalRunTime +=
            static_cast<uint32_t>(getTimebase()) - static_cast<uint32_t>(mCriticalRunStart.load());
    }
    if (chosen->mPriority != JobControlBlock::CRITICAL) {
        mCriticalRunTime = 0;
    } else if (mCriticalRunTime > kCriticalRunLimit) {
        // The sleep gives less urgent OS tasks a tick of processor time; chainLock stays held, so
        // no other job can be handed the turn meanwhile. A sum of 2 passes, 3 sleeps.
        taskDelay(1);
        mCriticalRunTime = 0;
    }
}

void Sched::startRun(JobControlBlock* job) {
    job->mTurnTimer.start(job->mTask);
    mCriticalRunStart = getTimebase();
}

void Sched::insert(JobControlBlock* job) {
    chainLock.LockExclusive();
    if (char const* pri = plainName(job->mPriority)) {
        schedTrace(schedTraceVrbmFlow, "Sched::insert: adding ", job->mName, " with priority ", pri);
    } else {
        schedTrace(schedTraceAllError, "Sched::insert: adding ", job->mName, " with priority ", "UNKNOWN!!");
    }
    anchor.push_front(job);
    ++mJobCount;
    job->mWeight = mapExternalPri(job->mPriority);
    job->mCredit = 1;
    // Released because adjustOsPriority takes the lock itself. The credit is already 1, so the new
    // job counts as active there without being passed.
    chainLock.LockRelease();

    adjustOsPriority(nullptr);

    chainLock.LockExclusive();
    // Between the two locked sections a selection may already have chosen this job. Then onProc is
    // not null, and waitForTurn returns at once on the semaphore already given.
    if (onProc == nullptr) {
        onProc = job;
        chainLock.LockRelease();
        job->mTurnTimer.start(job->mTask);
        return;
    }
    chainLock.LockRelease();
    job->waitForTurn();
}

void Sched::remove(JobControlBlock* job) {
    schedTrace(schedTraceVrbhFlow, "Sched::remove: removing job ", job->mName,
               " with base/cur pri = ", job->mWeight.load(), "/", job->mCredit.load());
    job->mTurnTimer.record(job->mTask);
    chainLock.LockExclusive();
    if (job != onProc) {
        reportPtrAssertion(__FILE__, __LINE__, __func__, "job", job, "asserted to be ", "==", "onProc",
                           onProc.load());
    }
    if (anchor.empty()) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "!anchor.empty ()");
    }
    mJobCount -= static_cast<size_t>(anchor.remove(job));
    chainLock.LockRelease();
    // Recomputed after the removal, so that boosts this job caused can end. Until the selection
    // below, onProc still names the leaving job, which makes others that call schedule wait
    // instead of starting a second turn.
    adjustOsPriority(nullptr);
    schedule(nullptr);
}

void Sched::adjustOsPriority(JobControlBlock* job) {
    LockObject::SharedLockInstance hold(&chainLock);
    if (anchor.empty()) {
        return;
    }
    int counted = 0;
    JobControlBlock::Priority highest = JobControlBlock::MINIMAL;
    for (JobControlBlock* j : anchor) {
        if (j->mCredit == 0 && j != job) {
            continue;
        }
        ++counted;
        JobControlBlock::Priority pri = j->mPriority;
        if (pri > highest) {
            highest = pri;
        }
        // Each active job first returns to the plain OS priority of its class; the second loop
        // then boosts again where that is still due.
        j->mBoosted = false;
        int target;
        char const* label;
        switch (pri) {
            case JobControlBlock::MINIMAL:
            case JobControlBlock::REDUCED:
            case JobControlBlock::NORMAL:
                target = kOsPriorityNormal;
                label = " to NORMAL";
                break;
            case JobControlBlock::RELAYOUT:
            case JobControlBlock::ELEVATED:
                target = kOsPriorityElevated;
                label = " to ELEVATED";
                break;
            case JobControlBlock::CRITICAL:
                target = kOsPriorityCritical;
                label = " to CRITICAL";
                break;
            default:
                schedTrace(schedTraceAllError, "Sched::adjustOsPriority: UNKNOWN PRIORITY");
                reportUnaryAssertion(__FILE__, __LINE__, __func__, "false");
        }
        if (j->mOsPriority != target) {
            taskPrioritySet(j->mTask, target);
            j->mOsPriority = target;
        }
        schedTrace(schedTraceVrbmFlow, "Sched::adjustOsPriority: ", "setting ", j->mName, label);
    }
    // Boosting matters only when jobs share the turn and one of them is RELAYOUT or above. With a
    // NORMAL and a CRITICAL job active, NORMAL goes from 123 to 120 so that ordinary tasks in
    // between cannot delay its yield, while CRITICAL stays at 117.
    if (counted <= 1 || highest < JobControlBlock::RELAYOUT) {
        return;
    }
    for (JobControlBlock* j : anchor) {
        if (j->mPriority <= JobControlBlock::NORMAL && j->mCredit != 0 && !j->mBoosted) {
            j->mBoosted = true;
            taskPrioritySet(j->mTask, kOsPriorityElevated);
            j->mOsPriority = kOsPriorityElevated;
            schedTrace(schedTraceVrbmFlow, "Sched::adjustOsPriority: ", "boosting ", j->mName,
                       " to ELEVATED");
        }
    }
}

uint32_t Sched::mapExternalPri(JobControlBlock::Priority pri) {
    // Indexed by priority, but not rising with it: RELAYOUT has the weight of REDUCED, so it gets
    // the same credit growth although its OS priority is that of ELEVATED.
    static uint32_t const weights[] = {1, 511, 1011, 511, 1511, 2011};
    if (!isValid(pri)) {
        schedTrace(schedTraceAllError, "Sched::mapExternalPri: UNKNOWN PRIORITY");
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "false");
    }
    return weights[pri];
}

void Sched::pauseAllScheduling() {
    // A shared hold blocks the exclusive lock that selection, insertion and removal need, yet
    // still lets the dumps and adjustOsPriority take the lock shared.
    chainLock.LockShared();
}

void Sched::resumeAllScheduling() {
    if (!chainLock.OwnsLock()) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "chainLock.OwnsLock ()");
    }
    chainLock.LockRelease();
}

bool Sched::adoptAllScheduling(int32_t from) {
    return chainLock.AdoptHold(from);
}

void Sched::Dump(std::ostream& os, bool, bool) {
    os << "Thread name\t base pri\tcurrent pri\texternal pri\trun time" << '\n'
       << std::string(72, '-') << ' ' << '\n';
    LockObject::SharedLockInstance hold(&chainLock);
    if (anchor.empty()) {
        os << "NO BACKGROUND THREADS" << '\n';
        return;
    }
    for (JobControlBlock const* job : anchor) {
        dumpJob(os, *job);
    }
}

void Sched::dumpJob(std::ostream& os, JobControlBlock const& job) const {
    // Read once, so that the printed number and the paused mark agree even if the job changes
    // state meanwhile.
    uint32_t credit = job.mCredit;
    os << job.mName << " \t" << job.mWeight.load() << " \t\t" << credit;
    if (credit == 0) {
        os << " (PAUSED) \t";
    } else if (job.mBoosted) {
        os << " (BOOSTED) \t";
    } else {
        os << " \t\t";
    }
    int current = 0;
    taskPriorityGet(job.mTask, &current);
    JobControlBlock::Priority pri = job.mPriority;
    os << JobControlBlock::stringFromPri(pri) << " (" << current << ") ";
    if (isValid(pri)) {
        if (job.mRunTime.mSamples == 0) {
            os << "(no samples)";
        } else {
            os << std::setw(10);
            TimeDumper(job.mRunTime.mTotal).dump(os, 1);
        }
        if (&job == onProc.load()) {
            os << " \t<== ON PROC";
        }
    }
    os << '\n';
}

void Sched::PerfInfo(std::ostream& os, bool summary, bool reset) {
    LockObject::SharedLockInstance hold(&chainLock);
    if (anchor.empty()) {
        os << "NO BACKGROUND THREADS" << '\n';
        return;
    }
    os << '\n' << "Thread name\t performance counter info " << '\n' << std::string(60, '-') << ' ' << '\n';
    for (JobControlBlock* job : anchor) {
        // A reset still prints the heading, but no rows.
        if (reset) {
            job->mRunTime.Clear();
            continue;
        }
        os << job->mName << '\t';
        job->mRunTime.Dump(os, !summary, 1);
    }
}

void SchedDiags(std::ostream& os) {
    os << "These are the diags for the background scheduler" << '\n' << '\n';
    Sched::GetInstance()->Dump(os, false, false);
}
