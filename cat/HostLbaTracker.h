// The host-data cache "HLBAT": a range cache whose sets are LUNs and whose elements are 512-byte host
// blocks, kept in the 32 KiB blocks of "/readbuffer" (ReadBufferPool). Staged host writes enter it
// (their buffers, not copies), reads are served from it, misses are filled from the disks through
// the CAT (whole clusters; an unmapped cluster reads as zeros without I/O), and post-write units are
// written out through the CAT with their clusters populated. It also follows up to five sequential
// read streams and reads ahead of them (ReadAheadWindows.cpp). The system manager makes the one
// instance at start-up and holds it (pHostLbaCacheTracker).
//
// Concurrency: the range cache's (its tracker lock is "lHLBATLock"); the tracker lock also guards
// the read-ahead slots, windows and counters. "lCATMLock" is taken inside the range locks of a
// request: ranges first, then the CAT.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>

#include "cat/ReadAheadWindow.h"
#include "journal/CacheRangeTracker.h"
#include "util/Diagnostics.h"
#include "util/LockObject.h"

class CATManager;
class PostWriteElem;
struct ClusterRun;
struct CATEntries;

class HostLbaTracker : public CacheRangeTracker {
  public:
    static constexpr uint32_t kElementSize = 512;
    static constexpr uint32_t kBlockSize = 32768;
    static constexpr unsigned long kPoolBlocks = 590;
    // Room for the runs of one post-write unit's write-back.
    static constexpr unsigned long kMaxRuns = 2048;

    HostLbaTracker();
    HostLbaTracker(HostLbaTracker const&) = delete;
    HostLbaTracker& operator=(HostLbaTracker const&) = delete;
    ~HostLbaTracker() override;

    // "HOST LBA RANGE TRACKER'S STATE", the read-ahead parameters, counters and slots, then the
    // base's dump.
    void Dump(std::ostream& os, bool full) override;
    // Fills the range's data from the disks: widened to whole clusters, the CAT entries read
    // (ClusterRangeGet, CATEntryComplete), one zone read per run of clusters adjoining on disk,
    // zeros for an unmapped cluster (no cluster, or zone 0). With readAhead, while a read-ahead runs
    // its lookup, the zone reads are queued as that read-ahead's work units instead. On success the
    // range holds the widened range's blocks; the CAT's or the zone manager's failure otherwise
    // (the range stays without data).
    StatusCode ReadRangeNotPresent(uint32_t set, CacheRangeObject& cro, IOTracker& iot,
                                   bool readAhead) override;
    // One range as a one-entry unit written back through ClusterRangeCheck: allocated clusters kept,
    // missing ones allocated.
    StatusCode WriteBackRange(uint32_t set, uint64_t lba, uint32_t count, CacheTrackerObject& cto,
                              IOTracker& iot) override;
    uint32_t GetElementSize() override { return kElementSize; }
    uint32_t GetBlockSize() override { return kBlockSize; }
    // CACHE_InvalidSet for a LUN not below the CAT's LUN count; CACHE_InvalidRange for a range
    // passing the end of the cluster that holds the pack's highest LBA + 128; else the base's.
    StatusCode IsSetAndRangeValid(uint32_t set, uint64_t lba, uint32_t count) override;
    char const* CacheName() override { return "HLBAT"; }
    uint32_t CacheLockLevel() override { return 18; }

    // Forgets everything cached of the LUN, for a LUN whose mappings were released: its read-ahead
    // windows (a new generation each, so a read-ahead still running drops what it brings) and every
    // range of its set, waiting for ranges in use. The caller has drained the LUN's staged writes.
    void ForgetLun(unsigned long lun);

    // ---- Post-write ----
    //
    // Locks every entry's range widened to whole clusters of 2^clusterShift sectors for the unit's
    // transaction, storing each view in the entry. An entry held by another transaction undoes the
    // views taken so far, waits until that range is free and starts again from the first entry. Any
    // other failure also undoes them (every entry's view null) and is answered; else Success.
    StatusCode LockRangeMultiple(PostWriteElem& unit, unsigned long clusterShift);
    // WriteBackRangeMultiple listed in the diagnostics; on failure every entry's cached data is
    // dropped (ClearCTO), so that later reads go to the disks.
    StatusCode WriteRangeMultiple(PostWriteElem& unit);
    // Under "lCATMLock" the clusters of the unit (ClusterRangePopulate, or ClusterRangeCheck of the
    // first entry for a one-at-a-time unit), then the entries' data, less entries whose request
    // already failed, one zone write per run. A mapping to fresh clusters is committed only after
    // that write. The first failure.
    StatusCode WriteBackRangeMultiple(PostWriteElem& unit);

    // ---- Read-ahead (ReadAheadWindows.cpp) ----
    //
    // Moves out the data of [lba, lba + length) of the LUN from the most recent window that holds
    // all of it (data before lba is discarded); out stays empty when none does. Success.
    StatusCode CheckReadAheadRange(DataWindow& out, unsigned long lun, unsigned long long lba,
                                   unsigned long length);
    // Drops every window of the LUN that overlaps the range (a host write makes them stale). Success.
    StatusCode CheckAndInvalidateReadAheadWindow(unsigned long lun, unsigned long long lba,
                                                 unsigned long length);
    // One read-ahead step for the stream of the read [lba, lba + length): the sectors read ahead,
    // 0 when none.
    unsigned long ReadAheadRange(unsigned long lun, unsigned long long lba, unsigned long length,
                                 IOTracker& iot);
    // Read-aheads in flight.
    uint32_t GetReadaheadCount();
    // Drops the slot's window, if any, and starts a new generation, counted in counter.
    void MoveReadAheadWindowToNextGeneration(CacheAccessInfo& slot, uint32_t& counter);
    // "HOST READ AHEAD WINDOW STATS: Before Clear", the statistics lines, then the counters zeroed.
    void ClearReadAheadWindowStats(std::ostream& out);

    static constexpr unsigned kReadAheadSlots = 5;
    static constexpr unsigned kReadAheadThreshold = 2;
    static constexpr unsigned long kMinReadAhead = 128;
    static constexpr unsigned long kMaxReadAhead = 1536;
    static constexpr unsigned long kReadAheadLowWatermark = 2048;
    static constexpr unsigned kMaxWindowPieces = 40;
    static constexpr unsigned long kMaxWindowSectors = 5120;
    static constexpr int kMaxInOrderWaits = 9;

    CATManager* mCATManager;

    // Read-ahead state: the slots, most recently used first; read-aheads in flight (atomic: every
    // read looks at it, and a lock for one word would cost more than the word); the read-ahead whose lookup
    // runs (under "lookupLock"), whose misses queue work units; the counters of new windows.
    CacheAccessInfo* mSlots[kReadAheadSlots];
    std::atomic<uint32_t> mReadAheadsInFlight{0};
    CacheAccessInfo* mRunningSlot = nullptr;
    SEM_ID mRunningSem = nullptr;
    std::atomic<bool>* mRunningFailed = nullptr;  // set when one of its work units fails
    uint32_t mRunningUnits = 0;                   // work units it queued, the last one's sequence
    uint32_t mRunningLastSequence = 0;
    LockObject mLookupLock{"lookupLock", 16};
    uint32_t mNewStreams = 0;
    uint32_t mReadJumps = 0;
    uint32_t mOutOfOrder = 0;
    uint32_t mWriteInvalidates = 0;
    uint32_t mFragmented = 0;
    uint32_t mTooLarge = 0;

  private:
    // The data, laid one run after another, written to the runs' clusters under iot; the first
    // failure.
    StatusCode writeRuns(ClusterRun const* runs, unsigned long runCount, DataWindow& data, IOTracker& iot);
    // The miss fill's zone reads, or its read-ahead work units, over the entries' clusters into
    // store; the first failure.
    StatusCode fillClusters(CATEntries& entries, uint32_t count, DataStore& store, IOTracker& iot,
                            bool queue);
    void shareFill(CacheRangeObject& filled, DataStore& store, IOTracker& iot);
    // One read of a run of clusters as a work unit of the running read-ahead.
    void queueWorkUnit(unsigned long zone, unsigned long zoneOffset, DataStore& store, uint32_t storeOffset,
                       uint32_t clusters);
    void dumpReadAhead(std::ostream& os);
    void dumpWindowStats(std::ostream& os);
    // The first slot of the LUN whose window holds data and meets the test.
    template <class Test>
    CacheAccessInfo* findWindow(unsigned long lun, Test test);
    // ReadAheadRange's steps after the cache lock is given up.
    void runReadAhead(CacheAccessInfo& slot, unsigned long lun, uint64_t start, unsigned long amount,
                      uint32_t generation, uint32_t operation, IOTracker& iot);
    void executeWorkUnits(CacheAccessInfo& slot, uint32_t lastSequence);
    // Under the tracker lock, which it gives up while it waits its turn.
    void appendInOrder(CacheAccessInfo& slot, CacheTrackerObject& cto, uint64_t start, uint64_t end,
                       uint32_t generation, uint32_t operation) REQUIRES(mLock);
};

// The host-data cache's diagnostics; its read-ahead contexts register with it.
extern DiagnosticHandler HLBATrackerDiagnosticsHandler;
