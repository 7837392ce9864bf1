/*
 * Fills misses in the host-data cache from the disks and writes post-write units out, in both
 * directions through the CAT's mapping of LUN blocks to clusters. A miss is widened to whole
 * clusters, mapped, read into a new store one contiguous run at a time, and attached to the range
 * before being shared with later ranges of the same transaction. For post-write, LockRangeMultiple
 * must first give every entry its view, because the write-back gathers its data from those views.
 * Fresh clusters then follow a fixed order: map, write the data, commit the mapping.
 */
#include "cat/HostLbaTracker.h"

#include <cstdio>
#include <memory>
#include <ostream>

#include "cat/CATManager.h"
#include "cat/ClientRequest.h"
#include "cat/ClusterManager.h"
#include "cat/ClusterRun.h"
#include "cat/PostWriteElem.h"
#include "cat/catlookuptable/CATEntry.h"
#include "journal/CacheContexts.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/Assert.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/DrivePackInfo.h"
#include "util/HexPrint.h"
#include "util/MemoryPool.h"
#include "util/Trace.h"
#include "util/Traces.h"
#include "zone/ZoneManager.h"

namespace {

void HLBATrackerDiags(std::ostream& out) {
    out << "These are the diags for the HLBAT Cache" << std::endl;
    if (HostLbaTracker* const cache = SystemContext::GetInstance()->hostLbaCacheTracker(); cache != nullptr) {
        cache->Dump(out, false);
    }
}

bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}

// The pack's cluster geometry: 8 sectors of 512 bytes, shift 3, until a pack says otherwise.
uint32_t clusterShift() {
    return SystemDrivePackInfo.mClusterSet ? SystemDrivePackInfo.mClusterToSectorShift : 3;
}
// With the default shift of 3 this is 512 << 3 = 4096 bytes.
uint32_t clusterBytes() {
    return HostLbaTracker::kElementSize << clusterShift();
}

// No data on disk: no cluster, or zone 0, which never holds host data.
bool unmapped(CATEntry const& entry) {
    return entry.HasNoCluster() || entry.GetZoneNumber() == 0;
}

}  // namespace

DiagnosticHandler HLBATrackerDiagnosticsHandler(HLBATrackerDiags, 55);

HostLbaTracker::HostLbaTracker()
    : CacheRangeTracker("lHLBATLock", "/readbuffer", kPoolBlocks, kBlockSize),
      mCATManager(CATManager::GetInstance()) {
    ReadAheadWorkUnit::worklistCounter = 0;
    for (CacheAccessInfo*& slot : mSlots) {
        slot = new CacheAccessInfo;
    }
}

HostLbaTracker::~HostLbaTracker() {
    for (CacheAccessInfo*& slot : mSlots) {
        delete slot;
        slot = nullptr;
    }
}

StatusCode HostLbaTracker::IsSetAndRangeValid(uint32_t set, uint64_t lba, uint32_t count) {
    if (set >= mCATManager->GetNumLuns()) {
        return StatusCode::CACHE_InvalidSet;
    }
    // The end of the cluster holding the last LBA a request may touch.
    uint64_t const last = SystemDrivePackInfo.mMaxLBA + 128;
    // An exclusive bound. With shift 3 and a highest LBA of 1000, last is 1128, which lies in
    // cluster 141, so the limit is 142 * 8 = 1136.
    uint64_t const limit = ((last >> clusterShift()) + 1) << clusterShift();
    // The count is compared with the room left rather than adding it to lba, which could wrap. The
    // first test keeps limit - lba from going below zero.
    if (lba > limit || uint64_t{count} > limit - lba) {
        return StatusCode::CACHE_InvalidRange;
    }
    return CacheRangeTracker::IsSetAndRangeValid(set, lba, count);
}

void HostLbaTracker::ForgetLun(unsigned long lun) {
    {
        // The windows go under the tracker lock, which is given up at the end of this block,
        // before the set is cleared.
        LockObject::ExclusiveLockInstance hold(&mLock);
        for (CacheAccessInfo* slot : mSlots) {
            if (slot->lun == lun) {
                uint32_t dropped = 0;  // not a new stream's window: no counter of them
                MoveReadAheadWindowToNextGeneration(*slot, dropped);
                slot->accesses = 0;
            }
        }
    }
    if (SetHoldsRanges(uint32_t(lun))) {
        ClearSet(uint32_t(lun));
    }
}

// ---- Filling a miss ----

StatusCode HostLbaTracker::ReadRangeNotPresent(uint32_t set, CacheRangeObject& cro, IOTracker& iot,
                                               bool readAhead) {
    DiagnosticContextOf<CROContext> context("ReadRangeNotPresent(hostLba)", &cro);
    uint32_t const shift = clusterShift();
    uint64_t const mask = (uint64_t{1} << shift) - 1;
    // Start rounds down and the end rounds up to a cluster boundary. With shift 3, a range at 13
    // of 6 sectors ends at 19; start becomes 8, the end (19 + 7) & ~7 = 24, and the length 16.
    uint64_t const start = cro.mStoredBase & ~mask;
    uint64_t length = ((cro.mStoredBase + cro.mStoredLen + mask) & ~mask) - start;
    if (length > UINT32_MAX) {
        hlbatTraceErrorFlow << "Request length too large: " << HexPrint(length, false)
                            << " reduced to 0xFFFFFFFFFF" << std::endl;
        length = UINT32_MAX;
    }
    unsigned long long first = start;
    unsigned long clusters = 0;
    CATEntries entries;
    StatusCode status =
        mCATManager->ClusterRangeGet(set, first, static_cast<unsigned long>(length), entries, clusters, iot);
    if (status != StatusCode::Success) {
        return status;
    }
    mCATManager->mCATMLock.assertHeld();  // Success leaves the CAT's lock held
    status = mCATManager->CATEntryComplete(entries, iot, false);
    if (status != StatusCode::Success) {
        return status;
    }
    uint64_t const bytes = uint64_t{clusters} * clusterBytes();
    // Blocks are rounded up: 9 clusters of 4096 bytes are 36864 bytes and take two 32768-byte
    // blocks.
    DataStore* const store =
        mMemPool->GetBlocks(static_cast<unsigned long>((bytes + kBlockSize - 1) / kBlockSize));
    status = fillClusters(entries, static_cast<uint32_t>(clusters), *store, iot, readAhead);
    if (status != StatusCode::Success) {
        // The store is not attached to the range yet, so its reference must be dropped here. The
        // range still has its old base and length.
        store->DecRef();
        return status;
    }
    // The stored bounds change only once the fill has succeeded, and shareFill reads them to know
    // what the store covers. The reference from GetBlocks passes to the range with AttachData, so
    // it is not dropped here.
    cro.mStoredBase = start;
    cro.mStoredLen = static_cast<uint32_t>(length);
    AttachData(cro, store);
    shareFill(cro, *store, iot);
    return StatusCode::Success;
}

// The widened read holds the data of the ranges that follow inside it: those the transaction holds
// without data take it, so that a cluster is read once however its view is cut. The transaction
// holds them, so nothing has changed their blocks on disk since the read.
void HostLbaTracker::shareFill(CacheRangeObject& filled, DataStore& store, IOTracker& iot) {
    if (!filled.mLock.OwnsLock(iot)) {
        return;  // a range outside the set (the consistency check's scratch copy)
    }
    LockObject::ExclusiveLockInstance hold(&mLock);
    uint64_t const end = filled.mStoredBase + filled.mStoredLen;
    dList<CacheRangeObject>::iterator it = filled.mSelf;
    // The walk starts after the filled range and ends at the first range based at or past the end,
    // so it relies on the set's list being in LBA order.
    for (++it; it != filled.mSetList->end() && it->mRangeBase < end; ++it) {
        CacheRangeObject& next = *it;
        // Only a live range of this transaction that has no data and ends within the fill can
        // share it. After a fill of 8 to 24, a range from 16 to 20 qualifies, while one from 20 to
        // 28 is passed over because part of its data was not read.
        if (next.GetRangeEnd() > end || next.mStore != nullptr || next.mDeleted != 0 ||
            !next.mLock.OwnsLock(iot)) {
            continue;
        }
        // The range takes the bounds of the whole fill, not its own, because the store's first
        // byte belongs to the fill's base. Each sharer adds its own reference to the store.
        next.mStoredBase = filled.mStoredBase;
        next.mStoredLen = filled.mStoredLen;
        store.IncRef();
        AttachData(next, &store);
    }
}

// Walks the entries in LBA order, taking one run per pass. Mapped clusters that adjoin on disk
// become one read, while an unmapped cluster is handled alone. For clusters 10, 11, a hole and 40
// of one zone, that makes a read of two clusters, one zeroed cluster and a read of one.
StatusCode HostLbaTracker::fillClusters(CATEntries& entries, uint32_t count, DataStore& store, IOTracker& iot,
                                        bool queue) {
    uint32_t const bytesPerCluster = clusterBytes();
    ClusterManager* const clusters = ClusterManager::GetInstance();
    ZoneManager* const zones = ZoneManager::GetInstance();
    for (uint32_t i = 0; i < count;) {
        CATEntry const& entry = entries.entries[i];
        uint32_t run = 1;
        if (!unmapped(entry)) {
            while (i + run < count && !unmapped(entries.entries[i + run]) &&
                   entries.entries[i + run - 1].IsContiguous(entries.entries[i + run])) {
                ++run;
            }
        }
        DataWindow window(store, i * bytesPerCluster, run * bytesPerCluster);
        if (unmapped(entry)) {
            // Holes are zeroed at once even when reads are being queued, so no work unit is made
            // for them.
            window.ZeroInit();
            if (tracing(hlbatTraceVRBMZeros)) {
                hlbatTraceVRBMZeros << (i + 1 < count ? "(b)" : "(a)")
                                    << "Returned a zeroed cluster from CATEntry " << i << std::endl;
            }
            i += run;
            continue;
        }
        unsigned long const zone = entry.GetZoneNumber();
        unsigned long const offset = clusters->LocateCluster(entry.GetClusterNumber());
        // Both conditions are needed: without a running read-ahead there is nothing to queue for,
        // and the run is read directly. A queued run counts as success here; a later failure of
        // its work unit shows in mRunningFailed, not in this status.
        if (queue && mRunningSlot != nullptr) {
            queueWorkUnit(zone, offset, store, i * bytesPerCluster, run);
        } else if (StatusCode const read = zones->ReadData(zone, offset, window, iot);
                   read != StatusCode::Success) {
            return read;
        }
        i += run;
    }
    return StatusCode::Success;
}

// ---- Post-write ----

StatusCode HostLbaTracker::LockRangeMultiple(PostWriteElem& unit, unsigned long shift) {
    uint64_t const mask = (uint64_t{1} << shift) - 1;
    StatusCode status = StatusCode::Success;
    // Locked by hand rather than by a scoped holder, because SyncOnCROAvailable comes back without
    // the lock and the loop has to take it again.
    mLock.LockExclusive();
    for (uint32_t i = 0; i < unit.numEntries;) {
        PostWriteElem::Entry& entry = unit.entries[i];
        uint64_t const start = entry.lba & ~mask;
        uint64_t const end = (entry.lba + entry.length + mask) & ~mask;
        dList<CacheRangeObject>::iterator busy;
        status = LockRangeHelper(entry.lun, start, static_cast<uint32_t>(end - start), entry.cto,
                                 *unit.setIot, busy, false, 0);
        if (status == StatusCode::Success) {
            ++i;
            continue;
        }
        // Nothing of the unit stays held while it waits or fails: two units never hold parts of
        // each other's clusters.
        for (uint32_t j = 0; j < i; ++j) {
            // Only the entries before i have views to delete. If entry 2 is busy, the views of 0
            // and 1 go, and after the wait the loop starts again at entry 0.
            unit.entries[j].cto->DeleteCTO();
            unit.entries[j].cto = nullptr;
        }
        entry.cto = nullptr;
        // Only a range in use is worth waiting for; other failures leave the loop with the lock
        // still held, as the release below expects.
        if (status != StatusCode::CACHE_LockInUse) {
            break;
        }
        SyncOnCROAvailable(busy);
        mLock.LockExclusive();
        i = 0;
    }
    mLock.LockRelease();
    return status;
}

StatusCode HostLbaTracker::WriteRangeMultiple(PostWriteElem& unit) {
    DiagnosticContextOf<PostWriteElemContext> context(CacheManagerDiagnosticsHandler, &unit);
    StatusCode const status = WriteBackRangeMultiple(unit);
    if (status != StatusCode::Success) {
        // The status does not tell which run failed, so every entry's data is dropped, including
        // that of entries whose clusters were already written.
        for (uint32_t i = 0; i < unit.numEntries; ++i) {
            if (unit.entries[i].cto != nullptr) {
                ClearCTO(*unit.entries[i].cto);
            }
        }
    }
    return status;
}

StatusCode HostLbaTracker::WriteBackRangeMultiple(PostWriteElem& unit) {
    auto runs = std::make_unique<ClusterRun[]>(kMaxRuns);
    unsigned long runCount = 0;
    // Fresh clusters' mapping is committed only after their data is written (CATManager.h).
    IOTracker mapping(IOTracker::ReadWrite);
    bool fresh = false;
    CATManager::ReplacedMapping replaced;
    StatusCode status = mCATManager->MapPostWriteUnit(unit, runs.get(), runCount, mapping, fresh, replaced);
    if (status != StatusCode::Success) {
        return status;
    }
    if (fresh) {
        unit.newClusters = 1;
    }
    DataWindow data;
    for (uint32_t i = 0; i < unit.numEntries; ++i) {
        PostWriteElem::Entry& entry = unit.entries[i];
        if (entry.head != nullptr && entry.head->mStatus != StatusCode::Success) {
            coutTrace << "bad status code " << entry.head->mStatus << std::endl;
            continue;
        }
        data.add(entry.cto->mWindow);
    }
    // Under the mapping's own transaction while it is open: it may hold the zone table's lock
    // (a zone added for the clusters), which the zone write takes shared.
    status = writeRuns(runs.get(), runCount, data, fresh ? mapping : *unit.setIot);
    if (fresh) {
        // A successful write keeps the fresh clusters; a failed one puts the replaced mapping
        // back. Either outcome goes through the commit below, so the restored mapping is committed
        // too.
        if (status == StatusCode::Success) {
            mCATManager->KeepFreshClusters(replaced, mapping);
        } else if (StatusCode const restored = mCATManager->RestoreReplacedMapping(replaced, mapping);
                   restored != StatusCode::Success) {
            // Traced by the CAT; the write's own failure is what the caller answers.
            (void)restored;
        }
        StatusCode const committed = mapping.commitIfDirty();
        // A commit failure is answered only when the write succeeded; otherwise the write's
        // earlier failure stands.
        if (status == StatusCode::Success) {
            status = committed;
        }
    }
    return status;
}

StatusCode HostLbaTracker::writeRuns(ClusterRun const* runs, unsigned long runCount, DataWindow& data,
                                     IOTracker& iot) {
    uint32_t const bytesPerCluster = clusterBytes();
    ClusterManager* const clusters = ClusterManager::GetInstance();
    ZoneManager* const zones = ZoneManager::GetInstance();
    unsigned long offset = 0;
    for (unsigned long r = 0; r < runCount; ++r) {
        unsigned long const bytes = runs[r].numberOfClusters * bytesPerCluster;
        // The offset advances by each run's size. With 4096-byte clusters, runs of 3 and 2
        // clusters take bytes 0 to 12288 and 12288 to 20480. A failure stops the loop, and runs
        // already written stay written.
        DataWindow piece(data, offset, bytes);
        StatusCode const status =
            zones->WriteData(runs[r].zoneNumber, clusters->LocateCluster(runs[r].startCluster), piece, iot);
        if (status != StatusCode::Success) {
            return status;
        }
        offset += bytes;
    }
    return StatusCode::Success;
}

StatusCode HostLbaTracker::WriteBackRange(uint32_t set, uint64_t lba, uint32_t count, CacheTrackerObject& cto,
                                          IOTracker& iot) {
    auto placeholder = std::make_unique<ClientRequest>();
    placeholder->mStatus = StatusCode::Success;
    auto unit = std::make_unique<PostWriteElem>();
    unit->numEntries = 1;
    unit->oneAtATime = 1;
    unit->totalTags = 1;
    unit->totalLength = count;
    unit->setIot = &iot;
    unit->entries[0] = {set, lba, count, &cto, placeholder.get(), &iot};
    // Calls the inner write-back directly, so a failure does not clear the caller's cached data as
    // WriteRangeMultiple would. The unit and its placeholder last only for this call.
    return WriteBackRangeMultiple(*unit);
}

// ---- State ----

void HostLbaTracker::Dump(std::ostream& os, bool full) {
    os << "HOST LBA RANGE TRACKER'S STATE" << std::endl;
    dumpReadAhead(os);
    CacheRangeTracker::Dump(os, full);
}
