// The cluster access table manager: the map from host LBAs to clusters. This is its least form, for
// the debug console, the deadlock watchdog, the host write snooping and the array's own writers of
// host blocks: its dump, checks and statistics answer as for an unloaded pack, a single write
// reaches no LUN, and "lCATMLock" guards the CAT's console clearing; its lookup table is loaded by
// the callers that set the pack's cluster size (until the manager's own table does). The CAT subsystem
// completes it. One instance (GetInstance).
#pragma once

#include <atomic>
#include <cstddef>
#include <iosfwd>
#include <memory>

#include "cat/catlookuptable/CATLookupTable.h"
#include "util/ByteOrder.h"
#include "util/LockObject.h"
#include "util/ManagerBase.h"
#include "util/PerfAccumulator.h"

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
static_assert(sizeof(CATMTable) == 40);
static_assert(offsetof(CATMTable, maxLbaHigh) == 32);

class CATManager : public ManagerBase {
  public:
    static CATManager* GetInstance();

    CATManager(CATManager const&) = delete;
    CATManager& operator=(CATManager const&) = delete;

    StatusCode Initialize() override;
    // Under "lCATMLock": what SetLoadStatus last set when not Success; else the LUN size record
    // (created at the "maxlunsize" size on a new pack or after ReleaseAllLUNS), which sets the
    // pack's highest LBA, then the lookup table's load.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;
    // Releases every CAT zone of a loaded CAT and its record (CATLookupTable::ReleaseAllLUNS), then
    // zeroes the LUN size record so that the next load makes a new one from "maxlunsize".
    StatusCode ReleaseAllLUNS();
    // A test seam: a status other than Success is what LoadDiskPack answers from now on.
    void SetLoadStatus(StatusCode status) { mLoadStatus = status; }

    // The lookup table's checks (the internal one under "lCATMLock"); Success while unloaded.
    StatusCode internalConsistencyCheck(std::ostream& out) override;
    StatusCode externalConsistencyCheck(std::ostream& out) override;

    // The manager's statistics: none are kept, so these print and change nothing.
    void StatsShow(std::ostream& out, bool verbose) const;
    void ClearStats();

    // The manager's state: its lookup table's (CATLookupTable::Dump); nothing while it is unloaded.
    void Dump(std::ostream& out, bool verbose) const;

    // The number of LUNs the CAT keeps a table for; every per-LUN loop of the pack stays below it.
    static constexpr unsigned long MaxLunSupported = 16;
    // The LUN count of the loaded pack's CAT: MaxLunSupported in this form.
    unsigned long GetNumLuns() const { return MaxLunSupported; }
    static_assert(MaxLunSupported == CATLookupTable::maxLuns);

    // The CAT itself; lives as long as the manager.
    CATLookupTable* GetCATLookupTable() { return &mCATLookupTable; }

    // The highest LBA a request may touch: the LUN size record's maxLba + 128 (after a load).
    uint64_t MaxInternalLba() const { return mMaxInternalLba; }

    static constexpr unsigned long kZone0Entry = 0;
    static constexpr uint32_t kCATMVersion = 2;
    static constexpr unsigned long kCATMBytes = 16384;

    // The CAT manager's lock; the deadlock watchdog takes it once a minute.
    LockObject mCATMLock{"lCATMLock", 17};

    // ---- Cluster ranges (CATManagerRangeOps.cpp) ----
    //
    // A LUN's LBA range as CAT entries and clusters. Get takes "lCATMLock" and, on Success, leaves
    // it and the entries' CAT sectors held until CATEntryComplete. Populate (a post-write unit) and
    // Check (one internal write) need the caller to hold "lCATMLock"; each commits its CAT change
    // before it answers, and answers the runs of clusters the data goes to, in data order.
    StatusCode ClusterRangeGet(unsigned long lun, unsigned long long& lba, unsigned long sectorCount,
                               CATEntries& entries, unsigned long& clusterCount, IOTracker& tracker);
    StatusCode CATEntryComplete(CATEntries& entries, IOTracker& tracker, bool write);
    StatusCode ClusterRangePopulate(PostWriteElem& element, unsigned long& clusterCount, ClusterRun* runs,
                                    unsigned long& runCount);
    StatusCode ClusterRangeCheck(unsigned long lun, unsigned long long& lba, unsigned long sectorCount,
                                 ClusterRun* runs, unsigned long& runCount, unsigned long& newClusters);
    // Whether [lba, lba + sectorCount) passes mMaxInternalLba + 1 (traced when it does).
    bool rangeRefused(unsigned long long lba, unsigned long sectorCount) const;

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
    PerfAccumulator mReadDataPerf;
    PerfAccumulator mReadAheadPerf;
    PerfAccumulator mWriteDataPerf;
    static constexpr uint64_t kLongReadAheadUs = 4000000;
    static constexpr uint64_t kLongUnitWriteUs = 4000000;
    static constexpr uint64_t kLongSingleWriteUs = 8000000;

  private:
    CATManager();

    CATMTable& table() { return *reinterpret_cast<CATMTable*>(mCatmTable.get()); }
    // Reads (creating it on a new pack) and checks the LUN size record, sets the pack's highest LBA
    // and mMaxInternalLba.
    StatusCode Load();
    // BadSignature, BadMetadataCRC (size other than 40 included) or Success; upgrades version 1.
    StatusCode Validate();
    // A new record at the configured size, written (and the entry made when createEntry).
    void InitializeCATM(bool createEntry);
    StatusCode WriteCATM(IOTracker& transaction);
    StatusCode writeInNewTransaction();

    struct AlignedFree {
        void operator()(uint8_t* p) const;
    };

    CATLookupTable mCATLookupTable;
    std::unique_ptr<uint8_t, AlignedFree> mCatmTable;
    uint64_t mMaxInternalLba = 0;
    std::atomic<StatusCode> mLoadStatus{StatusCode::Success};
};

// Dump(out, true).
std::ostream& operator<<(std::ostream& out, CATManager const& manager);
