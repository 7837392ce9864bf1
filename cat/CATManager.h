// The cluster access table manager: the map from host LBAs to clusters. This is its least form, for
// the debug console, the deadlock watchdog, the host write snooping and the array's own writers of
// host blocks: its dump, checks and statistics answer as for an unloaded pack, a single write
// reaches no LUN, and "lCATMLock" guards the CAT's console clearing; its lookup table is loaded by
// the callers that set the pack's cluster size (until the manager's own table does). The CAT subsystem
// completes it. One instance (GetInstance).
#pragma once

#include <atomic>
#include <iosfwd>

#include "cat/catlookuptable/CATLookupTable.h"
#include "util/LockObject.h"
#include "util/ManagerBase.h"

class ClientRequest;

class CATManager : public ManagerBase {
  public:
    static CATManager* GetInstance();

    CATManager(CATManager const&) = delete;
    CATManager& operator=(CATManager const&) = delete;

    StatusCode Initialize() override;
    // What SetLoadStatus last set (Success at first); a successful load sets the pack's highest
    // LBA from "maxlunsize", as a new table is made (the value stays until the next load).
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;
    // Releases every CAT zone of a loaded CAT and its record (CATLookupTable::ReleaseAllLUNS).
    StatusCode ReleaseAllLUNS();
    // A test seam until the CAT loads packs: what LoadDiskPack answers from now on.
    void SetLoadStatus(StatusCode status) { mLoadStatus = status; }

    // Nothing to find without a pack: Success.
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

    // One write of a LUN's blocks by the array itself (auto-format, the LUN accessor): the request's
    // data at its LBA and length, through the host-data cache and the CAT; done when it answers.
    // No LUN can be reached without a pack: DiskPackNotLoaded, nothing written.
    StatusCode LockAndWriteData(ClientRequest& request);

    // The cluster-range operations the scavenger and its check use (least forms until the CAT
    // manager's own, cat/CATManagerReclaim.cpp). ClusterRangeGet takes "lCATMLock" and, on
    // Success, leaves it and the entries' sectors held until CATEntryComplete. ClusterRangeReclaim
    // frees every allocated cluster of the range (state 3, freed); the guarded form leaves alone,
    // counted in skippedCount, an entry stamped less than 5 ticks before tick8AtRead (or later).
    // The counters are only incremented.
    StatusCode ClusterRangeGet(unsigned long lun, unsigned long long& lba, unsigned long sectorCount,
                               CATEntries& entries, unsigned long& clusterCount, IOTracker& tracker);
    StatusCode CATEntryComplete(CATEntries& entries, IOTracker& tracker, bool write);
    StatusCode ClusterRangeReclaim(unsigned long lun, unsigned long long& lba, unsigned long sectorCount,
                                   unsigned long& unallocatedCount);
    StatusCode ClusterRangeReclaim(unsigned long lun, unsigned long long& lba, unsigned long sectorCount,
                                   unsigned char tick8AtRead, unsigned long& skippedCount,
                                   unsigned long& unallocatedCount);
    StatusCode ClusterRangeReclaim(unsigned long lun, unsigned long long& lba, unsigned long sectorCount,
                                   unsigned long& unallocatedCount, bool useGuard, unsigned char tick8AtRead,
                                   unsigned long& skippedCount);

    // The CAT manager's lock; the deadlock watchdog takes it once a minute.
    LockObject mCATMLock{"lCATMLock", 0};

  private:
    CATManager() = default;

    CATLookupTable mCATLookupTable;
    std::atomic<StatusCode> mLoadStatus{StatusCode::Success};
};

// Dump(out, true).
std::ostream& operator<<(std::ostream& out, CATManager const& manager);
