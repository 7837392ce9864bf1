#include "snoop/ClusterScavenger.h"

#include "cat/CATManager.h"
#include "cat/ClusterScavengerTraces.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionManager.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "services/SystemContext.h"
#include "snoop/AbubContainer.h"
#include "snoop/CsTraceLine.h"
#include "snoop/DeallocatedSpaceTable.h"
#include "snoop/ScavengerTicker.h"
#include "util/ConsoleCommand.h"
#include "util/OsWrappers.h"

// Never destroyed: any task may wake it until the process ends. The semaphores live as long, so
// that a wake-up racing an unload never gives a deleted one.
ClusterScavenger* ClusterScavenger::GetInstance() {
    static ClusterScavenger* const instance = new ClusterScavenger;
    return instance;
}

ClusterScavenger::ClusterScavenger()
    : mWakeUp(semBCreate(SEM_Q_PRIORITY, SEM_EMPTY)),
      mExit(semBCreate(SEM_Q_PRIORITY, SEM_EMPTY)),
      mBuffer(kBufferBlocks, LogicalBlock{}),
      mFilesystems(&FilesystemManager::GetInstance()),
      mPartitions(&PartitionManager::GetInstance()),
      mAbubs(AbubContainer::GetInstance()),
      mDsts(DeallocatedSpaceTableContainer::GetInstance()),
      mCat(CATManager::GetInstance()),
      mSystem(SystemContext::GetInstance()),
      mTicker(ScavengerTicker::GetInstance()) {}

void ClusterScavenger::Counters::Clear() {
    for (std::atomic<uint64_t>* counter :
         {&allocBlocksChecked, &ausChecked, &freeAusFound, &freeAusWithAllocationInCat, &dstClustersChecked,
          &dstClustersWithAllocationInCat, &reclaimableClustersFound, &clusterReclamations,
          &reclamationsAbortedDueToTimestamp, &abubSegmentsChecked, &abubChangesCommitted}) {
        *counter = 0;
    }
}

// ---- Life cycle

StatusCode ClusterScavenger::LoadDiskPack() {
    // Left from an earlier pack: neither may start the new task's loop early or end it at once.
    (void)semTake(mWakeUp, NO_WAIT);
    (void)semTake(mExit, NO_WAIT);  // likewise
    mExitRequested = false;
    mStarted = false;
    int tid = 0;
    if (vxworks_thread_create(&tid, "tScavenger", &ScavengerThreadEntryPoint, 0, kTaskPriority)) {
        return StatusCode::InitFailed;
    }
    mTaskId = tid;
    csTraceLine(csTraceVrbmFlow, "scavenger thread created");
    // Registered once: a command lives as long as the process.
    static ConsoleCommand const scavengerCommand("scavenger", "show scavenger status",
                                                 ShowScavengerStatusCommandHandler);
    static ConsoleCommand const csCommand("cs", "general cs diags", CsCommandHandler);
    static ConsoleCommand const clusterCheckCommand(
        "clustercheck", "compare fs cluster view with kov cluster view", ClusterCheckCommandHandler);
    return StatusCode::Success;
}

// The task is resumed whatever made it suspend itself (a stop request or background threads
// being off), or the wait on the exit semaphore would never end.
StatusCode ClusterScavenger::UnloadDiskPack() {
    int const tid = mTaskId;
    if (tid == 0) {
        return StatusCode::Success;
    }
    mExitRequested = true;
    WakeUp();
    taskResume(tid);
    // A wait for ever returns only once the task gave the semaphore.
    (void)semTake(mExit, WAIT_FOREVER);
    // The task ends by returning from its entry; a delete finds it gone or about to be.
    (void)taskDelete(tid);
    mTaskId = 0;
    mExitRequested = false;
    return StatusCode::Success;
}

void ClusterScavenger::WakeUp() {
    semGive(mWakeUp);
}

bool ClusterScavenger::WaitForWakeUp(int ticks) {
    return semTake(mWakeUp, ticks) == OK;
}

void ClusterScavenger::Resume() {
    mStopRequested = false;
    if (int const tid = mTaskId; tid != 0) {
        taskResume(tid);
    }
}

void ClusterScavenger::SetPriority(JobControlBlock::Priority priority) {
    JobControlBlock* const job = mJob;
    if (job == nullptr) {
        mPriority = priority;
    } else if (job->getPri() != priority) {
        job->setPri(priority);
    }
}

JobControlBlock::Priority ClusterScavenger::GetPriority() const {
    JobControlBlock* const job = mJob;
    return job == nullptr ? JobControlBlock::Priority(mPriority) : job->getPri();
}

// ---- The task

int ClusterScavenger::ScavengerThreadEntryPoint() {
    GetInstance()->MainScavengerLoop();
    return 0;
}

// The job is destroyed before the exit semaphore is given: its destructor hands the processor on
// and must not be cut short by the unload's delete.
void ClusterScavenger::MainScavengerLoop() {
    JobControlBlock* const job = new JobControlBlock(JobControlBlock::MINIMAL, "Scavenger");
    mJob = job;
    if (JobControlBlock::Priority const remembered = mPriority; remembered != JobControlBlock::MINIMAL) {
        SetPriority(remembered);
    }
    csTraceLine(csTraceVrbmFlow, "starting scavenge activity");
    mStarted = true;
    while (!mExitRequested) {
        suspendWhile();
        if (mExitRequested) {
            break;
        }
        uint32_t const fromTables = ScavengeFromDSTs();
        uint32_t const fromBitmaps = ScavengeFromBitmaps();
        if (fromTables == kNoWork && fromBitmaps == kNoWork && !mExitRequested) {
            pauseJob();
            waitForWork();
            resumeJob();
        }
    }
    mJob = nullptr;
    delete job;
    semGive(mExit);
}

// A block left for the tick can pass the guard only once tick8 has moved on; the ticker steps it
// at one of its ticks, so the task looks once a tick period, and reads nothing meanwhile.
void ClusterScavenger::waitForWork() {
    if (!mLeftForTick) {
        // A wait for ever returns only once woken.
        (void)WaitForWakeUp(WAIT_FOREVER);
        return;
    }
    int const period = ScavengerTicker::kTickSeconds * sysClkRateGet();
    while (!WaitForWakeUp(period) && mTicker->tick8 == mLeftAtTick && !mExitRequested) {
    }
}

void ClusterScavenger::suspendWhile() {
    if (mStopRequested && !mExitRequested) {
        suspendSelf();
    }
    if (!mSystem->bgThreadsAllowed() && !mExitRequested) {
        suspendSelf();
    }
}

void ClusterScavenger::suspendSelf() {
    coutTrace << "suspending tScavenger task\n" << std::flush;
    pauseJob();
    taskSuspend(taskIdSelf());
    resumeJob();
}

// The job belongs to the task: a pass that a test runs on its own task has none.
JobControlBlock* ClusterScavenger::ownJob() const {
    return taskIdSelf() == mTaskId ? mJob.load() : nullptr;
}

void ClusterScavenger::pauseJob() {
    if (JobControlBlock* const job = ownJob(); job != nullptr) {
        job->pause();
    }
}

void ClusterScavenger::resumeJob() {
    if (JobControlBlock* const job = ownJob(); job != nullptr) {
        job->resume();
    }
}

void ClusterScavenger::yield() {
    if (JobControlBlock* const job = ownJob(); job != nullptr) {
        job->schedule();
    }
}
