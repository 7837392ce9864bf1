// The range cache's locking and lookup: locking a range for a transaction (making ranges without
// data for its uncached gaps), waiting for ranges other transactions hold, and making a locked
// view's data present.
#include <algorithm>
#include <cstdint>

#include "journal/CacheRangeTracker.h"
#include "journal/GapChunk.h"
#include "journal/MemoryPoolLRU.h"
#include "platform/LockOrder.h"
#include "services/IOTracker.h"
#include "util/DataStore.h"
#include "util/Trace.h"
#include "util/Traces.h"

using CacheRangeObject = CacheRangeTracker::CacheRangeObject;

namespace {

CacheRangeObject* nextOf(CacheRangeObject& cro) {
    return static_cast<CacheRangeObject*>(cro.pNext);
}

// from + by, or the last element number when that passes it.
uint64_t reach(uint64_t from, uint64_t by) {
    return from + by < from ? UINT64_MAX : from + by;
}

// The chunk size that extended gaps keep to; 0 (no extension) while no CAT is loaded.
uint32_t chunkSize() {
    return GapChunkSectors();
}

// Takes the range for a view: exclusively for iot when no other transaction holds it (waiting
// only behind a short plain hold), or shared when nobody holds it exclusively or waits for it.
// Not checked: the hold it answers true with is the view's, past this step.
bool takeForView(CacheRangeObject& cro, IOTracker& iot, bool shared) NO_THREAD_SAFETY_ANALYSIS {
    // Under the tracker lock, so it orders nothing: it never waits for another transaction's hold,
    // while a transaction holding ranges takes the tracker lock again for its next range.
    lockorder::Unordered unordered;
    ExtendingLockObject& lock = cro.mLock;
    if (shared) {
        if (lock.HasWaiters() || lock.isExclusive()) {
            return false;
        }
        lock.LockShared();
        return true;
    }
    uint32_t const holder = lock.GetTransID();
    if (holder != 0 && holder != iot.getID()) {
        return false;
    }
    lock.LockExclusiveExtending(iot);
    return true;
}

}  // namespace

StatusCode CacheRangeTracker::LockRange(uint32_t set, uint64_t lba, uint32_t count, CacheTrackerObject*& cto,
                                        IOTracker& iot, uint32_t extend, char const* kind) {
    for (;;) {
        mLock.LockExclusive();
        dList<CacheRangeObject>::iterator busy;
        StatusCode const status = LockRangeHelper(set, lba, count, cto, iot, busy, false, extend, kind);
        if (status != StatusCode::CACHE_LockInUse) {
            mLock.LockRelease();
            return status;
        }
        SyncOnCROAvailable(busy);
    }
}

// An extension stays within the chunk of the request's last element, unless it reaches a later
// chunk, where it ends at that chunk's start; one that does not pass the request's end is none.
uint64_t CacheRangeTracker::extendedGapEnd(uint64_t reqEnd, uint64_t end, uint32_t chunk) {
    if (end <= reqEnd) {
        return reqEnd;
    }
    if ((reqEnd - 1) / chunk != (end - 1) / chunk) {
        return end - end % chunk;
    }
    return end;
}

CacheRangeObject* CacheRangeTracker::makeGap(uint32_t set, uint64_t start, uint64_t end, IOTracker& iot,
                                             char const* kind) {
    uint32_t const count = static_cast<uint32_t>(std::min<uint64_t>(end - start, UINT32_MAX));
    return MakeCRO(set, start, count, nullptr, iot.getID(), kind);
}

StatusCode CacheRangeTracker::LockRangeHelper(uint32_t set, uint64_t lba, uint32_t count,
                                              CacheTrackerObject*& cto, IOTracker& iot,
                                              dList<CacheRangeObject>::iterator& busy, bool shared,
                                              uint32_t extend, char const* kind) {
    cto = nullptr;
    if (StatusCode const valid = CheckRange(set, lba, count); valid != StatusCode::Success) {
        return valid;
    }
    uint64_t const reqEnd = lba + count;
    uint32_t const chunk = extend != 0 ? chunkSize() : 0;
    cto = new CacheTrackerObject(set, lba, count, iot);
    cto->mShared = shared ? 1 : 0;
    dList<CacheRangeObject>& list = *FindSet(set);

    // The first range the request meets, or a gap at its start.
    CacheRangeObject* current = nullptr;
    bool gapMade = false;
    CacheRangeObject* scan = list.pHead != nullptr ? findAndSplay(mSplayRoots[set], lba, reqEnd) : nullptr;
    for (; scan != nullptr; scan = nextOf(*scan)) {
        int const where = CheckRangesOverlap(lba, reqEnd, scan->mRangeBase, scan->GetRangeEnd() - 1);
        if (where == 0) {
            current = scan;
            break;
        }
        if (where > 0) {
            // The request lies wholly before this range.
            uint64_t gapEnd = reqEnd;
            if (chunk != 0) {
                uint64_t const extended = reach(lba, extend);
                gapEnd = extendedGapEnd(reqEnd, std::min(extended, scan->mRangeBase), chunk);
            }
            current = makeGap(set, lba, gapEnd, iot, kind);
            gapMade = true;
            break;
        }
    }
    if (current == nullptr || (!gapMade && current->mRangeBase > lba)) {
        current = makeGap(set, lba, current == nullptr ? reqEnd : current->mRangeBase, iot, kind);
        gapMade = true;
    }

    // Take every range up to the request's end, filling the gaps between them.
    uint64_t position = lba;
    uint32_t wanted = count;
    bool windowWhole = !gapMade;
    auto abandonWindow = [&] {
        if (windowWhole) {
            windowWhole = false;
            cto->mWindow.clear();
        }
    };
    while (current != nullptr && current->mRangeBase < reqEnd) {
        if (!takeForView(*current, iot, shared)) {
            cto->DeleteCTO();
            cto = nullptr;
            busy = current->mSelf;
            return StatusCode::CACHE_LockInUse;
        }
        cto->AddRange(*current);
        if (windowWhole && current->mStore != nullptr && current->mDataNotValid == 0) {
            auto const n =
                static_cast<uint32_t>(std::min<uint64_t>(wanted, current->GetRangeEnd() - position));
            cto->mWindow.add(*current->mStore, (position - current->mStoredBase) * GetElementSize(),
                             n * GetElementSize());
            position += n;
            wanted -= n;
        } else {
            abandonWindow();
        }
        if (current->mOnLRU != 0) {
            MemoryPool::LRU::Of(*mMemPool).MarkMostRecentlyUsed(*current);
        }

        CacheRangeObject* const next = nextOf(*current);
        uint64_t const nextStart = next == nullptr || next->mRangeBase >= reqEnd ? reqEnd : next->mRangeBase;
        if (current->GetRangeEnd() >= nextStart) {
            current = next;
            continue;
        }
        uint64_t gapEnd = nextStart;
        if (chunk != 0 && nextStart == reqEnd) {
            uint64_t const extended = reach(reqEnd, extend);
            uint64_t const end =
                next == nullptr || extended < next->mRangeBase ? extended - 1 : next->mRangeBase;
            gapEnd = extendedGapEnd(reqEnd, end, chunk);
        }
        current = makeGap(set, current->GetRangeEnd(), gapEnd, iot, kind);
        abandonWindow();
    }
    return StatusCode::Success;
}

void CacheRangeTracker::SyncOnCROAvailable(dList<CacheRangeObject>::iterator& busy) {
    // Queued before the tracker lock goes: the range may be deleted as soon as it is released.
    ExtendingLockObject& lock = busy->mLock;
    if (lock.LockExclusiveReleasing(mLock) == StatusCode::Success) {
        lock.LockRelease();
    }
}

StatusCode CacheRangeTracker::LookupRange(CacheTrackerObject& cto, IOTracker& iot) {
    return LookupRangeInternal(cto, false, false, iot);
}

StatusCode CacheRangeTracker::LookupRangeQueued(CacheTrackerObject& cto, IOTracker& iot) {
    return LookupRangeInternal(cto, false, true, iot);
}

StatusCode CacheRangeTracker::LookupRangeNoRead(CacheTrackerObject& cto, IOTracker& iot) {
    return LookupRangeInternal(cto, true, false, iot);
}

StatusCode CacheRangeTracker::LookupRangeInternal(CacheTrackerObject& cto, bool noRead, bool queued,
                                                  IOTracker& iot) {
    StatusCode result = StatusCode::Success;
    if (cto.mWindow.GetLength() != 0) {
        return result;  // the locking found every piece present
    }
    uint64_t position = cto.mRangeBase;
    uint32_t wanted = cto.mLen;
    for (CacheRangeObject* cro : cto.mCROs) {
        if (wanted == 0) {
            break;
        }
        if (cro->mDataNotValid != 0) {
            DropData(*cro);  // what a failed read left is read again
        }
        if (cro->mStore == nullptr) {
            if (noRead) {
                GiveFreshBlocks(*cro);
            } else if (StatusCode const read = ReadRangeNotPresent(cto.mSet, *cro, iot, queued);
                       read != StatusCode::Success && result == StatusCode::Success) {
                result = read;
            }
        }
        auto const n = static_cast<uint32_t>(std::min<uint64_t>(wanted, cro->GetRangeEnd() - position));
        if (cro->mStore != nullptr) {
            cto.mWindow.add(*cro->mStore, (position - cro->mStoredBase) * GetElementSize(),
                            n * GetElementSize());
        }
        position += n;
        wanted -= n;
    }
    return result;
}

StatusCode CacheRangeTracker::LockAndLookupRange(uint32_t set, uint64_t lba, uint32_t count,
                                                 CacheTrackerObject*& cto, IOTracker& iot, uint32_t extend) {
    return lockAndLookup(set, lba, count, cto, iot, extend, false);
}

StatusCode CacheRangeTracker::LockAndLookupRangeNoRead(uint32_t set, uint64_t lba, uint32_t count,
                                                       CacheTrackerObject*& cto, IOTracker& iot,
                                                       uint32_t extend) {
    return lockAndLookup(set, lba, count, cto, iot, extend, true);
}

StatusCode CacheRangeTracker::LockAndLookupRangeBefore(uint32_t set, uint64_t lba, uint32_t count,
                                                       CacheTrackerObject*& cto, IOTracker& iot) {
    ExtendingLockObject* const before = LockBeforeRanges();
    if (before == nullptr) {
        return LockAndLookupRange(set, lba, count, cto, iot, 0);
    }
    cto = nullptr;
    if (StatusCode const valid = IsSetAndRangeValid(set, lba, count); valid != StatusCode::Success) {
        return valid;
    }
    StatusCode status;
    for (;;) {
        before->LockShared(iot);
        mLock.LockExclusive();
        dList<CacheRangeObject>::iterator busy;
        status = LockRangeHelper(set, lba, count, cto, iot, busy, false, 0);
        if (status != StatusCode::CACHE_LockInUse) {
            mLock.LockRelease();
            break;
        }
        before->LockRelease(iot);
        SyncOnCROAvailable(busy);
    }
    if (status == StatusCode::Success) {
        status = LookupRange(*cto, iot);
        if (status != StatusCode::Success) {
            tracef(cacheTraceErrorFlow,
                   "%s:%u LockAndLookupRangeBefore: LookupRange failed (%s) - unlocking\n", "CacheManager",
                   static_cast<unsigned>(__LINE__), status.Dump().c_str());
            UnlockRange(*cto);
            cto = nullptr;
        }
    }
    before->LockRelease(iot);
    return status;
}

StatusCode CacheRangeTracker::lockAndLookup(uint32_t set, uint64_t lba, uint32_t count,
                                            CacheTrackerObject*& cto, IOTracker& iot, uint32_t extend,
                                            bool noRead) {
    cto = nullptr;
    if (StatusCode const valid = IsSetAndRangeValid(set, lba, count); valid != StatusCode::Success) {
        return valid;
    }
    StatusCode status = LockRange(set, lba, count, cto, iot, extend);
    if (status != StatusCode::Success) {
        tracef(cacheTraceErrorFlow,
               noRead ? "%s:%u LockAndLookupRangeNoRead: LockRange failed to lock (%s)\n"
                      : "%s:%u LockAndLookupRange: LookupRange failed to lock (%s)\n",
               "CacheManager", static_cast<unsigned>(__LINE__), status.Dump().c_str());
        return status;
    }
    status = noRead ? LookupRangeNoRead(*cto, iot) : LookupRange(*cto, iot);
    if (status != StatusCode::Success) {
        tracef(cacheTraceErrorFlow,
               noRead ? "%s:%u LockAndLookupRangeNoRead: LookupRangeNoRead failed (%s) - unlocking\n"
                      : "%s:%u LockAndLookupRange: LookupRange failed (%s) - unlocking\n",
               "CacheManager", static_cast<unsigned>(__LINE__), status.Dump().c_str());
        UnlockRange(*cto);
        cto = nullptr;
    }
    return status;
}
