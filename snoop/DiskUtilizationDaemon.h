// The disk utilisation daemon: how full the array is and what follows from it. From the zone
// manager's zone counts and the cluster manager's cluster counts it derives the user capacity in
// clusters; from the used share it drives the capacity meter, the two fill watermarks (with
// "eDUDWMark" to the system policy) and the cluster scavenger's priority; from the used share, the
// free clusters and the physically free zones it slows host writes down; it creates a LUN when the
// capacity outgrows the LUNs presented, answers capacity questions and posts capacity lines. Its
// task "tDUD" repeats the update every mSleepTime seconds and when woken, and does the system's
// slow housekeeping on the same pass.
//
// Concurrency: one instance (GetInstance), never destroyed; any task may call it. An update asks
// the zone manager first, holding nothing; its four steps (CalculateCapacity, SetLEDs, SetSlowMode,
// CheckLun) each take the mutex "mDUD" for their own duration, so two updates may interleave step
// by step but no step runs twice at once; a pack's load and unload reset the figures the steps
// read under it as well. "mDUD" comes after the system policy's "Spmm" and before
// the zone manager's, the scavenger's, the event manager's, the host request manager's and TopEnd's
// locks. Its words are read and written whole without the mutex (the management pages, the
// console, the cluster manager), so a reader may combine figures of two calculations.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>

#include "platform/Types.h"
#include "services/EventType.h"
#include "util/ManagerBase.h"
#include "util/StatusCode.h"

class ClusterManager;
class JobControlBlock;
class ZoneManager;

// The watermark status word, posted with "eDUDWMark".
enum : uint32_t {
    WATERMARK_STATUS_NONE = 0x0,
    WATERMARK_STATUS_LOW = 0x1,   // used capacity at or above the low (yellow) watermark
    WATERMARK_STATUS_HIGH = 0x2,  // at or above the high (red) watermark
    WATERMARK_STATUS_BAD = 0x4,   // a degraded or self-mirrored zone exists
};

class DiskUtilizationDaemon : public ManagerBase {
  public:
    // The high watermark a pack load puts back, which callers check the daemon's against.
    static constexpr uint32_t kDefaultHighWatermark = 9500;

    static DiskUtilizationDaemon* GetInstance();

    DiskUtilizationDaemon(DiskUtilizationDaemon const&) = delete;
    DiskUtilizationDaemon& operator=(DiskUtilizationDaemon const&) = delete;

    // Takes the managers, joins the "eRebuild" handlers, creates the wake-up semaphore, spawns
    // "tDUD" and opens the register device. InitFailed when the semaphore or the task could not be
    // made (each traced; the other steps still run). Once only: a second call is refused with
    // InitFailed and changes nothing.
    StatusCode Initialize() override;
    // The reset, the pack marked loaded, the watermark status cleared, then one update. Success.
    StatusCode LoadDiskPack() override;
    // Forgets the pack's figures; posts nothing and leaves the meter, one-at-a-time mode and the
    // write delay as they were. Success.
    StatusCode UnloadDiskPack() override;

    // What an update reads from the zone manager, each count with the status of its query, in the
    // order they are asked: the self-mirrored total (the unprotected zones), the free zones, the
    // potential and allocated zones; whether some zone is self-mirrored or degraded (asked only when
    // the counts before answered); the physically free zones the slow-down reads.
    struct ZoneFigures {
        unsigned long unprotected = 0;
        StatusCode unprotectedStatus = StatusCode::Success;
        unsigned long free = 0;
        StatusCode freeStatus = StatusCode::Success;
        unsigned long potential = 0;
        unsigned long allocated = 0;
        StatusCode countsStatus = StatusCode::Success;
        bool selfMirrored = false;
        bool degraded = false;
        unsigned long physicalFree = 0;
        StatusCode physicalFreeStatus = StatusCode::Success;
        // Zones a host write can still get: those waiting in the pool and those the free regions
        // could still be made into beside each disk's reserve; the total is held to them, with the
        // zones in use, only when they were counted.
        unsigned long pooled = 0;
        unsigned long creatable = 0;
        bool reachableCounted = false;
    };
    // The zone manager's figures now. Without a pack nothing is asked, and the figures say
    // DiskPackNotLoaded. A count whose query fails is what the zone manager left in it, starting
    // from the last calculation's.
    ZoneFigures QueryZoneFigures();
    // What an update reads from the cluster manager: its zone size in clusters, its unallocated
    // and allocated clusters and the zones it holds user data in.
    struct ClusterFigures {
        uint32_t clustersPerZone = 0;
        uint64_t unallocated = 0;
        uint64_t allocated = 0;
        uint32_t userDataZones = 0;
    };
    ClusterFigures QueryClusterFigures() const;
    // What a calculation derives from the figures, in clusters (capacities are bounded at 2^32
    // clusters, 16 TiB of 4 KiB clusters: the low word is the count). The usable zones are the
    // potential ones less the metadata zones (the user-data zones when that would go below 0),
    // held to those the host can still get when they were counted. With protection mode off the
    // unprotected zones count in the possible total only; with it on the total is the possible one.
    struct Capacity {
        uint32_t metadataZones = 0;
        uint32_t usableZones = 0;
        uint32_t used = 0;
        uint32_t totalProtected = 0;
        uint32_t totalPossible = 0;
        uint32_t total = 0;
        uint32_t free = 0;
        bool overfull = false;  // more used than the total: free is 0
    };
    static Capacity CapacityOf(ZoneFigures const& zones, ClusterFigures const& clusters, bool protectionMode);
    // Update on the zone and cluster managers' figures now.
    void DUDUpdate(bool force);
    // The whole update: CalculateCapacity, SetLEDs (with the host's used figure while it is in
    // force), SetSlowMode (always the array's own count) and CheckLun. `force` writes the meter
    // even while the host holds it. Without a pack: nothing.
    void Update(ZoneFigures const& zones, ClusterFigures const& clusters, bool force);
    // Refreshes every count from the cluster and zone figures. A failed zone query is traced and
    // ends the calculation, leaving the derived figures of the previous one.
    void CalculateCapacity(ZoneFigures const& zones, ClusterFigures const& clusters);
    // The fill figure, the watermark bits with their event, the scavenger's priority and the meter.
    void SetLEDs(uint64_t usedClusters, bool force);
    // One-at-a-time mode and the host write delay (ThrottleTicks). A failed physical free-zone
    // count is traced and leaves both as they were.
    void SetSlowMode(uint64_t usedClusters, ZoneFigures const& zones);
    // Creates LUNs while the capacity outgrows those presented; a refused creation ends the loop.
    void CheckLun();
    // Whether totalClusters, in 512-byte blocks, exceed lunCount LUNs of the pack's LUN size.
    bool CheckNewLunNeeded(uint8_t lunCount, uint32_t totalClusters);

    // The user capacity in bytes: free, used and unprotected, as the last calculation left them; no
    // lock, no calculation. InternalError without a loaded pack, the outputs untouched.
    StatusCode GetArrayCapacityInfo(uint64_t& freeBytes, uint64_t& usedBytes, uint64_t& unprotectedBytes);
    // The potential, allocated and free zone counts of the last calculation; no lock.
    void GetCachedZoneCounts(uint32_t& potential, uint32_t& allocated, uint32_t& free);
    // Recalculates and posts "Capacity: Free=…" to the event log.
    void PostEventCapacity();

    // The host application's used capacity, in force from the next update for the meter and the
    // watermarks (not the slow-down or the reports) until the host goes quiet; gives the meter back.
    void SetUsedCapacityHost(uint64_t usedBytes);
    // The meter handed to the host (written then only by forced updates), and taken back.
    void StopManagingCapacityLEDs();
    void StartManagingCapacityLEDs();

    // Has the task start a pass at once; each call counts. Any task; nothing before Initialize.
    void WakeDUD();
    // The "eRebuild" handler: wakes the daemon when a rebuild ends (bit 0x8000 of the argument
    // clear), never when one starts.
    static void DoRebuild(EVENT_TYPE type, void* context, unsigned long argument, void* pointer);

    // The task's wait between passes, in ticks: mSleepTime seconds, a quarter of them (whole
    // seconds) while either of TopEnd's one-at-a-time flags is set.
    int PassWaitTicks() const;
    // The same for a period and a mode: at least a tick.
    static int PassWaitTicks(uint32_t sleepSeconds, bool oneAtATime);

    // What the loop keeps for its whole life.
    struct LoopClock {
        int dayNumber;           // the 86400-second period of the last daily line
        int lastCalendarUpdate;  // seconds since boot of the last calendar refresh
    };
    // The clock of a loop starting now.
    static LoopClock StartClock();
    // The pass's housekeeping after its wait: the late-wake line, the host's silence, the idle and
    // throughput history with the reboot reason, the temperatures, the cache flush, the calendar
    // and the daily capacity line, each when due. Takes none of the daemon's locks; the task calls
    // it on every pass, with or without a pack.
    void Housekeeping(LoopClock& clock);

    // Every member, for "state dud" and the diagnostics; no lock. Answers `out`.
    std::ostream& Dump(std::ostream& out, bool verbose);

    // ---- What the other layers read and set ----

    // The watermarks in hundredths of a percent (low: yellow, high: red), set by the host
    // application's options and "setWatermarks"; the status word of the last update.
    uint32_t LowWatermark() const { return mLowWatermark; }
    uint32_t HighWatermark() const { return mHighWatermark; }
    void SetLowWatermark(uint32_t hundredths) { mLowWatermark = hundredths; }
    void SetHighWatermark(uint32_t hundredths) { mHighWatermark = hundredths; }
    uint32_t WatermarkStatus() const { return mWatermarkStatus; }
    // "redmodeslowdown on|off".
    bool RedModeSlowdownDisabled() const { return mbRedModeSlowdownDisabled; }
    void SetRedModeSlowdownDisabled(bool disabled) { mbRedModeSlowdownDisabled = disabled; }
    // The cluster manager's first scan is done: a pass every 30 seconds (10 in demo mode).
    void FirstScanDone() { mSleepTime = mbDemoMode ? 10 : 30; }
    // The host application's last request, now.
    void NoteHostRequest(uint32_t seconds) { mLastUICallTime = seconds; }
    // Whether the daemon drives the meter, and the host's used figure while it is in force.
    bool ManagingCapacityLEDs() const { return mManageCapacityLEDs; }
    bool ShowingHostCapacity() const { return mbShowCapacityHostView; }
    uint64_t UsedClustersHost() const { return mUsedClustersHost; }
    // The last calculation's capacity (zeros without a pack); no lock.
    Capacity CachedCapacity() const;

    // The register device the meter is written through, opened by Initialize; a process that
    // runs the updates without the task opens and closes it itself.
    void OpenRegisterDevice();
    void CloseRegisterDevice();
    // "mDUD", for callers that hold it around steps of their own, and the semaphore the task
    // waits on between passes (null before Initialize).
    SEM_ID& Mutex() { return mMutex; }
    SEM_ID& WakeSemaphore() { return mWakeSem; }
    // The free clusters per tick of host write delay below the purple threshold.
    uint32_t PurpleModeFactor() const { return purpleModeFactor; }

  private:
    static constexpr int kTaskPriority = 150;
    static constexpr uint32_t kDefaultSleepTime = 5;  // seconds, until the cluster manager's first scan
    static constexpr uint32_t kDefaultLowWatermark = 8500;

  private:
    // What follows a calculation: SetLEDs, SetSlowMode and CheckLun, outside the hold of "mDUD".
    void showCapacity(ZoneFigures const& zones, bool force);
    DiskUtilizationDaemon();

    // The members marked for reset, and the flash keys "scalefactor" and "demomode".
    void reset();
    static int DUDThread(TASK_ARG);
    [[noreturn]] void DUDLoop();
    // One pass up to the wait: heap check, update, time stamp.
    void runUpdatePass();
    void waitForNextPass();
    void stopIfAsked();

    // CalculateCapacity's zone counts taken in, false (traced) at the first failure.
    bool takeZoneCounts(ZoneFigures const& zones);
    void deriveTotals(ZoneFigures const& zones, ClusterFigures const& clusters);
    // SetLEDs' bits; whether the status changed.
    bool updateWatermarkBits(uint64_t fill);
    // The host write delay and whether a rule asks for one-at-a-time mode.
    struct SlowDecision {
        uint32_t delayTicks = 0;
        bool slow = false;
    };
    SlowDecision decideSlowMode(uint64_t fill, uint64_t physicalFree, bool alreadySlow);
    // The allocated plus the pre-initialised zones.
    uint32_t allocatedOrReadyZones(uint64_t physicalFree) const;
    // "DUD: (freeClusters=…)", after each transition message.
    void stateLine(uint64_t physicalFree) const;

    void checkHostSilence(uint32_t now);
    void recordHistoryAndRebootReason(uint32_t now);
    void checkTemperatures(uint32_t now);
    void flushCaches(uint32_t now);
    static void updateCalendar(LoopClock& clock, uint32_t now);
    void postDailyLine(LoopClock& clock, uint32_t now);

    // The task's handles and register device, the pass period and factors.
    TASK_ID mTaskId = 0;
    SEM_ID mMutex = nullptr;  // "mDUD"
    SEM_ID mWakeSem = nullptr;
    int mRegisterFd = -1;
    std::atomic<uint32_t> mSleepTime{kDefaultSleepTime};  // seconds; the cluster manager sets it
    uint32_t mScaleFactor = 1;
    uint32_t purpleModeFactor = 0;
    std::atomic<bool> mbDemoMode{false};
    // Seconds since boot: the host application's last request, the task's periodic jobs.
    std::atomic<uint32_t> mLastUICallTime{0};
    std::atomic<uint32_t> mLastTempRunTime{0};
    std::atomic<uint32_t> mLastCPURunTime{0};
    std::atomic<uint32_t> mLastFlushTime{0};
    std::atomic<uint32_t> ZM_AllocatedZones{0};
    std::atomic<uint32_t> mCachedPotentialZones{0};
    // The status word and the host's hold on the meter.
    std::atomic<uint32_t> mWatermarkStatus{WATERMARK_STATUS_NONE};
    std::atomic<bool> mManageCapacityLEDs{true};
    std::atomic<bool> mbShowCapacityHostView{false};
    std::atomic<uint64_t> mUsedClustersHost{0};

    bool mInitialised = false;
    uint64_t mLunBlocks = 0;  // MaxLBA + 1 of the first CheckNewLunNeeded, kept for good

    ClusterManager* mClusterManager = nullptr;
    ZoneManager* mZoneManager = nullptr;
    JobControlBlock* mJob = nullptr;
    uint32_t mClustersPerZone = 0;
    uint64_t mCMAllocatedClusters = 0;
    uint64_t CM_TotalFreeClusters = 0;
    uint32_t ZM_PotentialZones = 0;
    uint32_t ZM_FreeZones = 0;
    uint32_t ZM_UnprotectedZones = 0;
    std::atomic<uint32_t> mCachedFreeZones{0};
    uint32_t mCMUserDataZones = 0;
    uint32_t mCMMetaDataZones = 0;
    std::atomic<uint32_t> mFreeClusters{0};
    std::atomic<uint32_t> mTotalClusters{0};
    std::atomic<uint32_t> mUsedClusters{0};
    bool mbProtectionMode = false;
    uint32_t mTotalClustersProtected = 0;
    uint32_t mTotalClustersPossible = 0;
    std::atomic<uint32_t> mUnprotectedZones{0};
    bool mbDegradedZones = false;
    bool mbSelfMirroredZones = false;
    std::atomic<uint32_t> mHighWatermark{kDefaultHighWatermark};  // red, hundredths of a percent
    std::atomic<uint32_t> mLowWatermark{kDefaultLowWatermark};    // yellow
    uint32_t redModeFactor = 100;
    std::atomic<bool> mbRedModeSlowdownDisabled{false};
    std::atomic<uint32_t> mLastDUDRunTime{0};
    std::atomic<uint32_t> mLastThroughputRunTime{0};
    std::atomic<bool> mbStop{false};
    int32_t mMaxDriveTemp[4] = {};
    std::atomic<bool> mDiskPackLoaded{false};
};

// "capacity [now]" and "setWatermarks <low> <high>".
int capacityDisplayCommandHandler(int argc, char** argv, std::ostream& out);
int setWatermarksCommandHandler(int argc, char** argv, std::ostream& out);
// The diagnostics dump (safety 50).
void DuDDiags(std::ostream& out);
