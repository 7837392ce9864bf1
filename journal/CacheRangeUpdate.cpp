// The range cache's changes outside the lookup path: entering fresh data and dropping cached data
// (with the range surgery of both), writing a view back, ending a view, the journal's marks on a
// view, and deleting whole sets and the whole cache.
#include <iterator>
#include <ostream>

#include "journal/CacheRangeTracker.h"
#include "journal/J2Manager.h"
#include "journal/MemoryPoolLRU.h"
#include "platform/LockOrder.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "util/Assert.h"
#include "util/DataStore.h"
#include "util/LockObjectBase.h"
#include "util/Trace.h"

using CacheRangeObject = CacheRangeTracker::CacheRangeObject;

namespace {

CacheRangeObject* nextOf(CacheRangeObject& cro) {
    return static_cast<CacheRangeObject*>(cro.pNext);
}

// Transaction ids are serial numbers: iot is not older than the range's data when its id is not
// behind the range's creating id by half the id space or more.
bool notOlder(IOTracker& iot, CacheRangeObject const& cro) {
    return iot.getID() - cro.mCreatingTransID < 0x80000000u;
}

// Ends one hold taken for iot on the range. A range with a change in iot's open journal set keeps
// its extension (the commit ends it); otherwise the extension goes with the transaction's last take.
void releaseHold(CacheRangeObject& cro, IOTracker& iot) {
    if (cro.mDirtyCount == 0) {
        cro.mLock.UnextendLock(iot);
    }
    cro.mLock.LockReleaseExtending();
}

// Whether the view's hold on a range without data is the transaction's only one, so that the range
// may go with it.
bool lastHold(CacheRangeObject const& cro) {
    return LockObjectBase::bypass || cro.mLock.GetExplicitCount() == 1;
}

// A range held by any task; after a fatal assertion no lock counts.
bool inUse(CacheRangeObject const& cro) {
    return !LockObjectBase::bypass && cro.mLock.isLocked();
}

}  // namespace

// ---- Entering and dropping data ----

CacheRangeObject* CacheRangeTracker::firstMet(uint32_t set, uint64_t lba, uint64_t end, bool inclusive) {
    dList<CacheRangeObject>& list = *FindSet(set);
    if (list.pHead == nullptr) {
        return nullptr;
    }
    auto compare = [&](CacheRangeObject const& cro) {
        return inclusive ? CheckRangesOverlap(lba, end, cro.mRangeBase, cro.GetRangeEnd())
                         : CheckRangesOverlap2(lba, end, cro.mRangeBase, cro.GetRangeEnd());
    };
    CacheRangeObject* cro = findAndSplay(mSplayRoots[set], lba, end);
    int where = compare(*cro);
    if (where < 0 && nextOf(*cro) != nullptr) {
        cro = nextOf(*cro);
        where = compare(*cro);
    }
    return where == 0 ? cro : nullptr;
}

StatusCode CacheRangeTracker::AddRange(uint32_t set, uint64_t lba, uint32_t count, DataStore& store,
                                       IOTracker& iot) {
    return changeRange(set, lba, count, &store, iot);
}

StatusCode CacheRangeTracker::InvalidateRange(uint32_t set, uint64_t lba, uint32_t count, IOTracker& iot) {
    return changeRange(set, lba, count, nullptr, iot);
}

// AddRange with a store, InvalidateRange without.
StatusCode CacheRangeTracker::changeRange(uint32_t set, uint64_t lba, uint32_t count, DataStore* store,
                                          IOTracker& iot) {
    if (StatusCode const valid = CheckRange(set, lba, count); valid != StatusCode::Success) {
        return valid;
    }
    bool const add = store != nullptr;
    unsigned spills = 0;
    for (;;) {
        if (add) {
            mayRenumber(iot);
        }
        mLock.LockExclusive();
        if (add) {
            iot.renewID();
        }
        // Entering data, a range touching the new one's start counts as met: it is taken too.
        CacheRangeObject* const met = firstMet(set, lba, lba + count, add);
        StatusCode status = StatusCode::Success;
        dList<CacheRangeObject>::iterator it;
        if (met != nullptr) {
            it = met->mSelf;
            DataStore none;
            status = ModifyRange(set, mSplayRoots[set], lba, count, it, add ? *store : none, add, iot);
        } else if (add) {
            MakeCRO(set, lba, count, store, iot.getID());
            store->DecRef();
        }
        if (status != StatusCode::CACHE_LockInUse) {
            mLock.LockRelease();
            return status;
        }
        waitForChange(it, spills);
    }
}

// A new id would orphan what the transaction holds under its old one.
void CacheRangeTracker::mayRenumber(IOTracker& iot) {
    if (!iot.getLockObjects()->empty()) {
        reportBinaryAssertion("CacheManager", __LINE__, "AddRange", "iot.getLockObjects()->size()",
                              iot.getLockObjects()->size(), "asserted to be ", "==", "0", 0);
    }
    if (J2Manager::GetInstance()->hasOpenSet(iot.getID())) {
        reportUnaryAssertion("CacheManager", __LINE__, "AddRange", "!j2->hasOpenSet(iot.getID())");
    }
}

void CacheRangeTracker::waitForChange(dList<CacheRangeObject>::iterator& it, unsigned& spills) {
    if (!it->IsPinned()) {
        SyncOnCROAvailable(it);
        return;
    }
    // Its committed data is only in the journal: once a spill has put it on the disk, the journal
    // unpins it and the range may go.
    mLock.LockRelease();
    J2Manager::GetInstance()->forceFlush(false);
    if (spills++ != 0) {
        taskDelay(1);  // the spill may run on another task: give it a tick
    }
}

bool CacheRangeTracker::takeForChange(CacheRangeObject& cro, IOTracker& iot, bool changes) {
    uint32_t const holder = cro.mLock.GetTransID();
    if (holder != 0 && holder != iot.getID()) {
        return false;
    }
    {
        lockorder::Unordered free;  // under the tracker lock: no other transaction's hold to wait for
        cro.mLock.LockExclusiveExtending(iot);
    }
    if (!changes) {
        return true;
    }
    if (uint32_t const dirty = cro.mDirtyCount; dirty != 0) {
        // Its change is in iot's own open set, which still names it.
        reportBinaryAssertion("CacheManager", __LINE__, "ModifyRange", "cro->mDirtyCount", dirty,
                              "asserted to be ", "==", "0", 0);
    }
    if (cro.IsPinned()) {
        releaseHold(cro, iot);
        return false;
    }
    return true;
}

void CacheRangeTracker::splitAround(uint32_t set, CacheRangeObject& cro, uint64_t lba, uint32_t count,
                                    IOTracker& iot) {
    uint64_t const end = lba + count;
    uint64_t const oldEnd = cro.GetRangeEnd();
    char name[kSemNameSize];
    buildSemName(name, set, lba, count, iot.getID());
    auto* const tail = new CacheRangeObject(cro, name);
    cro.mRangeLen = static_cast<uint32_t>(lba - cro.mRangeBase);
    tail->mRangeBase = end;
    tail->mRangeLen = static_cast<uint32_t>(oldEnd - end);
    tail->InsertIntoSet();
    if (tail->mStore != nullptr) {
        MemoryPool::LRU::Of(*mMemPool).AddToLRU(*tail);
    }
}

void CacheRangeTracker::deleteTaken(CacheRangeObject& cro, IOTracker& iot) {
    if (uint32_t const holds = cro.mLock.GetExplicitCount(); !LockObjectBase::bypass && holds != 1) {
        // Another open view of iot still lists it, and iot's lock list names its lock.
        reportBinaryAssertion("CacheManager", __LINE__, "ModifyRange", "cro->mLock.GetExplicitCount()", holds,
                              "asserted to be ", "==", "1", 1);
    }
    cro.mLock.UnextendLock(iot);
    cro.RemoveFromSet();
    delete &cro;
}

StatusCode CacheRangeTracker::ModifyRange(uint32_t set, CacheRangeObject*& root, uint64_t lba, uint32_t count,
                                          dList<CacheRangeObject>::iterator& it, DataStore& store, bool add,
                                          IOTracker& iot) {
    (void)root;  // the ranges reach their set's root slot themselves
    uint64_t const end = lba + count;
    CacheRangeObject* cro = &*it;
    auto busy = [&it](CacheRangeObject& at) {
        it = at.mSelf;
        return StatusCode::CACHE_LockInUse;
    };

    // A range starting before keeps its part before the range, and its part after it as a copy.
    if (cro->mRangeBase < lba) {
        CacheRangeObject& first = *cro;
        cro = nextOf(first);
        if (notOlder(iot, first)) {
            bool const split = first.GetRangeEnd() > end;
            bool const cut = !split && first.GetRangeEnd() > lba;
            if (!takeForChange(first, iot, split || cut)) {
                return busy(first);
            }
            if (split) {
                splitAround(set, first, lba, count, iot);
            } else if (cut) {
                first.mRangeLen = static_cast<uint32_t>(lba - first.mRangeBase);
            }
            releaseHold(first, iot);
        }
    }
    // Ranges inside go; the last one reaching beyond keeps its part after the range.
    while (cro != nullptr && cro->mRangeBase < end) {
        CacheRangeObject& met = *cro;
        cro = nextOf(met);
        bool const inside = met.GetRangeEnd() <= end;
        if (notOlder(iot, met)) {
            if (!takeForChange(met, iot, true)) {
                return busy(met);
            }
            if (inside) {
                deleteTaken(met, iot);
                continue;
            }
            met.mRangeLen = static_cast<uint32_t>(met.GetRangeEnd() - end);
            met.mRangeBase = end;
            releaseHold(met, iot);
        }
        if (!inside) {
            break;
        }
    }
    if (add) {
        MakeCRO(set, lba, count, &store, iot.getID());
        store.DecRef();
    }
    return StatusCode::Success;
}

// ---- Write-back and the end of a view ----

StatusCode CacheRangeTracker::WriteRange(CacheTrackerObject& cto, IOTracker& iot) {
    StatusCode const status = WriteBackRange(cto.mSet, cto.mRangeBase, cto.mLen, cto, iot);
    if (status != StatusCode::Success) {
        ClearCTO(cto);
    } else {
        markWritten(cto);
    }
    return status;
}

void CacheRangeTracker::markWritten(CacheTrackerObject& cto) {
    for (CacheRangeObject* cro : cto.mCROs) {
        if (cro->mRangeBase >= cto.mRangeBase && cro->GetRangeEnd() <= cto.mRangeBase + cto.mLen) {
            cro->mDataNotValid = 0;  // the cache holds what was just written
        }
    }
}

void CacheRangeTracker::ClearCTO(CacheTrackerObject& cto) {
    cto.mWindow.clear();
    for (CacheRangeObject* cro : cto.mCROs) {
        if (!cro->IsEvictable()) {
            coutTrace << "ClearCTO: Skipping a non-evictable CRO" << std::endl;
            continue;
        }
        if (cro->mOnLRU != 0) {
            DropData(*cro);
        }
    }
}

void CacheRangeTracker::UnlockRange(CacheTrackerObject& cto) {
    cto.mWindow.clear();
    if (cto.ClearCleanCROs()) {
        delete &cto;
    }
}

// ---- Whole sets ----

void CacheRangeTracker::ClearSet(uint32_t set) {
    for (;;) {
        mLock.LockExclusive();
        dList<CacheRangeObject>& list = *FindSet(set);
        unsigned deleted = 0;
        CacheRangeObject* cro = static_cast<CacheRangeObject*>(list.pHead);
        for (; cro != nullptr && deleted < kClearSetPass; cro = static_cast<CacheRangeObject*>(list.pHead)) {
            if (inUse(*cro)) {
                break;
            }
            cro->RemoveFromSet();
            (void)cro->Discard();  // one the journal pins goes with its last unpin
            ++deleted;
        }
        if (cro == nullptr) {
            mLock.LockRelease();
            return;
        }
        if (inUse(*cro)) {
            dList<CacheRangeObject>::iterator busy = cro->mSelf;
            SyncOnCROAvailable(busy);
            continue;
        }
        mLock.LockRelease();
        taskDelay(1);
    }
}

void CacheRangeTracker::Flush(bool) {
    mLock.LockExclusive();
    deleteEveryRange();
    mSets.clear();
    mSplayRoots.clear();
    mLock.LockRelease();
}

// ---- CacheTrackerObject ----

void CacheTrackerObject::AddRange(CacheRangeObject& cro) {
    mCROs.push_back(&cro);
}

bool CacheTrackerObject::ClearCleanCROs() {
    for (auto entry = mCROs.begin(); entry != mCROs.end();) {
        CacheRangeObject& cro = **entry;
        if (mShared != 0) {
            cro.mLock.LockRelease();
        } else if (cro.mDirtyCount != 0) {
            // Its change waits in the transaction's set: the hold stays with the transaction.
            cro.mLock.LockReleaseExtending();
            if (mDirty != 0) {
                ++entry;
                continue;
            }
        } else if (cro.mStore == nullptr && lastHold(cro)) {
            // Never read: it goes with the view.
            CacheRangeTracker& cache = *cro.mTracker;
            bool const take = !cache.mLock.OwnsLock();
            if (take) {
                cache.mLock.LockExclusive();
            }
            cro.mLock.UnextendLock(*mIOTracker);
            cro.RemoveFromSet();
            delete &cro;
            if (take) {
                cache.mLock.LockRelease();
            }
        } else {
            releaseHold(cro, *mIOTracker);
        }
        entry = mCROs.erase(entry);
    }
    return mDirty == 0;
}

void CacheTrackerObject::DeleteCTO() {
    for (CacheRangeObject* cro : mCROs) {
        if (mShared != 0) {
            cro->mLock.LockRelease();
        } else {
            releaseHold(*cro, *mIOTracker);
        }
    }
    mCROs.clear();
    delete this;
}

bool CacheTrackerObject::AllEvictable() {
    for (CacheRangeObject* cro : mCROs) {
        if (!cro->IsEvictable()) {
            return false;
        }
    }
    return true;
}
