// The data compactor: in quiet periods, task "tDataComp" moves allocated clusters out of the zones
// above the cluster manager's limit into free clusters below it, so that whole zones can be given
// back. Each move of up to 64 contiguous clusters is crash-safe: the new clusters are recorded in a
// zone-0 record (entry 5, "rganaMCD") and committed before any data is copied; the CAT rewrite, the
// old run's release and the record's clearing commit together; a load after a crash gives back the
// recorded clusters.
//
// Concurrency: one task does all the work. A move holds the host-data cache range of its window's
// LBAs from before its GetCATEntry until its commit, so no host write-back meets the old clusters
// after they are freed (ranges first, then "lCATMLock", as everywhere). The activity checks read
// other tasks' counters without a lock. PauseCompactor runs on the caller's task and waits for the
// loop to reach Paused, which it does between cycles. One instance (GetInstance), never destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>

#include "cat/ClusterRun.h"
#include "util/ManagerBase.h"
#include "util/PerfAccumulator.h"

class CATLookupTable;
class ClusterManager;
class IOTracker;
class JobControlBlock;
struct ActiveCATEntries;
struct CATEntries;
struct CATEntry;

// The outstanding-transaction record, little-endian, zero beyond its fields.
struct DataCompactorRecord {
    static constexpr uint32_t kMaxRuns = 64;
    char signature[8];
    uint32_t zero;
    uint32_t entryLength;  // 0x4000
    uint32_t version;      // 1
    uint8_t outstanding;   // 1 while a move is in progress
    uint8_t reserved[3];
    uint32_t runCount;
    ClusterRun runs[kMaxRuns];
    uint8_t pad[228];
};
// Layout, bytes:
//   offset  size  field        meaning
//        0     8  signature    "rganaMCD"
//        8     4  zero         0
//       12     4  entryLength  kEntryLength
//       16     4  version      kVersion
//       20     1  outstanding  1 while a move is in progress
//       21     3  reserved     0
//       24     4  runCount     runs recorded, at most kMaxRuns
//       28   768  runs[64]     ClusterRun, 12 bytes each: the new clusters of the move
//      796   228  pad          0
static_assert(sizeof(DataCompactorRecord) == 1024);

class DataCompactor : public ManagerBase {
  public:
    enum State : uint32_t { Idle = 0, Scanning = 1, Relocating = 2, Paused = 3 };
    // The longest move sizes the relocation counts, and the loop's sleep that tests wait out.
    static constexpr uint32_t kMaxMove = 64;  // clusters per move
    static constexpr int kLookSeconds = 5;

    static DataCompactor* GetInstance();

    DataCompactor(DataCompactor const&) = delete;
    DataCompactor& operator=(DataCompactor const&) = delete;

    StatusCode Initialize() override;
    // Recovers or creates the record, resets the scan position and counters and creates the task
    // at the first load (later loads find it idling): Success, or the record's failure.
    StatusCode LoadDiskPack() override;
    // The task keeps looping and finds nothing to do: Success.
    StatusCode UnloadDiskPack() override;

    // Sets the pause request and, while the task runs with background threads allowed, waits 10
    // ticks at a time until no look or scan is in progress; the compactor is then Paused until
    // ResumeCompactor.
    void PauseCompactor();
    // Withdraws the pause request: the next look may scan again.
    void ResumeCompactor() { mPauseRequested = false; }
    bool PauseRequested() const { return mPauseRequested; }

    // Record operations: InternalError for more than 64 runs; else the record write's status. A
    // failed write leaves the record in memory as it was.
    StatusCode SetOutstandingTransaction(ClusterRun const* runs, uint32_t n, IOTracker& t);
    StatusCode ClearOutstandingTransaction(IOTracker& t);
    // Frees every recorded run within t: the last failure, else Success.
    StatusCode ReleaseClusterRuns(IOTracker& t);

    // One scan from the saved position; gives way to host I/O and cluster-manager activity.
    StatusCode RelocateClusterScan(uint32_t limit, unsigned long zonesNeeded);
    // Moves count contiguous clusters of entries from index first (LBA lba of the LUN) below limit.
    StatusCode RelocateContigClusters(CATEntries& entries, uint32_t first, uint32_t count, uint32_t lun,
                                      uint64_t lba, uint32_t limit, IOTracker& window);

    // "Data Compactor is: ..." with the counters, and the move-size histogram when asked.
    void Dump(std::ostream& out, bool histogram) const;
    void PerfInfo(std::ostream& out, bool brief, bool reset);
    void DataCompactorDiags(std::ostream& out) const;

    // The loop's cycle after its sleep (the task's body, and what tests drive directly).
    void LookForWork();
    DataCompactorRecord const& Record() const { return mRecord; }
    State GetState() const { return mState.load(); }
    // Where the next scan goes on: the LBA of the window it stopped at (0 with no run in progress).
    uint64_t CurrentLba() const { return mCurrentLba; }
    bool TaskExists() const { return mTaskId != 0; }
    // The relocation's counters: clusters moved, runs started and aborted, and the moves by size
    // (slot n - 1 counts moves of n clusters).
    uint64_t ClustersMoved() const { return mClustersMoved; }
    uint32_t TimesStarted() const { return mTimesStarted; }
    uint32_t TimesAborted() const { return mTimesAborted; }
    std::span<uint32_t const, kMaxMove> RelocationSizes() const { return mRelocationSizes; }

  private:
    PerfAccumulator mBlockRelocationPerf;
    PerfAccumulator mAllocationTransactionPerf;
    PerfAccumulator mRelocationTransactionPerf;

    uint64_t mClustersMoved = 0;
    uint32_t mTimesStarted = 0;
    uint32_t mTimesAborted = 0;
    uint32_t mRelocationSizes[kMaxMove] = {};  // slot n - 1 counts moves of n clusters

    static constexpr unsigned long kZone0Entry = 5;
    static constexpr uint32_t kVersion = 1;
    static constexpr uint32_t kEntryLength = 0x4000;
    static constexpr uint32_t kWindow = 64;  // CAT entries per window

    DataCompactor() = default;

    std::atomic<bool> mPauseRequested{false};

    static int DataCompactorThread(long);
    void CompactorLoop();
    StatusCode CreateDCThread();
    StatusCode recoverOrCreateRecord();
    StatusCode writeRecord(IOTracker& t);
    // Back-out of a failed move within t: the record cleared, then the recorded runs freed. The
    // clearing's failure, nothing freed then; else Success.
    StatusCode backOut(IOTracker& t);
    // backOut in a transaction of its own: the commit's status, else the back-out's; a failed one
    // leaves the record as it was (outstanding, as the disks keep it).
    StatusCode giveBackOutstanding();
    uint32_t hostIoCount() const;
    bool canReachTheCAT() const;
    void clearPosition();
    void lookForWork();

    // One scan's bounds, the activity counts it has seen, and the window it reads into.
    struct ScanPass {
        uint32_t limit;
        unsigned long zonesNeeded;
        uint32_t allocCalls;
        uint32_t deallocCalls;
        CATLookupTable* table;
        CATEntries& entries;
        uint64_t consumedTotal = 0;
    };
    // Scan steps. A window step answers nullopt to go on, or the status the scan ends with.
    // The position moves to the run after `run`: false, position cleared, when there is none.
    bool takeNextRun(ScanPass& pass, ActiveCATEntries run, IOTracker& scanTracker);
    uint32_t windowEntries() const;
    std::optional<StatusCode> scanWindow(ScanPass& pass);
    StatusCode readWindow(ScanPass& pass, uint64_t lba, uint32_t window, IOTracker& windowTracker);
    bool activitySince(ScanPass const& pass) const;
    StatusCode abandonWindow(ScanPass& pass, IOTracker& windowTracker);
    // The first entry above the limit (window when none), and the contiguous run that starts there.
    uint32_t firstToMove(ScanPass const& pass, uint32_t window) const;
    static uint32_t contiguousFrom(CATEntries const& entries, uint32_t first, uint32_t window);
    std::optional<StatusCode> advancePast(ScanPass& pass, uint32_t consumed);
    // Move steps around the copy.
    StatusCode takeNewClusters(uint32_t count, uint32_t lun, uint64_t lba, uint32_t limit, ClusterRun* runs,
                               unsigned long& runCount, IOTracker& t);
    StatusCode commitMove(CATEntries& entries, uint32_t count, uint32_t lun, uint64_t lba,
                          CATEntry const& oldFirst, IOTracker& window);

    ClusterManager* mClusterManager = nullptr;
    int mTaskId = 0;
    JobControlBlock* mJob = nullptr;
    std::atomic<bool> mDiskPackLoaded{false};
    std::atomic<bool> mInLook{false};  // a look, and any scan it starts, in progress

    uint64_t mRunStartLba = 0;
    uint64_t mRunLength = 0;  // LBAs; 0: no run in progress
    std::atomic<State> mState{Idle};
    uint32_t mZoneLimit = 0;
    uint64_t mCurrentLba = 0;
    uint32_t mCurrentLun = 0;

    unsigned long mRecordZone = 0;
    unsigned long mRecordOffset = 0;
    uint32_t mSavedAllocCalls = 0;
    uint32_t mSavedDeallocCalls = 0;
    DataCompactorRecord mRecord{};
    uint32_t mSavedHostIoCount = 0;
};

std::ostream& operator<<(std::ostream& out, DataCompactor const& compactor);
