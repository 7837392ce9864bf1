// The cluster manager: hands out the pack's 4 KiB clusters for host data and takes them back. It
// owns whole zones, taken from the zone manager when it needs room and given back when they empty,
// and keeps for every zone it owns a cluster bitmap in zone 0 (ClusterBitmaps.h). Allocation never
// reads a bitmap: runs of free clusters come from an in-memory pool of ten buckets sorted by run
// length, which the task "tClusterM" (job "CMParser") refills by parsing the bitmaps, highest zone
// first. One instance (GetInstance).
//
// Concurrency: "eCMBucketLock" guards the pool, the counters and the cluster bitmaps; the zone-space
// bitmap's "eCMZoneSpaceBitmapLock" comes after it. Allocation, deallocation, zone addition and bit
// changes hold the bucket lock extended to the caller's transaction until it commits; scans, the
// release of all zones and the external check hold both plainly, one zone at a time. The counters
// and the zone queries are single words read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <vector>

#include "cat/ClusterBitmaps.h"
#include "cat/ClusterRun.h"
#include "platform/Types.h"
#include "util/Diagnostics.h"
#include "util/ExtendingLockObject.h"
#include "util/ManagerBase.h"
#include "util/PerfAccumulator.h"
#include "util/ThreadSafety.h"

class CacheTrackerObject;
class IOTracker;
class JobControlBlock;

class ClusterManager : public ManagerBase {
  public:
    // Callers that walk the pool's buckets or work out how many zones an allocation needs use these.
    static constexpr unsigned kBuckets = 10;
    static constexpr uint64_t kNeededSlack = 79999;

    // Error-injection points ("cm").
    enum : unsigned long {
        kAllocateZeroFree = 0,
        kDeallocateInvalid = 1,
        kSetZoneBitmapFail = 2,
        kSaveZoneBitmapFail = 3
    };

    // One request on "mqCM".
    struct ScanMessage {
        uint32_t type;  // 0: scan
        uint8_t initial;
        uint8_t force;
        uint8_t unused[2];
    };
    static_assert(sizeof(ScanMessage) == 8);

    // One operation on one zone's cluster bitmap: the sectors it covers locked in the zone metadata
    // cache for the caller's transaction until the loader goes.
    class BitmapSegmentLoader {
      public:
        BitmapSegmentLoader() = default;
        ~BitmapSegmentLoader();
        BitmapSegmentLoader(BitmapSegmentLoader const&) = delete;
        BitmapSegmentLoader& operator=(BitmapSegmentLoader const&) = delete;

        // Locks the sectors of clusters [first, last]; InvalidZoneNumber (nothing locked) for a zone
        // without a bitmap, the lookup's failure (traced).
        StatusCode Load(CMClusterBitmapManager& bitmaps, uint32_t zone, uint32_t first, uint32_t last,
                        IOTracker& iot);
        // The byte holding the cluster's bit; the cluster lies in the loaded range.
        unsigned char* GetAddress(uint32_t cluster);
        StatusCode Save(IOTracker& iot);

      private:
        uint32_t mCurrentSector = 0xFFFFFFFF;
        unsigned char* mSectorBytes = nullptr;
        uint32_t mFirstCluster = 0;  // rounded down to a sector's first
        CacheTrackerObject* mCTO = nullptr;
    };

    static ClusterManager* GetInstance();

    ClusterManager(ClusterManager const&) = delete;
    ClusterManager& operator=(ClusterManager const&) = delete;

    // ---- Life (ClusterManager.cpp) ----
    StatusCode Initialize() override;
    // Reads or creates the record in zone 0, starts "tClusterM" and asks for the initial scan.
    StatusCode LoadDiskPack() override;
    // Asks the task to end between two zones and waits for it; empties the pool, drops the bitmaps.
    StatusCode UnloadDiskPack() override;
    StatusCode CreateCMThread();
    static int ClusterManagerThread(TASK_ARG);
    void ClusterManagerLoop();
    // Asks the task for a scan; nothing while one runs; a full queue drops the request.
    void InitiateBackgroundScan(bool initial, bool force);
    // One scan over all zones, highest first; nothing while another task's scan runs. The task
    // yields to the job scheduler between zones; another caller runs it through without yielding.
    void ScanAllClusterBitmaps(bool initial, bool force, IOTracker& iot);
    bool FirstScanDone() const { return mFirstScanDone.load(); }
    bool Parsing() const { return mParsing.load(); }

    // ---- Checks and displays (ClusterManager.cpp) ----
    StatusCode internalConsistencyCheck(std::ostream& out) override;
    StatusCode externalConsistencyCheck(std::ostream& out) override;
    StatusCode CountUnallocatedClustersInZone(uint32_t zone, unsigned long& count, IOTracker& iot);
    StatusCode CheckClusterBitmap(std::ostream& out, uint32_t zone, bool verbose, IOTracker& iot);
    void Dump(std::ostream& out, bool verbose) const;
    void PerfInfo(std::ostream& out, bool brief, bool reset);
    void GetBitmapLocation(uint32_t zone, std::ostream& out) const;

    // ---- Allocation (ClusterAllocation.cpp) ----
    // `count` clusters as `runCount` runs in `runs` (room for `count`), zones up to zoneLimit only
    // (0: any), their bits set inside `iot`; the caller commits.
    StatusCode AllocateClusters(unsigned long count, unsigned long zoneLimit, unsigned long& runCount,
                                ClusterRun* runs, IOTracker& iot);
    StatusCode DeallocateClusters(ClusterRun& run, IOTracker& iot);
    // The journal refused the commit of iot: when iot changed the pool or the counters, the counters
    // go back to what they were before its first change, the zone and space bitmaps are read again
    // and the zones it touched are pooled again from their bitmaps, all as the disks have them.
    // Runs on the committing task while iot still holds the bucket lock.
    void TakeBackRefused(IOTracker& iot);
    unsigned long LocateCluster(unsigned long cluster) const {
        return mClusterAreaBase + cluster * mClusterSize;
    }
    unsigned long GetZonesInUse() const { return mZonesInUse.load(); }
    // The n-th owned zone from 1 upward; the count of owned zones when fewer are owned.
    unsigned long GetNthZoneInUse(unsigned long n);
    bool CanZonesBeReclaimed(unsigned long& needed) const;
    uint64_t NeededZones() const;
    // Gives every owned zone back and forgets the allocation state (LUN size change).
    StatusCode ReleaseAllClusters();
    void SetMaxRunLength(uint32_t length) { mMaxRunLength = length; }
    uint32_t MaxRunLength() const { return mMaxRunLength; }
    uint32_t PoolRuns() const { return mPoolRuns; }
    uint32_t PoolClusters() const { return mPoolClusters.load(); }
    // A copy of one bucket, front first.
    std::vector<ClusterRun> BucketRuns(unsigned bucket) const;

    // ---- Bitmaps (ClusterBitmapOps.cpp) ----
    // Sets or clears the run's bits inside `iot`. Allocating a set bit stops with
    // CM_ClusterAlreadyAllocated (posted to the event log), the run's bits set so far cleared
    // again; freeing a free bit leaves it free. `changed` (when given) counts the bits changed.
    StatusCode SetClusterState(ClusterRun& run, bool allocated, IOTracker& iot,
                               unsigned long* changed = nullptr);
    StatusCode GetClusterState(uint32_t zone, uint32_t cluster, bool& allocated, IOTracker& iot);
    StatusCode SetCompleteClusterBitmap(uint32_t zone, bool allocated, IOTracker& iot);
    // Pools the zone's free runs (count: adds them to the counters), or releases a wholly free zone
    // while the pool is full enough.
    StatusCode ParseClusterBitmap(uint32_t zone, bool count, IOTracker& iot);

    // The metadata (its CIS), the zone and space bitmaps, and "eCMBucketLock" for callers that hold
    // it around steps of their own.
    CMMetaData const& metaData() const { return mMetaData; }
    ZoneSpaceBitmap const& zoneSpaceBitmap() const { return mZoneSpaceBitmap; }
    ExtendingLockObject& bucketLock() RETURN_CAPABILITY(mBucketLock) { return mBucketLock; }

    // The counters, read without a lock by the disk utilisation daemon, the CAT's checks and the
    // compactor: the clusters counted allocated and free in the owned zones, a zone's clusters,
    // and the allocation and deallocation calls since the load.
    uint64_t AllocatedClusters() const { return m_allocated_clusters.load(); }
    uint64_t UnallocatedClusters() const { return m_unallocated_clusters.load(); }
    uint32_t ClustersPerZone() const { return m_clusters_per_zone.load(); }
    uint32_t AllocationCalls() const { return m_allocation_calls.load(); }
    uint32_t DeallocationCalls() const { return m_deallocation_calls.load(); }

  private:
    static constexpr uint32_t kMaxPoolRuns = 10000;
    static constexpr uint32_t kLowZoneAdmissions = 2000;
    static constexpr uint32_t kConsolidatingRuns = 5000;
    static constexpr uint32_t kLowPoolClusters = 80000;
    static constexpr int kTaskPriority = 120;
    static constexpr int kQueueDepth = 16;
    static constexpr int kRescanSeconds = 300;

    ClusterManager();

    std::atomic<uint64_t> m_allocated_clusters{0};
    std::atomic<uint64_t> m_unallocated_clusters{0};
    std::atomic<uint32_t> m_clusters_per_zone{0};
    std::atomic<uint32_t> mZonesInUse{0};
    std::atomic<uint32_t> m_allocation_calls{0};
    std::atomic<uint32_t> m_deallocation_calls{0};

    CMMetaData mMetaData;
    CMClusterBitmapManager mBitmapManager;
    ZoneSpaceBitmap mZoneSpaceBitmap;
    ExtendingLockObject mBucketLock{"eCMBucketLock"};

    // Pool (ClusterAllocation.cpp).
    static unsigned bucketOf(uint32_t length);
    StatusCode LocateBucket(unsigned long count, unsigned long& bucket, unsigned long zoneLimit);
    void AddFreeRun(uint32_t zone, uint32_t first, uint32_t last, bool atFront);
    void EvictSmallestRun();
    void EvictClustersInZone(uint32_t zone);
    void AddNewZone(IOTracker& iot);
    ClusterRun takeFront(unsigned bucket);
    void moveToAllocated(uint64_t amount, char const* overdrawn);
    void moveToUnallocated(uint64_t amount);
    // One allocation's request and what it has taken so far.
    struct AllocationPass {
        unsigned long count;
        unsigned long zoneLimit;
        bool consolidating;  // the first run is taken whole and cut back after the small runs
        unsigned long& runCount;
        ClusterRun* runs;
        unsigned long used = 0;  // of the first run, in consolidating mode
        uint64_t moved = 0;      // clusters counted allocated by this call
    };
    // AllocateClusters steps: the runs for the count (CM_ZeroClusters when the pool and a new zone
    // have none), small runs in place of the first one's end, the bitmap marked.
    StatusCode takeRuns(AllocationPass& pass, IOTracker& iot);
    StatusCode locateOrAddZone(unsigned long remaining, unsigned long& bucket, unsigned long zoneLimit,
                               IOTracker& iot);
    void addSmallRuns(AllocationPass& pass);
    StatusCode markRunsAllocated(unsigned long runCount, ClusterRun* runs, IOTracker& iot);
    StatusCode validateRun(ClusterRun const& run, IOTracker& iot);
    // Taking back a refused commit: the change under way, begun with the bucket lock taken for iot
    // (fresh: it was not extended to iot before), the zones whose runs it moves, the zone's free
    // runs pooled again from its bitmap.
    void beginChange(IOTracker& iot, bool fresh);
    void touchZone(uint32_t zone);
    StatusCode repoolZone(uint32_t zone, IOTracker& iot);
    static void commitEnded(IOTracker& iot, bool refused);
    void giveZoneBack(unsigned long zone, IOTracker& iot);
    void resetCounters();
    void emptyBuckets();
    // Whether the counters include the zone: after the first scan, or once it counted it.
    bool zoneCounted(uint32_t zone) const;
    void markCounted(uint32_t zone);
    // Scan pieces (ClusterManager.cpp).
    void setJobPriorityFromPool();
    void scanZone(uint32_t zone, bool initial, IOTracker& iot);
    void finishScan(bool initial);
    void stopTask();
    // Bitmap helpers (ClusterBitmapOps.cpp).
    void releaseFreeZone(uint32_t zone, bool count, IOTracker& iot);
    void keepZone(uint32_t zone, unsigned long freeClusters, IOTracker& iot);

    JobControlBlock* mJob = nullptr;
    MSG_Q_ID mQueue = nullptr;
    TASK_ID mTaskId = 0;
    std::atomic<bool> mJobReady{false};
    SEM_ID mJobReadySem = nullptr;  // given by the task once its job is registered
    std::atomic<bool> mStopRequested{false};
    std::atomic<bool> mTaskEnded{false};

    std::deque<ClusterRun> mBuckets[kBuckets];
    uint32_t mPoolRuns = 0;
    uint32_t mLowZoneRuns = 0;
    uint32_t mMaxRunLength = 1;
    std::atomic<uint32_t> mPoolClusters{0};
    uint32_t mClusterAreaBase = 0;

    std::atomic<uint32_t> mZoneBeingParsed{0};
    std::atomic<bool> mParsing{false};
    std::atomic<bool> mFirstScanDone{false};
    uint32_t mPoolMinimum = 0;
    // Zones the counters include while the first scan runs.
    std::vector<uint8_t> mCounted;
    // The transaction whose uncommitted changes the pool and counters hold (the bucket lock is
    // extended to it until it commits), what the counters were before them and the zones whose
    // pooled runs they moved. Guarded by the bucket lock.
    struct PendingChange {
        uint32_t transaction = 0;
        uint64_t allocated = 0;
        uint64_t unallocated = 0;
        uint32_t zonesInUse = 0;
        std::vector<uint32_t> zones;
    };
    PendingChange mPending;

    PerfAccumulator mAllocationTimings;
    PerfAccumulator mDeallocationTimings;
    PerfAccumulator mZoneParsingTimings;
    PerfAccumulator mBitmapScanTimings;

    uint32_t mAllocationCallsAtScan = 0;
    uint32_t mClustersRequested = 0;
    uint32_t mClustersFreed = 0;
    uint32_t mDeallocationCallsAtScan = 0;
    unsigned long mNthArgument = 0;
    unsigned long mNthAnswer = 0;
};

// Dump(out, false).
std::ostream& operator<<(std::ostream& out, ClusterManager const& manager);

// The cluster manager's diagnostics.
extern DiagnosticHandler ClusterManagerDiagnosticsHandler;

// The allocation and deallocation in flight, for the diagnostics.
class CMAllocateContext : public DiagnosticContext {
  public:
    explicit CMAllocateContext(uint32_t count)
        : DiagnosticContext(ClusterManagerDiagnosticsHandler), mNumberOfClusters(count) {}
    void DisplayContext(std::ostream& out) override;

  private:
    uint32_t mNumberOfClusters;
};

class CMDeallocateContext : public DiagnosticContext {
  public:
    explicit CMDeallocateContext(ClusterRun const& run)
        : DiagnosticContext(ClusterManagerDiagnosticsHandler),
          mNumberOfClusters(run.numberOfClusters),
          mZone(run.zoneNumber),
          mStartCluster(run.startCluster) {}
    void DisplayContext(std::ostream& out) override;

  private:
    uint32_t mNumberOfClusters;
    uint32_t mZone;
    uint32_t mStartCluster;
};
