// The cluster access table manager: the map from host LBAs to clusters, with its LUN size record,
// its lookup table, the host-data paths through the cluster ranges, and the engineer's side: its
// dump, timings, diagnostics and the console scans of the CAT. "lCATMLock" serialises the changes
// of entries. One instance (GetInstance).
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <vector>

#include "cat/ClusterRun.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "util/ByteOrder.h"
#include "util/Diagnostics.h"
#include "util/LockObject.h"
#include "util/ManagerBase.h"
#include "util/PerfAccumulator.h"
#include "util/ThreadSafety.h"

class ClientRequest;
class IOTracker;
class PostWriteElem;
struct ClusterRun;

// The LUN size record: zone-0 entry 0 ("CatMTabl"), little-endian, at the start of a 16 KiB entry
// that is always written whole (the rest zero).
struct CATMTable {
    char signature[8];  // "CatMTabl"; all zero after ReleaseAllLUNS
    LE32 size;          // bytes the CRC covers: 40
    LE32 crc;           // GetCRC over size bytes with this field 0
    LE32 version;       // 2 (1 is upgraded on load)
    LE32 maxLbaAdjust;  // subtracted from maxLba for the pack's highest LBA; 0 when written
    LE32 maxLbaLow;
    LE32 reserved1;
    LE32 maxLbaHigh;
    LE32 reserved2;
};
// Layout, bytes:
//   offset  size  field         meaning
//        0     8  signature     "CatMTabl"; all zero after ReleaseAllLUNS
//        8     4  size          bytes the CRC covers: 40
//       12     4  crc           GetCRC over size bytes with this field 0
//       16     4  version       2 (1 is upgraded on load)
//       20     4  maxLbaAdjust  subtracted from maxLba for the pack's highest LBA; 0 when written
//       24     4  maxLbaLow     low word of maxLba
//       28     4  reserved1
//       32     4  maxLbaHigh    high word of maxLba
//       36     4  reserved2
static_assert(sizeof(CATMTable) == 40);
static_assert(offsetof(CATMTable, maxLbaHigh) == 32);

class CATManager : public ManagerBase {
  public:
    static CATManager* GetInstance();

    CATManager(CATManager const&) = delete;
    CATManager& operator=(CATManager const&) = delete;

    StatusCode Initialize() override;
    // Under "lCATMLock": the LUN size record (created at the "maxlunsize" size on a new pack or
    // after ReleaseAllLUNS), which sets the pack's highest LBA, then the lookup table's load.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;
    // Releases every CAT zone of a loaded CAT and its record (CATLookupTable::ReleaseAllLUNS), then
    // zeroes the LUN size record so that the next load makes a new one from "maxlunsize".
    StatusCode ReleaseAllLUNS();

    // The lookup table's checks (the internal one under "lCATMLock"); Success while unloaded.
    StatusCode internalConsistencyCheck(std::ostream& out) override;
    StatusCode externalConsistencyCheck(std::ostream& out) override;

    // The debug server's statistics requests: none are kept, so these print and change nothing.
    void StatsShow(std::ostream& out, bool verbose) const;
    void ClearStats();

    // The LUN size record's size, CRC, version and maxLba, then the lookup table's dump.
    void Dump(std::ostream& out, bool all) const;
    // The three host-data timings and the lookup table's chunk zeroing; with reset they are
    // cleared and nothing is printed.
    void PerfInfo(std::ostream& out, bool brief, bool reset);

    // ---- Console scans (CATManagerCommands.cpp) ----
    //
    // Console task. The scans take no "lCATMLock": each batch of entries is held only for its
    // lookup, in a read-only transaction, and host writes may change entries between batches.

    // Every run of written CAT space of the LUN (every LUN for kAllLuns): with zone 0 one line per
    // run, else one line per entry mapping to the zone and cluster. Callers pass kAllLuns.
    static constexpr unsigned long kAllLuns = 0xFFFFFFFF;
    void ScanCLT(unsigned long lun, std::ostream& out, unsigned long zone, unsigned long cluster);
    // The LBA ranges from lba's cluster whose clusters lie one after another in one zone, over the
    // clusters that numSectors covers (a run in progress at the end is followed to its end or to its
    // 128-entry batch's end).
    void ScanContigLBAs(std::ostream& out, unsigned long lun, unsigned long long lba,
                        unsigned long numSectors);
    // Compares every allocated cluster with its redundancy, one line per failure.
    void ScanCLTVerifyRedundancy(std::ostream& out);
    // Sets the entry of lba's cluster to exactly these values (the state is the hash key's low
    // byte, the change tick the current tick8) under "lCATMLock"; nothing is allocated or freed.
    // zoneNumber is below 1 << 14 (asserted). The lookup's or the write's status.
    StatusCode WriteCLT(unsigned long lun, unsigned long long lba, unsigned long zoneNumber,
                        unsigned long clusterNumber, unsigned char timestamp, unsigned short hashKey);
    // "catmcsvstats": no statistics are kept, so it prints nothing. 0.
    static int csvStatsCommandHandler(int argc, char** argv, std::ostream& out);

    // The number of LUNs the CAT keeps a table for; every per-LUN loop of the pack stays below it.
    static constexpr unsigned long MaxLunSupported = 16;
    // The LUN count of the loaded pack's CAT: MaxLunSupported in this form.
    unsigned long GetNumLuns() const { return MaxLunSupported; }
    static_assert(MaxLunSupported == CATLookupTable::maxLuns);

    // The CAT itself; lives as long as the manager.
    CATLookupTable* GetCATLookupTable() { return &mCATLookupTable; }

    // The highest LBA a request may touch: the LUN size record's maxLba + 128 (after a load).
    uint64_t MaxInternalLba() const { return mMaxInternalLba; }

    // ---- Cluster ranges (CATManagerClusterRange.cpp) ----
    // A range ends past MaxInternalLba() + 1: CATM_LBAOutOfRange, traced, nothing changed. An entry
    // holding zone 0 (which never holds host data) counts as unallocated: its cluster is neither
    // kept nor freed.
    //
    // Writes give clusters a mapping in the caller's read-write transaction. A change that keeps
    // the clusters is committed before the call answers. A change that gives the data fresh
    // clusters is answered uncommitted, its CAT sectors and the cluster manager's locks held: the
    // caller writes the data to the runs under that transaction, then commits it (also when the
    // write failed, once the entries have their old mapping back). So after a crash no entry names
    // a cluster that does not hold its data yet, and a cluster the entries gave up is not handed out
    // again while the journal may still map it.

    // Takes "lCATMLock" and fills entries with the range's clusterCount entries, their CAT sectors
    // locked in tracker. On Success both stay held until CATEntryComplete; on failure nothing is.
    // DiskPackNotLoaded while the lookup table is not loaded. Not checked inside (a hold that depends
    // on the answer); a caller says it holds the lock with mCATMLock.assertHeld() after Success.
    StatusCode ClusterRangeGet(unsigned long lun, unsigned long long& lba, unsigned long sectorCount,
                               CATEntries& entries, unsigned long& clusterCount, IOTracker& tracker)
        EXCLUDES(mCATMLock) NO_THREAD_SAFETY_ANALYSIS;
    // CATLookupTable::Complete, then releases "lCATMLock": Complete's status.
    StatusCode CATEntryComplete(CATEntries& entries, IOTracker& tracker, bool write) RELEASE(mCATMLock);
    // The caller holds "lCATMLock". Where the element's data goes: runs[0..runCount) in order take
    // the data of its tags whose status is Success, laid one after another (clusterCount clusters).
    // An element whose clusters are all allocated and consecutive in one zone keeps them (one run);
    // any other gets fresh clusters for all and frees the ones it replaces. Each tag's status is set
    // in its head request. runs holds one run per cluster of the element. LastStatusCode when no tag
    // was in range. freshClusters: Success with fresh clusters, left in transaction for the caller
    // to commit once the data is written; `replaced` then holds the entries as they were and the
    // clusters they held, which stay allocated until KeepFreshClusters (the data is written) or
    // RestoreReplacedMapping (it was not).
    struct ReplacedMapping {
        struct Range {
            uint32_t lun;
            uint64_t lba;
            uint32_t length;
            std::vector<CATEntry> entries;  // before the write
        };
        struct Held {
            ClusterRun run;
            char const* which;  // where the free was decided, for its error line
        };
        std::vector<Range> ranges;
        std::vector<Held> held;
        std::vector<ClusterRun> given;  // the fresh clusters
    };
    StatusCode ClusterRangePopulate(PostWriteElem& element, unsigned long& clusterCount, ClusterRun* runs,
                                    unsigned long& runCount, IOTracker& transaction, bool& freshClusters,
                                    ReplacedMapping& replaced) REQUIRES(mCATMLock);
    // Takes "lCATMLock" for a post-write unit's clusters: ClusterRangeCheck of its first entry for a
    // one-at-a-time unit, ClusterRangePopulate otherwise; freshClusters as both leave it.
    StatusCode MapPostWriteUnit(PostWriteElem& element, ClusterRun* runs, unsigned long& runCount,
                                IOTracker& transaction, bool& freshClusters, ReplacedMapping& replaced);
    // The write's data is in its fresh clusters: the clusters the entries held are freed, in the
    // write's transaction.
    void KeepFreshClusters(ReplacedMapping& replaced, IOTracker& transaction);
    // The write's data did not reach its fresh clusters: the entries get back what they mapped and
    // the fresh clusters are freed, in the write's transaction, so that no LBA maps a cluster
    // holding another address's old data. On a failure (traced) the clusters of both sides stay
    // allocated: some entries may map each.
    StatusCode RestoreReplacedMapping(ReplacedMapping& replaced, IOTracker& transaction);
    // The caller holds "lCATMLock". One internal write: keeps the allocated clusters, allocates the
    // missing ones (newClusters of them); runs lists the whole range's clusters in LBA order,
    // contiguous pieces merged. runs holds one run per cluster of the range. Success with
    // newClusters above 0 leaves transaction for the caller to commit once the data is written, with
    // `replaced` as ClusterRangePopulate leaves it.
    StatusCode ClusterRangeCheck(unsigned long lun, unsigned long long& lba, unsigned long sectorCount,
                                 ClusterRun* runs, unsigned long& runCount, unsigned long& newClusters,
                                 IOTracker& transaction, ReplacedMapping& replaced) REQUIRES(mCATMLock);
    // Frees every allocated cluster of the range (takes and releases "lCATMLock"); the counters are
    // only added to.
    StatusCode ClusterRangeReclaim(unsigned long lun, unsigned long long& lba, unsigned long sectorCount,
                                   unsigned long& unallocatedCount);
    // The same, skipping entries stamped less than 5 ticks before tick8AtRead, or after it: a host
    // write may have claimed them since the caller read them. tick8Now is the tick the caller's clock
    // shows now; the cleared entries are stamped with it.
    StatusCode ClusterRangeReclaim(unsigned long lun, unsigned long long& lba, unsigned long sectorCount,
                                   unsigned char tick8AtRead, unsigned char tick8Now,
                                   unsigned long& skippedCount, unsigned long& unallocatedCount);
    StatusCode ClusterRangeReclaim(unsigned long lun, unsigned long long& lba, unsigned long sectorCount,
                                   unsigned long& unallocatedCount, bool useGuard, unsigned char tick8AtRead,
                                   unsigned char tick8Now, unsigned long& skippedCount);

    // Injection points under "catm", in id order.
    enum : unsigned long {
        kClusterRangeAllocateOOR = 0,
        kClusterRangeGetOOR = 1,
        kClusterRangeCheckOOR = 2,
        kCATMTest = 3,
    };

    // Where the stored CAT table lies in zone 0 and its size, for code that reads the stored form.
    static constexpr unsigned long kZone0Entry = 0;
    static constexpr unsigned long kCATMBytes = 16384;

    // The CAT manager's lock; the deadlock watchdog takes it once a minute.
    LockObject mCATMLock{"lCATMLock", 17};

    // ---- Host data (CATManagerDataPath.cpp) ----
    //
    // Host blocks read and written by LBA through the host-data cache (HostLbaTracker), whose miss
    // fill and write-back map them to clusters through the cluster-range operations. Any task; the
    // cache's range locks of a request come first, "lCATMLock" inside them.

    // The request's range is locked (its view set): makes its data present and hands it to the
    // request's window. A transport read's range stays locked until its answer; an internal read's
    // is released here. The result, also in the request.
    StatusCode ReadData(ClientRequest& request);
    // Locks the request's range first (a refusal is answered), then ReadData.
    StatusCode LockAndReadData(ClientRequest& request);
    // One read-ahead step for the stream of a read that just completed.
    void ReadAhead(unsigned long lun, unsigned long long lba, unsigned long length, IOTracker& tracker);
    // The unit's ranges are locked, widened to whole clusters: reads what the host did not write,
    // writes the unit through the CAT and releases every range. A tag whose own status is Success
    // takes the result. The first failure.
    StatusCode WriteData(PostWriteElem& element);
    // The request's cluster-widened range is locked: writes it (allocated clusters kept, missing ones
    // allocated) and releases it. The flag is not used. The result, also in the request.
    StatusCode WriteData(ClientRequest& request, bool);
    // One write of a LUN's blocks by the array itself (auto-format, the LUN accessor): the request's
    // data (its LBA and length; its data store keeps the caller's reference) enters the cache, is
    // written through the CAT over whole clusters and leaves the cache again; done when it answers.
    // The first failure; the request shows its own LBA and length afterwards.
    StatusCode LockAndWriteData(ClientRequest& request);

    // The timings of the host-data operations (microseconds): nothing feeds mReadDataPerf.
    PerfAccumulator const& ReadDataPerf() const { return mReadDataPerf; }
    PerfAccumulator const& ReadAheadPerf() const { return mReadAheadPerf; }
    PerfAccumulator const& WriteDataPerf() const { return mWriteDataPerf; }
    // Past it a single write is reported as long; callers timing a write compare with it.
    static constexpr uint64_t kLongSingleWriteUs = 8000000;

  private:
    PerfAccumulator mReadDataPerf;
    PerfAccumulator mReadAheadPerf;
    PerfAccumulator mWriteDataPerf;
    static constexpr uint32_t kCATMVersion = 2;
    static constexpr uint64_t kLongReadAheadUs = 4000000;
    static constexpr uint64_t kLongUnitWriteUs = 4000000;

    CATManager();

    CATMTable& table() { return *reinterpret_cast<CATMTable*>(mCatmTable.get()); }
    // Reads (creating it on a new pack) and checks the LUN size record, sets the pack's highest LBA
    // and mMaxInternalLba.
    StatusCode Load();
    // BadSignature, BadMetadataCRC (size other than 40 included) or Success; upgrades version 1,
    // answering the upgrade's failed write or commit.
    StatusCode Validate();
    // A new record at the configured size, written (and the entry made when createEntry).
    StatusCode InitializeCATM(bool createEntry);
    StatusCode WriteCATM(IOTracker& transaction);
    StatusCode writeInNewTransaction();
    // Whether [lba, lba + sectorCount) ends within MaxInternalLba() + 1; traces a refusal.
    bool rangeAccepted(unsigned long long lba, unsigned long sectorCount) const;

    struct AlignedFree {
        void operator()(uint8_t* p) const;
    };

    CATLookupTable mCATLookupTable;
    std::unique_ptr<uint8_t, AlignedFree> mCatmTable;
    uint64_t mMaxInternalLba = 0;
    bool mRecordLoaded = false;  // the LUN size record was read at the last load
};

// Dump(out, true).
std::ostream& operator<<(std::ostream& out, CATManager const& manager);

// The manager's diagnostics: "These are the diags for the CATManager", a line end and the manager;
// its contexts register with the handler (safety rating 55).
void CATManagerDiags(std::ostream& out);
extern DiagnosticHandler CATManagerDiagnosticsHandler;

// A reclaim in flight.
class CATMReclaimRangeContext : public DiagnosticContext {
  public:
    CATMReclaimRangeContext(uint32_t lun, uint64_t lba, uint32_t sectors, uint8_t tick8)
        : DiagnosticContext(CATManagerDiagnosticsHandler),
          mLun(lun),
          mLba(lba),
          mSectors(sectors),
          mTick8(tick8) {}
    // "CATManager::ReclaimRange() context", then "LUN = .., LBA = .., num sectors = .., tick8 = ..".
    void DisplayContext(std::ostream& out) override;

  private:
    uint32_t mLun;
    uint64_t mLba;
    uint32_t mSectors;
    uint8_t mTick8;
};
