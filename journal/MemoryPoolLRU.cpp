#include "journal/MemoryPoolLRU.h"

#include <cstdint>

#include "platform/LockOrder.h"
#include "util/Assert.h"
#include "util/DataStore.h"
#include "util/LockObjectBase.h"

using CacheRangeObject = CacheRangeTracker::CacheRangeObject;
using LruNode = CacheRangeObject::DL_CRO_NODE;

MemoryPool::LRU::LRU(char const* lockName) : mLock(lockName, 0) {}

MemoryPool::LRU::~LRU() = default;

MemoryPool::LRU& MemoryPool::LRU::Of(MemoryPool& pool) {
    if (pool.mEvictor == nullptr) {
        reportPtrAssertion("MemoryPool", __LINE__, "Of", "pool.mEvictor", pool.mEvictor.get(),
                           "asserted to be ", "!=", "0", nullptr);
    }
    return static_cast<LRU&>(*pool.mEvictor);
}

void MemoryPool::LRU::AddToLRU(CacheRangeObject& cro) {
    ReentrantLockObject::LockInstance hold(&mLock);
    if (cro.mOnLRU != 0) {
        reportBinaryAssertion("MemoryPool", 469, "AddToLRU", "cro.mOnLRU", cro.mOnLRU, "asserted to be ",
                              "==", "false", 0);
    }
    mList.add(cro.mLRUNode);
    cro.mOnLRU = 1;
    cro.mStore->AddLRUCount(+1);
}

void MemoryPool::LRU::RemoveFromLRU(CacheRangeObject& cro) {
    ReentrantLockObject::LockInstance hold(&mLock);
    if (cro.mOnLRU == 0) {
        reportUnaryAssertion("MemoryPool", 496, "RemoveFromLRU", "cro.mOnLRU");
    }
    cro.mStore->AddLRUCount(-1);
    cro.mOnLRU = 0;
    mList.erase({&cro.mLRUNode, &mList});
}

void MemoryPool::LRU::MarkMostRecentlyUsed(CacheRangeObject& cro) {
    ReentrantLockObject::LockInstance hold(&mLock);
    if (cro.mOnLRU == 0) {
        reportUnaryAssertion("MemoryPool", 525, "MarkMostRecentlyUsed", "cro.mOnLRU");
    }
    mList.erase({&cro.mLRUNode, &mList});
    mList.add(cro.mLRUNode);
}

StatusCode MemoryPool::LRU::FreeLeastRecentlyUsed(unsigned long n, bool force) {
    mLock.Lock();
    if (mList.pHead == nullptr) {
        mLock.LockRelease();
        return StatusCode::MP_NoFreeEntriesOnLRU;
    }
    // A pool serves one cache, so the first range names the cache of them all.
    CacheRangeTracker& cache = *static_cast<LruNode*>(mList.pHead)->mCRO->mTracker;
    mLock.LockRelease();

    cache.mLock.LockExclusive();
    unsigned long released = 0;
    for (;;) {
        mLock.Lock();
        LruNode* const start = TakeFirst();
        if (start == nullptr) {
            mLock.LockRelease();
            return GiveUp(cache);
        }
        LruNode* candidate = start;
        while (!CanGo(*candidate->mCRO, force)) {
            mList.add(*candidate);
            candidate = TakeFirst();
            if (candidate == start) {
                // Every range has been looked at.
                mList.add(*candidate);
                mLock.LockRelease();
                return GiveUp(cache);
            }
        }
        CacheRangeObject& cro = *candidate->mCRO;
        cro.mOnLRU = 0;
        released += cro.mStore->GetLength() / cache.GetElementSize();
        cro.mStore->AddLRUCount(-1);
        mLock.LockRelease();
        Evict(cro);
        if (released >= n) {
            cache.mLock.LockRelease();
            return StatusCode::Success;
        }
    }
}

// Unlinks the least recently used node; null when the list is empty. Requires the LRU lock.
LruNode* MemoryPool::LRU::TakeFirst() {
    auto* const first = static_cast<LruNode*>(mList.pHead);
    if (first != nullptr) {
        mList.erase({first, &mList});
    }
    return first;
}

// Idle data (every store reference held by LRU entries), clean unless forced, locking in force and
// the range not locked.
bool MemoryPool::LRU::CanGo(CacheRangeObject& cro, bool force) {
    return cro.IsEvictable() && (cro.mDirtyCount == 0 || force) && !LockObjectBase::bypass &&
           !cro.mLock.isLocked();
}

StatusCode MemoryPool::LRU::GiveUp(CacheRangeTracker& cache) {
    cache.mLock.LockRelease();
    return StatusCode::MP_NoFreeEntriesOnLRU;
}

// Deletes an evicted range, which is off the list already. Its lock is taken and never released:
// it goes with the range. When the range held its store's last reference, the store's blocks go
// back to the pool.
void MemoryPool::LRU::Evict(CacheRangeObject& cro) {
    lockorder::Unordered gone;        // the evictor holds the tracker lock; nobody else reaches the range
    (void)cro.mLock.LockExclusive();  // the range is off the list: its lock goes only with it
    cro.RemoveFromSet();
    delete &cro;
}
