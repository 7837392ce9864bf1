// The background job scheduler: the system's background workers share the processor so that
// exactly one of them does background work at a time, chosen by credit that grows with a weight
// that follows from its priority. Each worker runs on its own task and owns one JobControlBlock;
// the one Sched hands the processor over only at the job's own scheduling points (construction,
// schedule(), pause(), resume(), destruction), never preemptively. chainLock guards the job list
// and the hand-over; the dumps, the global hold and setPri may be called from any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <forward_list>
#include <iosfwd>
#include <string>

#include "platform/Types.h"
#include "util/LockObject.h"
#include "util/PerfAccumulator.h"
#include "util/ThreadSafety.h"

class JobControlBlock {
  public:
    enum Priority : int32_t {
        MINIMAL = 0,
        REDUCED = 1,
        NORMAL = 2,
        RELAYOUT = 3,
        ELEVATED = 4,
        CRITICAL = 5
    };

    // Joins the scheduler. Must run on the worker's own task; returns only when the job holds the
    // processor (at once when no job does).
    JobControlBlock(Priority pri, std::string name);
    // Leaves the scheduler and hands the processor to the best remaining job. Must run on the job's
    // task while the job holds the processor.
    virtual ~JobControlBlock();
    JobControlBlock(JobControlBlock const&) = delete;
    JobControlBlock& operator=(JobControlBlock const&) = delete;

    // The yield point: returns when the job holds the processor again (at once if it stays the
    // choice).
    void schedule();
    // Before blocking on anything outside the scheduler: ends the turn and gives the processor
    // away without waiting. The job must hold the processor.
    void pause();
    // After such a wait: restores the task's priority and returns when the job holds the processor.
    void resume();

    // Any task: the previous priority after a change; `pri` itself when it is the current one.
    Priority setPri(Priority pri);
    // Any task: the job's current (external) priority.
    Priority getPri() const { return mPriority.load(); }

    // The exact (case-sensitive) name or its three-letter form; 6 (no priority) for anything else.
    static Priority priFromString(std::string const& text);
    // The eight-character label, or "UNKNOWN EXTERNAL PRIORITY ON THREAD!".
    static std::string stringFromPri(Priority pri);

    std::string const& name() const { return mName; }

  private:
    friend class Sched;

    // The task's processor time at the start of the current turn; each ended turn becomes one
    // sample (microseconds) of the job's statistics. Used only by the job's own task.
    struct TurnTimer {
        PerfAccumulator& mStats;
        uint64_t mStart = 0;

        void start(TASK_ID task);
        void record(TASK_ID task);
    };

    // Blocks until a selection gives this job its turn, then starts the turn.
    void waitForTurn();

    std::string mName;
    std::atomic<uint32_t> mWeight;  // "base pri"
    std::atomic<uint32_t> mCredit;  // "current pri"; 0 while paused
    std::atomic<bool> mBoosted;     // raised to 120 on account of other active jobs
    std::atomic<int> mOsPriority;   // last set by the scheduler, or saved by pause()
    std::atomic<Priority> mPriority;
    SEM_ID mTurn;              // given by the task that chose this job
    TASK_ID mTask;             // the worker's own task
    PerfAccumulator mRunTime;  // one sample per turn
    TurnTimer mTurnTimer;
};

class Sched {
  public:
    // The one scheduler, built on the first call with no jobs.
    static Sched* GetInstance();

    // Frees the list, not the jobs.
    virtual ~Sched();
    Sched(Sched const&) = delete;
    Sched& operator=(Sched const&) = delete;

    // The job on the processor, or null.
    JobControlBlock* whoOnProc() const { return onProc.load(); }

    // The selection. `caller` is the job calling from its own task, or null when the caller only
    // gives the processor away (pause, removal). Returns when the caller holds the processor.
    void schedule(JobControlBlock* caller);

    // From the job's constructor and destructor, on the job's task.
    void insert(JobControlBlock* job);
    void remove(JobControlBlock* job);

    // Recomputes the OS priorities of the active jobs, counting `job` (may be null) as active even
    // while it is paused. Takes chainLock shared: the caller must not hold it.
    void adjustOsPriority(JobControlBlock* job);

    // The weight of a priority; anything else is a fatal assertion.
    static uint32_t mapExternalPri(JobControlBlock::Priority pri);

    // Holds the whole scheduler (chainLock shared) until resumeAllScheduling on the same task: the
    // job on the processor runs on to its next scheduling point and no other job starts.
    void pauseAllScheduling() ACQUIRE_SHARED(chainLock);
    // Releases the hold; a fatal assertion unless the calling task holds it.
    void resumeAllScheduling() RELEASE_GENERIC(chainLock);
    // The hold that pauseAllScheduling gave task `from` becomes the caller's, so that the caller
    // may resume; false when `from` holds none.
    bool adoptAllScheduling(int32_t from);

    // The console views ("state sched", "perf sched"). Dump ignores both flags; PerfInfo prints
    // the summaries only with `summary` and clears every job's statistics instead with `reset`.
    void Dump(std::ostream& os, bool, bool);
    void PerfInfo(std::ostream& os, bool summary, bool reset);

  private:
    Sched();

    // Adds each active job's weight to its credit; the first (newest) job of the highest credit.
    JobControlBlock* creditAndChoose();
    // Sleeps a tick, holding chainLock, when CRITICAL jobs have run too long in a row.
    void throttleCritical(JobControlBlock* caller, JobControlBlock* chosen);
    void startRun(JobControlBlock* job);
    void dumpJob(std::ostream& os, JobControlBlock const& job) const;

    std::atomic<JobControlBlock*> onProc{nullptr};
    std::forward_list<JobControlBlock*> anchor;  // newest first
    size_t mJobCount = 0;
    LockObject chainLock;
    uint32_t mCriticalRunTime = 0;               // time-base ticks; under chainLock
    std::atomic<uint64_t> mCriticalRunStart{0};  // time base at the running job's turn start
};

// The diagnostics handler (safety 100).
void SchedDiags(std::ostream& os);
