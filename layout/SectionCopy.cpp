// The section copy engine: a zone's sections handed to the copy tasks, each copied chunk by chunk
// into the scratch zone under the stripe locks of both zones, its transaction per chunk.
#include <ostream>

#include "diskpack/DiskPackManager.h"
#include "journal/CacheRangeTracker.h"
#include "journal/J2Manager.h"
#include "layout/LayoutErrorTrace.h"
#include "layout/LayoutManager.h"
#include "platform/Semaphores.h"
#include "platform/Tasks.h"
#include "region/RegionManager.h"
#include "services/IOTracker.h"
#include "services/scheduler/sched.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/Trace.h"
#include "util/Traces.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneStripeLocks.h"

using Entry = ZoneTable::ZoneTableEntry;

StatusCode LayoutManager::CopySectionSet(unsigned long srcZone, unsigned long destZone, unsigned char count,
                                         unsigned long* offsets, unsigned long length,
                                         bool zeroFillUnreadable, unsigned int priority) {
    // Each section has its status slot: a set larger than the slots is refused before any is sent.
    if (count > kMaxSections) {
        LM_ERROR_TRACE("CopySectionSet: %u sections for Zone %lu, at most %u\n", unsigned(count), srcZone,
                       kMaxSections);
        return StatusCode::InternalError;
    }
    if (uint32_t const fixed = priorityOverride.load(); fixed != 0) {
        coutTrace << "LM priority override in operation - priority fixed at " << fixed << std::endl;
        priority = fixed;
    }
    unsigned const most = priority <= 3 ? priority : count;
    for (unsigned i = 0; i < count; ++i) {
        mSectionStatus[i].status = StatusCode::Success;
    }
    // Only the repair task takes turns with its job; another caller (the console, a test) waits plainly.
    JobControlBlock* const job = taskIdSelf() == mRepairTask ? mRepairJob : nullptr;
    unsigned sent = 0;
    unsigned inFlight = 0;
    while (sent < count || inFlight > 0) {
        if (sent < count) {
            LMRequest request;
            request.id = LMRequest::LM_COPY_SECTION;
            request.zone = uint32_t(srcZone);
            request.zoneOffset = uint32_t(offsets[sent]);
            request.destZone = uint32_t(destZone);
            request.length = uint32_t(length);
            request.section = sent;
            request.zeroFillUnreadable = zeroFillUnreadable ? 1 : 0;
            if (msgQSend(mqLMCopy, reinterpret_cast<char const*>(&request), sizeof request, NO_WAIT,
                         MSG_PRI_NORMAL) != OK) {
                // No copy task will answer for it: the set must not wait for it.
                LM_ERROR_TRACE("CopySectionSet: request %u for Zone %lu was not queued\n", sent, srcZone);
                mSectionStatus[sent].status = StatusCode::InternalError;
                ++sent;
                continue;
            }
            tracef(lmTraceVRBHFlow, "CopySectionSet: Enqueued request %u for Zone %lu, ZoneOffset %lu\n",
                   sent, srcZone, offsets[sent]);
            ++sent;
            ++inFlight;
        }
        if (sent == count || inFlight >= most) {
            if (job != nullptr) {
                job->pause();
            }
            semTake(mCopyDone, WAIT_FOREVER);
            lmTraceVRBHFlow << "CopySectionSet: Request completed" << std::endl;
            --inFlight;
            if (job != nullptr) {
                job->resume();
            }
        }
    }
    StatusCode result = StatusCode::Success;
    for (unsigned i = 0; i < count; ++i) {
        if (mSectionStatus[i].status != StatusCode::Success) {
            LM_ERROR_TRACE("CopySectionSet: one or more section copies failed\n");
            result = mSectionStatus[i].status;
        }
    }
    return result;
}

namespace {

// The stripe handles of one chunk in one zone: a chunk never spans more than three pieces.
struct ChunkViews {
    CacheTrackerObject** pieces[3] = {};
};

// Whether every source view of the chunk can be evicted (its data panes dropped first).
bool sourceEvictable(ChunkViews& views, unsigned width) {
    for (CacheTrackerObject** group : views.pieces) {
        if (group == nullptr) {
            continue;
        }
        for (unsigned i = 0; i < width; ++i) {
            if (group[i] == nullptr) {
                continue;
            }
            group[i]->mWindow = DataWindow();
            if (!group[i]->AllEvictable()) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// What a chunk copy holds, released in the order a completed chunk releases it: "rJ2Flush", the
// DIS lock, the region map, the destination stripes, the source stripes, the table lock (then the
// transaction), the slot lock; then the patch requests its failed copies made meanwhile run.
//
// The region map ("RMldMapLock") and then the DIS lock ("eGlobalDIS") are taken shared for the
// chunk's transaction before "rJ2Flush", so the transfers under the journal hold take them again
// without waiting. A transaction holds either lock exclusively until its commit (the DIS lock after
// a metadata copy's move), and a commit takes "lJ2Soft" and may spill ("rJ2Flush"): both come
// before the journal's locks. A chunk that waited for one of them inside "rJ2Flush" kept out a
// forced flush that held "lJ2Soft", which a commit holding that lock exclusively waited for.
class LayoutManager::ChunkCopy {
  public:
    ChunkCopy(unsigned long srcZone, unsigned long destZone, unsigned long pos, DataWindow& window,
              IOTracker& tracker, CopySlot& slot)
        : mSrc(srcZone), mDest(destZone), mPos(pos), mWindow(window), mTracker(tracker), mSlot(slot) {}

    ZoneManager* zm = ZoneManager::GetInstance();
    ChunkViews source;
    ChunkViews dest;
    bool tableHeld = false;
    bool sourceHeld = false;
    bool destHeld = false;
    bool flushHeld = false;
    bool mapHeld = false;
    bool disHeld = false;
    bool slotHeld = false;

    // The holds are kept in the flags above, for releaseLocks to give back whichever were taken.
    void HoldSlotAndJournal() NO_THREAD_SAFETY_ANALYSIS {
        mSlot.lock.LockExclusive();
        slotHeld = true;
        RegionManager::GetInstance()->MapLock().LockShared(mTracker);
        mapHeld = true;
        disLock().LockShared(mTracker);
        disHeld = true;
        J2Manager::GetInstance()->flushLockRef().LockShared();
        flushHeld = true;
        mSlot.journalHolder = taskIdSelf();
    }

    // Releases what is still held; a failed unlock stops the release after an error trace.
    StatusCode Release() {
        StatusCode const status = releaseLocks();
        LayoutManager::GetInstance()->runDeferredPatches(mSlot);
        return status;
    }

  private:
    // Gives back the holds the flags record, which the analysis cannot see.
    StatusCode releaseLocks() NO_THREAD_SAFETY_ANALYSIS {
        if (flushHeld) {
            mSlot.journalHolder = 0;
            J2Manager::GetInstance()->flushLockRef().LockRelease();
            flushHeld = false;
        }
        if (disHeld) {
            disLock().LockRelease(mTracker);
            disHeld = false;
        }
        if (mapHeld) {
            RegionManager::GetInstance()->MapLock().LockRelease(mTracker);
            mapHeld = false;
        }
        StatusCode status = StatusCode::Success;
        if (destHeld) {
            destHeld = false;
            status = zm->stripeLocks().UnlockStripes(mDest, mPos, mWindow, dest.pieces, mTracker);
            if (status != StatusCode::Success) {
                LM_ERROR_TRACE("CopySection dst pre-lock release failed\n");
            }
        }
        if (sourceHeld) {
            sourceHeld = false;
            StatusCode const unlocked =
                zm->stripeLocks().UnlockStripes(mSrc, mPos, mWindow, source.pieces, mTracker);
            if (unlocked != StatusCode::Success && status == StatusCode::Success) {
                LM_ERROR_TRACE("CopySection src pre-lock release failed\n");
                status = unlocked;
            }
        }
        if (tableHeld) {
            tableHeld = false;
            zm->TableLock().LockRelease(mTracker);
            StatusCode const committed = mTracker.commitIfDirty();
            if (committed != StatusCode::Success && status == StatusCode::Success) {
                LM_ERROR_TRACE("CopySection commit failed\n");
                status = committed;
            }
        }
        if (slotHeld) {
            mSlot.lock.LockRelease();
            slotHeld = false;
        }
        return status;
    }

    static ExtendingLockObject& disLock() { return DiskPackManager::GetInstance()->disLock(); }

    unsigned long mSrc;
    unsigned long mDest;
    unsigned long mPos;
    DataWindow& mWindow;
    IOTracker& mTracker;
    CopySlot& mSlot;
};

bool LayoutManager::deferPatch(unsigned long zone, unsigned long zoneOffset, unsigned int dataCopy) {
    int const self = taskIdSelf();
    for (CopySlot& slot : mCopySlots) {
        if (slot.journalHolder != self) {
            continue;
        }
        DeferredPatch const patch{uint32_t(zone), uint32_t(zoneOffset), dataCopy};
        for (unsigned i = 0; i < slot.deferredCount; ++i) {
            DeferredPatch const& kept = slot.deferred[i];
            if (kept.zone == patch.zone && kept.zoneOffset == patch.zoneOffset && kept.dataCopy == dataCopy) {
                return true;
            }
        }
        if (slot.deferredCount == kDeferredPatches) {
            // The region of a dropped request is marked when its copy fails again.
            LM_ERROR_TRACE("CopySection dropping patch request for Zone=%lu offset=%lu copy=%u\n", zone,
                           zoneOffset, dataCopy);
            return true;
        }
        slot.deferred[slot.deferredCount++] = patch;
        return true;
    }
    return false;
}

void LayoutManager::runDeferredPatches(CopySlot& slot) {
    if (slot.deferredCount == 0) {
        return;
    }
    // Under the table lock shared, as inside the chunk: the zone manager's own error handling
    // marks regions holding the table lock exclusively, so the marking's lock must come after it.
    ExtendingLockObject::SharedLockInstance hold(&ZoneManager::GetInstance()->TableLock());
    for (unsigned i = 0; i < slot.deferredCount; ++i) {
        DeferredPatch const& patch = slot.deferred[i];
        IOTracker tracker(IOTracker::ReadWrite);
        InitiateBackgroundPatch(patch.zone, patch.zoneOffset, patch.dataCopy, tracker);
        (void)tracker.commitIfDirty();  // the mark commits its own; a failed commit is traced there
    }
    slot.deferredCount = 0;
}

// Reads the chunk sector by sector, each sector that stays unreadable zero-filled.
void LayoutManager::readSectorsZeroFilling(unsigned long srcZone, unsigned long pos, DataWindow& window,
                                           IOTracker& tracker, ChunkCopy& copy) {
    LM_ERROR_TRACE("CopySection trying again one sector at a time\n");
    for (unsigned long at = 0; at < window.GetLength(); at += 512) {
        DataWindow sector(window, at, 512);
        if (copy.zm->ReadDataNoLock(srcZone, pos + at, sector, tracker, nullptr) != StatusCode::Success) {
            LM_ERROR_TRACE("CopySection read failed for Zone=%lu offset=%lu len=%lu, replacing with zeros\n",
                           srcZone, pos + at, 512ul);
            sector.ZeroInit();
        }
    }
}

StatusCode LayoutManager::copyChunk(unsigned long srcZone, unsigned long destZone, unsigned long pos,
                                    DataWindow& window, CopySlot& slot, bool zeroFillUnreadable,
                                    bool& retry) {
    retry = false;
    unsigned long const n = window.GetLength();
    ZoneManager* const zm = ZoneManager::GetInstance();
    IOTracker tracker(IOTracker::ReadWrite);
    ChunkCopy copy(srcZone, destZone, pos, window, tracker, slot);
    zm->TableLock().LockShared(tracker);
    copy.tableHeld = true;
    Entry entry;
    unsigned long zone = srcZone;
    StatusCode status = zm->LookupZoneHeld(zone, entry);
    if (status != StatusCode::Success) {
        (void)copy.Release();  // the failed step is the answer; a failed release is traced there
        return status;
    }
    if (!entry.Matches(mRelayoutEntry)) {
        LM_ERROR_TRACE(
            "LM:CopySection - srcZoneTableEntry has changed, Zone may have been deallocated/reallocated\n");
        (void)copy.Release();  // the failed step is the answer; a failed release is traced there
        return StatusCode::InvalidZoneNumber;
    }
    status = zm->stripeLocks().LockStripes(srcZone, pos, window, copy.source.pieces, tracker);
    if (status != StatusCode::Success) {
        LM_ERROR_TRACE("CopySection src pre-lock failed\n");
        (void)copy.Release();  // the failed step is the answer; a failed release is traced there
        return status;
    }
    copy.sourceHeld = true;
    status = zm->stripeLocks().LockStripes(destZone, pos, window, copy.dest.pieces, tracker);
    if (status != StatusCode::Success) {
        LM_ERROR_TRACE("CopySection dst pre-lock failed\n");
        (void)copy.Release();  // the failed step is the answer; a failed release is traced there
        return status;
    }
    copy.destHeld = true;
    if (!sourceEvictable(copy.source, entry.GetStripeWidth())) {
        (void)copy.Release();  // the failed step is the answer; a failed release is traced there
        retry = true;
        return StatusCode::CACHE_LockInUse;
    }
    copy.HoldSlotAndJournal();
    slot.start = uint32_t(pos);
    slot.end = uint32_t(pos + n);
    status = zm->ReadDataNoLock(srcZone, pos, window, tracker, copy.source.pieces);
    if (status != StatusCode::Success) {
        LM_ERROR_TRACE("CopySection read failed for Zone=%lu offset=%lu len=%lu\n", srcZone, pos, n);
        if (!zeroFillUnreadable) {
            (void)copy.Release();  // the failed read is the answer; a failed release is traced there
            return status;
        }
        readSectorsZeroFilling(srcZone, pos, window, tracker, copy);
    }
    status = zm->WriteDataNoLock(destZone, pos, window, tracker, copy.dest.pieces);
    if (status != StatusCode::Success) {
        lmTraceVRBLFlow << "CopySection data write failed" << std::endl;
        (void)copy.Release();  // the failed step is the answer; a failed release is traced there
        return status;
    }
    return copy.Release();
}

StatusCode LayoutManager::CopySection(unsigned long srcZone, unsigned long destZone, unsigned long zoneOffset,
                                      unsigned long length, unsigned long section, bool zeroFillUnreadable) {
    DiagnosticContextOf<LMCopySectionContext> context(srcZone, destZone, zoneOffset);
    CopySlot& slot = mCopySlots[mSectionStatus[section].copySlot];
    ZoneManager* const zm = ZoneManager::GetInstance();
    Entry entry;
    {
        ExtendingLockObject::SharedLockInstance hold(&zm->TableLock());
        unsigned long zone = srcZone;
        StatusCode const found = zm->LookupZoneHeld(zone, entry);
        if (found != StatusCode::Success) {
            return found;
        }
    }
    unsigned long const chunk = ChunkBytes(entry.GetStripeDataWidth());
    DataStore store(slot.buffer, chunk);
    JobControlBlock* const job = slot.job;
    unsigned attempts = 0;
    bool sync = false;
    for (unsigned long pos = zoneOffset; pos < zoneOffset + length;) {
        if (mRestartRequested) {
            LM_ERROR_TRACE("CopySection aborting since restart requested\n");
            return StatusCode::InternalError;
        }
        J2Manager::GetInstance()->flushIfOverHalfFull();
        if (job != nullptr) {
            job->pause();
        }
        if (sync) {
            J2Manager::GetInstance()->sync();
        }
        unsigned long const n = std::min(chunk, zoneOffset + length - pos);
        DataWindow window(store, 0, n);
        bool retry = false;
        StatusCode const status = copyChunk(srcZone, destZone, pos, window, slot, zeroFillUnreadable, retry);
        if (retry) {
            // A cached range under the source cannot be evicted yet: sync the journal and try the
            // chunk again, listening for restart requests, a bounded number of times.
            if (job != nullptr) {
                job->resume();
            }
            sync = true;
            if (++attempts >= kEvictionAttempts) {
                LM_ERROR_TRACE("CopySection giving up: source ranges of Zone=%lu offset=%lu stay in use\n",
                               srcZone, pos);
                return StatusCode::CACHE_LockInUse;
            }
            continue;
        }
        if (status != StatusCode::Success) {
            if (job != nullptr && Sched::GetInstance()->whoOnProc() != job) {
                job->resume();
            }
            return status;
        }
        if (job != nullptr) {
            job->resume();
        }
        attempts = 0;
        sync = false;
        pos += chunk;
    }
    return StatusCode::Success;
}
