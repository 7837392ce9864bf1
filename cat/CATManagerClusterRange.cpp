// The CAT manager's cluster-range operations: a LUN's LBA range turned into CAT entries and the
// clusters that hold (or are to hold) its data, for host reads, coalesced and single writes, and the
// scavenger's reclaim.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "cat/CATManager.h"
#include "cat/ChangeTick.h"
#include "cat/ClientRequest.h"
#include "cat/ClusterManager.h"
#include "cat/ClusterRun.h"
#include "cat/PostWriteElem.h"
#include "services/IOTracker.h"
#include "util/DrivePackInfo.h"
#include "util/HexPrint.h"
#include "util/Traces.h"

#define CATM_RANGE_ERROR catmTraceErrorFlow << __FILE__ << ':' << __LINE__ << ' '

namespace {

// The clusters of [lba, lba + sectorCount) (at least the one holding lba).
unsigned long clustersOf(unsigned long long lba, unsigned long sectorCount) {
    uint32_t const shift = SystemDrivePackInfo.mClusterToSectorShift;
    unsigned long long const first = lba & ~((1ull << shift) - 1);
    unsigned long long const last = lba + (sectorCount == 0 ? 0 : sectorCount - 1);
    return static_cast<unsigned long>(((last - first) >> shift) + 1);
}

// Whether the entry maps a cluster that may hold host data. Zone 0 is the array's own directory:
// an entry naming it is damaged and is treated as mapping nothing.
bool holdsHostCluster(CATEntry const& e) {
    return !e.HasNoCluster() && e.GetZoneNumber() != 0;
}

bool isDamagedZone0(CATEntry const& e) {
    return !e.HasNoCluster() && e.GetZoneNumber() == 0;
}

uint16_t hashKey(CATEntry const& e) {
    return uint16_t(e.GetState() | uint16_t(e.GetChangeTick()) << 8);
}

// Needs a fresh stamp: written at another tick, or marked moved by the compactor.
bool needsStamp(CATEntry const& e, uint8_t tickStart) {
    return e.GetTimestamp() != tickStart || hashKey(e) == 4;
}

void stamp(CATEntry& e, uint8_t tickStart) {
    e.SetTimestamp(tickStart);
    e.SetState(CATEntry::Allocated);
    e.SetChangeTick(CurrentChangeTick());
}

void assign(CATEntry& e, uint32_t zone, uint32_t cluster, uint8_t tickStart) {
    e.SetZoneNumber(zone);
    e.SetClusterNumber(cluster);
    stamp(e, tickStart);
}

bool continues(ClusterRun const& run, uint32_t zone, uint32_t cluster) {
    return run.numberOfClusters != 0 && run.zoneNumber == zone &&
           cluster == run.startCluster + run.numberOfClusters;
}

void traceBadHashSkip(CATEntry const& e, unsigned long index) {
    catmTraceErrorFlow << "Skip freeing cluster : detected bad hash " << e << " catEntriesUsed = " << index
                       << std::endl;
}

// A cursor over allocated runs: the next cluster to give out.
struct RunCursor {
    ClusterRun const* runs;
    unsigned long run = 0;
    uint32_t used = 0;

    void next(uint32_t& zone, uint32_t& cluster) {
        if (used == runs[run].numberOfClusters) {
            ++run;
            used = 0;
        }
        zone = runs[run].zoneNumber;
        cluster = runs[run].startCluster + used++;
    }
};

void setTagStatus(PostWriteElem::Entry const& tag, StatusCode status) {
    if (tag.head != nullptr) {
        tag.head->mStatus = status;
    }
}

StatusCode tagStatus(PostWriteElem::Entry const& tag) {
    return tag.head != nullptr ? tag.head->mStatus : StatusCode(StatusCode::Success);
}

void freeRun(ClusterRun run, char const* which, IOTracker& transaction) {
    if (StatusCode const status = ClusterManager::GetInstance()->DeallocateClusters(run, transaction);
        status != StatusCode::Success) {
        char line[160];
        std::snprintf(
            line, sizeof line,
            "%s ClusterRangePopulate::DeallocateClusters - possible cluster run leak (%lu, %lu, %lu) "
            "due to error 0x%8.8lx\n",
            which, (unsigned long)run.zoneNumber, (unsigned long)run.startCluster,
            (unsigned long)run.numberOfClusters, (unsigned long)status.GetCode());
        CATM_RANGE_ERROR << line;
    }
}

// Gives every entry of the tags looked up with Success the next cluster of runs. The clusters they
// held, in merged runs, go to `replaced` with the entries as they were: they are freed only once
// the data is in the new clusters.
void reassign(PostWriteElem& element, CATEntries* entries, bool const* looked,
              std::vector<CATEntry>* const original, ClusterRun const* runs, uint8_t tickStart,
              CATManager::ReplacedMapping& replaced) {
    RunCursor cursor{runs};
    ClusterRun pending{0, 0, 0};
    auto const freePending = [&](char const* which) {
        if (pending.numberOfClusters == 0) {
            return;
        }
        replaced.held.push_back({pending, which});
        pending = {0, 0, 0};
    };
    unsigned long const tags =
        element.numEntries < PostWriteElem::kMaxEntries ? element.numEntries : PostWriteElem::kMaxEntries;
    for (unsigned long i = 0; i < tags; ++i) {
        if (!looked[i] || tagStatus(element.entries[i]) != StatusCode::Success) {
            continue;
        }
        PostWriteElem::Entry const& tag = element.entries[i];
        replaced.ranges.push_back({tag.lun, tag.lba, tag.length, std::move(original[i])});
        for (unsigned long j = 0; j < entries[i].numCATEntries; ++j) {
            CATEntry& e = entries[i].entries[j];
            uint8_t const state = e.GetState();
            if (holdsHostCluster(e) && (state == CATEntry::Allocated || state == CATEntry::Moved)) {
                if (continues(pending, e.GetZoneNumber(), e.GetClusterNumber())) {
                    ++pending.numberOfClusters;
                } else {
                    freePending("1.");
                    pending = {e.GetZoneNumber(), e.GetClusterNumber(), 1};
                }
            } else if (!e.HasNoCluster()) {
                traceBadHashSkip(e, j);  // a state that does not own its cluster, or zone 0
            }
            uint32_t zone = 0;
            uint32_t cluster = 0;
            cursor.next(zone, cluster);
            assign(e, zone, cluster, tickStart);
        }
    }
    freePending("2.");
}

}  // namespace

bool CATManager::rangeAccepted(unsigned long long lba, unsigned long sectorCount) const {
    unsigned long long const end = lba + sectorCount;
    if (end <= mMaxInternalLba + 1) {
        return true;
    }
    catmTraceErrorFlow << "LBA Out of range " << HexPrint(end) << " > " << HexPrint(mMaxInternalLba + 1)
                       << std::endl;
    return false;
}

StatusCode CATManager::ClusterRangeGet(unsigned long lun, unsigned long long& lba, unsigned long sectorCount,
                                       CATEntries& entries, unsigned long& clusterCount, IOTracker& tracker) {
    StatusCode injected;
    if (mErrorInjection.injectReturn(kClusterRangeGetOOR, StatusCode::CATM_LBAOutOfRange, injected)) {
        return injected;
    }
    mCATMLock.LockExclusive();
    // The host-data cache fills through here whenever it is asked, its consistency check too: a
    // range it still holds once the table is gone is answered with a status, not a fatal lookup.
    if (!mCATLookupTable.IsLoaded()) {
        mCATMLock.LockRelease();
        return StatusCode::DiskPackNotLoaded;
    }
    if (!rangeAccepted(lba, sectorCount)) {
        mCATMLock.LockRelease();
        return StatusCode::CATM_LBAOutOfRange;
    }
    clusterCount = clustersOf(lba, sectorCount);
    StatusCode const status = mCATLookupTable.GetCATEntry(entries, lun, lba, clusterCount, tracker);
    if (status != StatusCode::Success) {
        mCATMLock.LockRelease();
    }
    return status;
}

StatusCode CATManager::CATEntryComplete(CATEntries& entries, IOTracker& tracker, bool write) {
    StatusCode const status = mCATLookupTable.Complete(entries, tracker, write);
    mCATMLock.LockRelease();
    return status;
}

StatusCode CATManager::ClusterRangePopulate(PostWriteElem& element, unsigned long& clusterCount,
                                            ClusterRun* runs, unsigned long& runCount, IOTracker& transaction,
                                            bool& freshClusters, ReplacedMapping& replaced) {
    replaced = ReplacedMapping{};
    uint8_t const tickStart = CurrentChangeTick();
    StatusCode injected;
    if (mErrorInjection.injectReturn(kClusterRangeAllocateOOR, StatusCode::CATM_LBAOutOfRange, injected)) {
        return injected;
    }
    clusterCount = 0;
    runCount = 0;
    freshClusters = false;
    unsigned long const tags =
        element.numEntries < PostWriteElem::kMaxEntries ? element.numEntries : PostWriteElem::kMaxEntries;
    auto const entries = std::make_unique<CATEntries[]>(PostWriteElem::kMaxEntries);
    bool looked[PostWriteElem::kMaxEntries] = {};
    // Each tag's entries as looked up, before any stamp: what a failed data write puts back.
    auto const original = std::make_unique<std::vector<CATEntry>[]>(PostWriteElem::kMaxEntries);
    bool contiguous = true;
    bool changed = false;
    unsigned long k = 0;
    auto const completeAll = [&](unsigned long end, bool write) {
        StatusCode first = StatusCode::Success;
        for (unsigned long i = 0; i < end; ++i) {
            if (looked[i]) {
                StatusCode const status = mCATLookupTable.Complete(entries[i], transaction, write);
                if (first == StatusCode::Success) {
                    first = status;
                }
            }
        }
        return first;
    };
    runs[0] = {0, 0, 0};

    // Look every tag up; while the clusters so far continue one run in one zone, stamp them.
    for (unsigned long i = 0; i < tags; ++i) {
        PostWriteElem::Entry const& tag = element.entries[i];
        if (!rangeAccepted(tag.lba, tag.length)) {
            setTagStatus(tag, StatusCode::CATM_LBAOutOfRange);
            continue;
        }
        unsigned long const n = clustersOf(tag.lba, tag.length);
        StatusCode const status = mCATLookupTable.GetCATEntry(entries[i], tag.lun, tag.lba, n, transaction);
        setTagStatus(tag, status);
        if (status != StatusCode::Success) {
            char line[96];
            std::snprintf(line, sizeof line, "ClusterRangePopulate::GetCATEntry failed req = %ld\n", long(k));
            CATM_RANGE_ERROR << line;
            mustSucceed(completeAll(i, false));  // writes nothing, only lets the entries go
            // The failure above is the answer; a refused commit is taken back by the commit hooks.
            (void)transaction.commitIfDirty();
            return status;
        }
        looked[i] = true;
        original[i].assign(entries[i].entries, entries[i].entries + n);
        for (unsigned long j = 0; contiguous && j < n; ++j) {
            CATEntry& e = entries[i].entries[j];
            if (!holdsHostCluster(e)) {
                contiguous = false;
                break;
            }
            if (k == 0) {
                runs[0] = {e.GetZoneNumber(), e.GetClusterNumber(), 0};
            } else if (e.GetZoneNumber() != runs[0].zoneNumber ||
                       e.GetClusterNumber() != runs[0].startCluster + k) {
                contiguous = false;
                break;
            }
            if (needsStamp(e, tickStart)) {
                stamp(e, tickStart);
                changed = true;
            }
            ++k;
        }
        clusterCount += n;
    }

    if (contiguous) {
        runCount = 1;  // rewritten in place (or nothing looked up)
        runs[0].numberOfClusters = uint32_t(clusterCount);
    } else if (clusterCount != 0) {
        StatusCode const status =
            ClusterManager::GetInstance()->AllocateClusters(clusterCount, 0, runCount, runs, transaction);
        if (status != StatusCode::Success) {
            if (status != StatusCode::CM_TooManyRuns) {
                char line[128];
                std::snprintf(line, sizeof line, "ClusterRangePopulate::AllocateCluster failed (%s)\n",
                              status.Dump().c_str());
                CATM_RANGE_ERROR << line;
            }
            mustSucceed(completeAll(tags, false));  // writes nothing, only lets the entries go
            // The failure above is the answer; a refused commit is taken back by the commit hooks.
            (void)transaction.commitIfDirty();
            runCount = 0;
            return status;
        }
        changed = true;
        reassign(element, entries.get(), looked, original.get(), runs, tickStart, replaced);
        replaced.given.assign(runs, runs + runCount);
    }

    StatusCode result = StatusCode::LastStatusCode;
    bool any = false;
    for (unsigned long i = 0; i < tags; ++i) {
        any = any || looked[i];
    }
    if (any) {
        result = completeAll(tags, changed);
    }
    // Fresh clusters hold nothing of the element yet: their mapping, and the release of the
    // clusters they replace, wait in the transaction for the caller to write the data first.
    freshClusters = !contiguous && result == StatusCode::Success;
    if (!freshClusters) {
        if (result != StatusCode::Success) {
            // Some tags' entries may map their fresh clusters already, which the caller never
            // writes on a failure: they get back what they mapped, and the fresh clusters go.
            (void)RestoreReplacedMapping(replaced, transaction);  // traced; the failure above is the answer
        } else {
            KeepFreshClusters(replaced, transaction);
        }
        (void)transaction.commitIfDirty();  // a failure is answered below; the journal's is traced
    }
    if (result != StatusCode::Success) {
        char line[128];
        std::snprintf(line, sizeof line, "ClusterRangePopulate::SetCATEntry failed (%s)\n",
                      result.Dump().c_str());
        CATM_RANGE_ERROR << line;
    }
    return result;
}

StatusCode CATManager::MapPostWriteUnit(PostWriteElem& element, ClusterRun* runs, unsigned long& runCount,
                                        IOTracker& transaction, bool& freshClusters,
                                        ReplacedMapping& replaced) {
    LockObject::ExclusiveLockInstance hold(&mCATMLock);
    if (element.oneAtATime != 0) {
        PostWriteElem::Entry const& first = element.entries[0];
        unsigned long long lba = first.lba;
        unsigned long newClusters = 0;
        StatusCode const status = ClusterRangeCheck(first.lun, lba, first.length, runs, runCount, newClusters,
                                                    transaction, replaced);
        freshClusters = status == StatusCode::Success && newClusters != 0;
        return status;
    }
    unsigned long covered = 0;
    return ClusterRangePopulate(element, covered, runs, runCount, transaction, freshClusters, replaced);
}

void CATManager::KeepFreshClusters(ReplacedMapping& replaced, IOTracker& transaction) {
    for (ReplacedMapping::Held const& held : replaced.held) {
        freeRun(held.run, held.which, transaction);
    }
    replaced = ReplacedMapping{};
}

// Without "lCATMLock": a task holding it may wait for the CAT sectors or the cluster buckets this
// transaction holds until it commits. Those holds keep every other task off the entries and the
// clusters, so the entries read back as the first pass left them.
StatusCode CATManager::RestoreReplacedMapping(ReplacedMapping& replaced, IOTracker& transaction) {
    StatusCode result = StatusCode::Success;
    for (ReplacedMapping::Range const& range : replaced.ranges) {
        auto entries = std::make_unique<CATEntries>();
        unsigned long const n = clustersOf(range.lba, range.length);
        StatusCode status = n == range.entries.size()
                                ? mCATLookupTable.GetCATEntry(*entries, range.lun, range.lba, n, transaction)
                                : StatusCode(StatusCode::CATM_LBAOutOfRange);
        if (status == StatusCode::Success) {
            std::copy(range.entries.begin(), range.entries.end(), entries->entries);
            status = mCATLookupTable.Complete(*entries, transaction, true);
        }
        if (status != StatusCode::Success) {
            CATM_RANGE_ERROR << "ClusterRangePopulate: could not put back the mapping of LBA "
                             << HexPrint(range.lba) << " (+" << range.length << "): " << status << std::endl;
            result = status;
        }
    }
    if (result != StatusCode::Success) {
        // Some entries map the old clusters again, others still the fresh ones: both sides stay
        // allocated (a leak the cluster check reports), so that no entry maps a free cluster.
        replaced = ReplacedMapping{};
        return result;
    }
    for (ClusterRun const& run : replaced.given) {
        freeRun(run, "3.", transaction);
    }
    replaced = ReplacedMapping{};
    return StatusCode::Success;
}

StatusCode CATManager::ClusterRangeCheck(unsigned long lun, unsigned long long& lba,
                                         unsigned long sectorCount, ClusterRun* runs, unsigned long& runCount,
                                         unsigned long& newClusters, IOTracker& transaction,
                                         ReplacedMapping& replaced) {
    newClusters = 0;
    replaced = ReplacedMapping{};
    StatusCode injected;
    if (mErrorInjection.injectReturn(kClusterRangeCheckOOR, StatusCode::CATM_LBAOutOfRange, injected)) {
        return injected;
    }
    uint8_t const tickStart = CurrentChangeTick();
    catmTraceVRBMFlow << "Cluster Range check (LBA " << HexPrint(lba) << " for " << sectorCount << " sectors)"
                      << std::endl;
    if (!rangeAccepted(lba, sectorCount)) {
        return StatusCode::CATM_LBAOutOfRange;
    }
    unsigned long const n = clustersOf(lba, sectorCount);
    auto const entries = std::make_unique<CATEntries>();
    // One read-write transaction for the lookup and the change: the entries' sectors stay locked
    // in it from the lookup to the commit.
    if (StatusCode const status = mCATLookupTable.GetCATEntry(*entries, lun, lba, n, transaction);
        status != StatusCode::Success) {
        // The failure above is the answer; a refused commit is taken back by the commit hooks.
        (void)transaction.commitIfDirty();
        return status;
    }
    for (unsigned long i = 0; i < n; ++i) {
        newClusters += holdsHostCluster(entries->entries[i]) ? 0 : 1;
    }
    std::vector<ClusterRun> fresh(newClusters == 0 ? 1 : newClusters);
    if (newClusters != 0) {
        unsigned long freshCount = 0;
        StatusCode const status = ClusterManager::GetInstance()->AllocateClusters(newClusters, 0, freshCount,
                                                                                  fresh.data(), transaction);
        if (status != StatusCode::Success) {
            mustSucceed(mCATLookupTable.Complete(*entries, transaction, false));  // writes nothing
            // The failure above is the answer; a refused commit is taken back by the commit hooks.
            (void)transaction.commitIfDirty();
            newClusters = 0;
            return status;
        }
        replaced.ranges.push_back({uint32_t(lun), lba, uint32_t(sectorCount),
                                   std::vector<CATEntry>(entries->entries, entries->entries + n)});
        replaced.given.assign(fresh.begin(), fresh.begin() + long(freshCount));
    }
    RunCursor cursor{fresh.data()};
    bool changed = false;
    runCount = 0;
    for (unsigned long i = 0; i < n; ++i) {
        CATEntry& e = entries->entries[i];
        if (holdsHostCluster(e)) {
            if (needsStamp(e, tickStart)) {
                stamp(e, tickStart);
                changed = true;
            }
        } else {
            if (isDamagedZone0(e)) {
                traceBadHashSkip(e, i);
            }
            uint32_t zone = 0;
            uint32_t cluster = 0;
            cursor.next(zone, cluster);
            assign(e, zone, cluster, tickStart);
            changed = true;
        }
        if (runCount != 0 && continues(runs[runCount - 1], e.GetZoneNumber(), e.GetClusterNumber())) {
            ++runs[runCount - 1].numberOfClusters;
        } else {
            runs[runCount++] = {e.GetZoneNumber(), e.GetClusterNumber(), 1};
        }
    }
    StatusCode const status = mCATLookupTable.Complete(*entries, transaction, changed);
    // As in ClusterRangePopulate: fresh clusters are committed by the caller once written, and a
    // failed write of the entries gives them back what they mapped.
    if (newClusters == 0 || status != StatusCode::Success) {
        if (newClusters != 0) {
            (void)RestoreReplacedMapping(replaced, transaction);  // traced; Complete's failure is the answer
        }
        replaced = ReplacedMapping{};
        (void)transaction.commitIfDirty();  // Complete's failure is the answer
    }
    return status;
}

StatusCode CATManager::ClusterRangeReclaim(unsigned long lun, unsigned long long& lba,
                                           unsigned long sectorCount, unsigned long& unallocatedCount) {
    unsigned long skipped = 0;
    return ClusterRangeReclaim(lun, lba, sectorCount, unallocatedCount, false, 0, CurrentChangeTick(),
                               skipped);
}

StatusCode CATManager::ClusterRangeReclaim(unsigned long lun, unsigned long long& lba,
                                           unsigned long sectorCount, unsigned char tick8AtRead,
                                           unsigned char tick8Now, unsigned long& skippedCount,
                                           unsigned long& unallocatedCount) {
    return ClusterRangeReclaim(lun, lba, sectorCount, unallocatedCount, true, tick8AtRead, tick8Now,
                               skippedCount);
}

StatusCode CATManager::ClusterRangeReclaim(unsigned long lun, unsigned long long& lba,
                                           unsigned long sectorCount, unsigned long& unallocatedCount,
                                           bool useGuard, unsigned char tick8AtRead, unsigned char tick8Now,
                                           unsigned long& skippedCount) {
    DiagnosticContextOf<CATMReclaimRangeContext> context(uint32_t(lun), lba, uint32_t(sectorCount),
                                                         tick8AtRead);
    auto const entries = std::make_unique<CATEntries>();
    unsigned long n = 0;
    IOTracker transaction(IOTracker::ReadWrite);
    if (StatusCode const status = ClusterRangeGet(lun, lba, sectorCount, *entries, n, transaction);
        status != StatusCode::Success) {
        // The failure above is the answer; a refused commit is taken back by the commit hooks.
        (void)transaction.commitIfDirty();
        return status;
    }
    mCATMLock.assertHeld();
    uint8_t const now = tick8Now;
    uint8_t const guard = useGuard ? uint8_t(uint8_t(now - tick8AtRead) + 5) : 0;
    ClusterManager* const clusters = ClusterManager::GetInstance();
    StatusCode result = StatusCode::Success;
    ClusterRun pending{0, 0, 0};
    auto const freePending = [&] {
        if (pending.numberOfClusters == 0) {
            return;
        }
        ClusterRun run = pending;
        if (StatusCode const status = clusters->DeallocateClusters(run, transaction);
            status != StatusCode::Success) {
            catmTraceErrorFlow << "ClusterRangeReclaim:DeallocateClusters error " << status << " ( "
                               << pending.zoneNumber << ", " << pending.startCluster << ", "
                               << pending.numberOfClusters << ") LUN " << lun << " LBA " << HexPrint(lba)
                               << " - " << HexPrint(lba + sectorCount) << std::endl;
            if (result == StatusCode::Success) {
                result = status;
            }
        }
        pending = {0, 0, 0};
    };
    bool cleared = false;
    for (unsigned long i = 0; i < n; ++i) {
        CATEntry& e = entries->entries[i];
        if (e.HasNoCluster()) {
            ++unallocatedCount;
            continue;
        }
        if (uint8_t(now - e.GetTimestamp()) < guard) {
            ++skippedCount;
            continue;
        }
        if (holdsHostCluster(e)) {
            if (continues(pending, e.GetZoneNumber(), e.GetClusterNumber())) {
                ++pending.numberOfClusters;
            } else {
                freePending();
                pending = {e.GetZoneNumber(), e.GetClusterNumber(), 1};
            }
        }  // an entry naming zone 0 frees nothing: it is only cleared
        e.SetZoneNumber(0);
        e.SetClusterNumber(0);
        e.SetState(CATEntry::Freed);
        e.SetChangeTick(now);
        cleared = true;
    }
    freePending();
    StatusCode const completed = mCATLookupTable.Complete(*entries, transaction, cleared);
    mCATMLock.LockRelease();
    if (result == StatusCode::Success) {
        result = completed;
    }
    // A refused commit leaves the entries mapping their clusters: the caller must hear of it to try
    // the range again.
    StatusCode const committed = transaction.commitIfDirty();
    return result != StatusCode::Success ? result : committed;
}
