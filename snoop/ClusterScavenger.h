// The cluster scavenger: task "tScavenger" gives back to the cluster manager the clusters behind
// host blocks that the host no longer uses. It takes its work from the deallocated-space tables
// (ranges freed wholesale, for example by deleting a partition: every cluster mapped there goes)
// and from the allocation-block update bitmaps (blocks of a volume's allocation map that the host
// rewrote: each is read, and the clusters behind the units it marks free go, unless the CAT shows
// them written less than five scavenger ticks before the read). Both are filled by the host write
// monitor, which wakes the task; the task sleeps on its wake-up semaphore when both are empty.
//
// One instance (GetInstance), never destroyed. The task does all the work, as background job
// "Scavenger"; the console, the capacity daemon and the system manager touch only the flags, the
// priority and the semaphores, from any task. The counters are written by the task alone and read
// without a lock; they are 64 bits wide, so that none wraps in years of running.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <vector>

#include "platform/Semaphores.h"
#include "services/scheduler/sched.h"
#include "util/LogicalBlock.h"
#include "util/PerfAccumulator.h"
#include "util/StatusCode.h"

class AbubContainer;
class AllocBlockParser;
class CATManager;
class DeallocatedSpaceTableContainer;
class FilesystemManager;
class IOTracker;
class PartitionManager;
class ScavengerTicker;
class SystemContext;

class ClusterScavenger {
  public:
    // A batch of one reclaim: at most 128 clusters. The cluster check batches its reclaims the
    // same way.
    static constexpr unsigned long kMaxBatchLbas = 1024;
    static constexpr unsigned long kLbasPerCluster = 8;
    // What a pass answers, for the callers that drive passes.
    static constexpr uint32_t kFoundWork = 1;
    static constexpr uint32_t kNoWork = 2;

    static ClusterScavenger* GetInstance();

    ClusterScavenger(ClusterScavenger const&) = delete;
    ClusterScavenger& operator=(ClusterScavenger const&) = delete;

    // Task "tScavenger" started ("scavenger thread created" on the vrbm channel) and, at the first
    // such load, the commands "scavenger", "cs" and "clustercheck" registered: Success; InitFailed
    // when the task cannot be created (nothing registered).
    StatusCode LoadDiskPack();
    // Asks the task to leave its loop, wakes it wherever it waits or suspended itself, and waits
    // until it has left: Success. Nothing to do without a task.
    StatusCode UnloadDiskPack();

    // Gives the wake-up semaphore, so that an idle scavenger makes a new pass; returns at once.
    void WakeUp();
    // A wait on the wake-up semaphore: true once woken within `ticks` (NO_WAIT: only a wake-up
    // already given), the wake-up taken. The task's own wait, and the tests' look at the wake-ups
    // given while no task runs.
    bool WaitForWakeUp(int ticks);

    // The task suspends itself at its next check (between batches and blocks, or at the top of
    // its loop) until Resume; returns at once. Any task.
    void Stop() { mStopRequested = true; }
    // Clears the request and resumes the task where it suspended itself.
    void Resume();
    bool IsStopped() const { return mStopRequested; }

    // The job's priority; before the job exists, the one it will start with (MINIMAL at first).
    void SetPriority(JobControlBlock::Priority priority);
    JobControlBlock::Priority GetPriority() const;

    // Whether the task's loop has begun (since the last load), and the task (0 without one).
    bool HasStarted() const { return mStarted; }
    int GetTaskId() const { return mTaskId; }

    // The task's entry: the loop on the instance.
    static int ScavengerThreadEntryPoint();
    void MainScavengerLoop();

    // One pass over each kind of work: kFoundWork or kNoWork. Run by the task; tests call them
    // directly while no task runs. A LUN whose stored DST image the disks missed has it rewritten
    // first and is passed over while that fails.
    uint32_t ScavengeFromDSTs();
    uint32_t ScavengeFromBitmaps();

    // The counters. Each since-boot counter has a since-reset twin, cleared by "perf ... -r".
    struct Counters {
        std::atomic<uint64_t> allocBlocksChecked{0};
        std::atomic<uint64_t> ausChecked{0};
        std::atomic<uint64_t> freeAusFound{0};
        std::atomic<uint64_t> freeAusWithAllocationInCat{0};
        std::atomic<uint64_t> dstClustersChecked{0};
        std::atomic<uint64_t> dstClustersWithAllocationInCat{0};
        std::atomic<uint64_t> reclaimableClustersFound{0};
        std::atomic<uint64_t> clusterReclamations{0};
        std::atomic<uint64_t> reclamationsAbortedDueToTimestamp{0};
        // Since reset only.
        std::atomic<uint64_t> abubSegmentsChecked{0};
        std::atomic<uint64_t> abubChangesCommitted{0};

        void Clear();
    };
    uint64_t GetNumAllocBlocksCheckedSinceBoot() const { return mSinceBoot.allocBlocksChecked; }
    uint64_t GetNumAUsCheckedSinceBoot() const { return mSinceBoot.ausChecked; }
    uint64_t GetNumFreeAUsFoundSinceBoot() const { return mSinceBoot.freeAusFound; }
    uint64_t GetNumFreeAUsWithAllocationInCATSinceBoot() const {
        return mSinceBoot.freeAusWithAllocationInCat;
    }
    uint64_t GetNumDstClustersCheckedSinceBoot() const { return mSinceBoot.dstClustersChecked; }
    uint64_t GetNumDstClustersWithAllocationInCATSinceBoot() const {
        return mSinceBoot.dstClustersWithAllocationInCat;
    }
    uint64_t GetNumReclaimableClustersFoundSinceBoot() const { return mSinceBoot.reclaimableClustersFound; }
    uint64_t GetNumClusterReclamationsSinceBoot() const { return mSinceBoot.clusterReclamations; }
    uint64_t GetNumClusterReclamationsAbortedDueToTimestampSinceBoot() const {
        return mSinceBoot.reclamationsAbortedDueToTimestamp;
    }
    Counters const& SinceReset() const { return mSinceReset; }

    // The snooping path's figures, then DumpPerfStats: the console command "perf cs".
    void PerfInfo(std::ostream& out, bool brief, bool reset);
    // The histograms and the since-reset counters, or with reset only "resetting cs perf stats".
    void DumpPerfStats(std::ostream& out, bool brief, bool reset);

  private:
    // The allocation-map read buffer: a flag's blocks plus the next flag's first must fit.
    static constexpr unsigned long kBufferBlocks = 128;
    static constexpr int kTaskPriority = 123;
    // The pause of an idle allocation-map pass before the task waits for a wake-up.
    static constexpr int kIdleSleepSeconds = 10;

    ClusterScavenger();

    // How one allocation-map block ended.
    enum class BlockOutcome {
        NoFlag,       // the segment has no set flag left: the partition is done for this pass
        Gone,         // the bitmap disappeared: the same
        ReadFailed,   // the flag stays; the partition is left for this pass
        Scanned,      // examined, its flag cleared
        LeftForTick,  // examined, its flag kept: some of its free units were written too recently
        PassedOver,   // not examinable (bad geometry): kept, and treated as left for the tick
        Interrupted,  // a stop request ended it early; its flag stays
    };
    struct MapBlock;
    // What a partition's walk keeps between blocks: the per-segment flag counts that the walk has
    // seen through (a block left set for the tick raises its segment's), the segment in work and
    // the next flag there.
    struct PartitionWalk {
        std::vector<uint32_t> baseline;
        unsigned int segment = 0;
        unsigned int nextFlag = 0;
    };

    // The suspensions at the top of the loop, for a stop request and while background threads are
    // off; each returns when the task is resumed (none once an exit is asked).
    void suspendWhile();
    void suspendSelf();
    // The wait of a loop whose passes found nothing to do: for a wake-up, and while map blocks wait
    // for the tick, also for the tick to move on from the one they were read at.
    void waitForWork();
    // pause / resume of the job around the task's waits.
    JobControlBlock* ownJob() const;
    void pauseJob();
    void resumeJob();
    void yield();

    // One LUN of the deallocated-space pass; whether to end the pass.
    bool scavengeDst(unsigned long lun, uint32_t& result);
    // What one allocation-map pass did with the blocks it tried.
    struct PassTally {
        unsigned tried = 0;
        unsigned unexamined = 0;   // failed to read, or passed over
        unsigned leftForTick = 0;  // examined, with units kept for the tick
    };
    // One partition of the allocation-map pass: whether it was idle (no segment with new flags).
    bool scavengePartition(unsigned long lun, unsigned int partition, PassTally& tally);
    BlockOutcome scavengeBlock(unsigned long lun, unsigned int partition, PartitionWalk& walk);
    // The block's reads into the buffer; false after tracing a failed one.
    bool readMapBlock(unsigned long lun, MapBlock& block);
    // The free runs of the block read: false when a reclaim failed.
    bool reclaimFreeRuns(unsigned long lun, MapBlock& block, AllocBlockParser& parser, uint32_t& aborted);

    std::atomic<int> mTaskId{0};
    std::atomic<bool> mStarted{false};
    SEM_ID mWakeUp;
    std::atomic<bool> mStopRequested{false};
    SEM_ID mExit;
    std::atomic<bool> mExitRequested{false};
    std::atomic<JobControlBlock*> mJob{nullptr};
    std::atomic<JobControlBlock::Priority> mPriority{JobControlBlock::MINIMAL};
    // Set by an allocation-map pass that left blocks for the tick, with the tick it read them at.
    std::atomic<bool> mLeftForTick{false};
    std::atomic<uint8_t> mLeftAtTick{0};
    std::vector<LogicalBlock> mBuffer;

    FilesystemManager* mFilesystems;
    PartitionManager* mPartitions;
    AbubContainer* mAbubs;
    DeallocatedSpaceTableContainer* mDsts;
    CATManager* mCat;
    SystemContext* mSystem;
    ScavengerTicker* mTicker;

    Counters mSinceBoot;
    Counters mSinceReset;

    // The six timing histograms, in display order; only the first is fed.
    PerfAccumulator mBlockScanTime;
    PerfAccumulator mRunScanTime;
    PerfAccumulator mFindFreeUnitTime;
    PerfAccumulator mMapUnitTime;
    PerfAccumulator mCatInitCheckTime;
    PerfAccumulator mReclaimTime;
};

// "showing current scavenger status:", the started and suspended states, the ticks, the write
// path and the since-boot counters: 0.
int DisplayScavengerStats(std::ostream& out);
// The console commands "scavenger", "cs" and "clustercheck".
int ShowScavengerStatusCommandHandler(int argc, char** argv, std::ostream& out);
int CsCommandHandler(int argc, char** argv, std::ostream& out);
int ClusterCheckCommandHandler(int argc, char** argv, std::ostream& out);
