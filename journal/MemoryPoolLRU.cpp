#include "journal/MemoryPoolLRU.h"

#include <cstdint>
#include <string>

#include "platform/Tasks.h"
#include "util/Assert.h"
#include "util/LockObjectBase.h"

using CacheRangeObject = CacheRangeTracker::CacheRangeObject;
using LruNode = CacheRangeObject::DL_CRO_NODE;

namespace {

CacheRangeObject& rangeOf(LruNode& node) {
    return *node.mCRO;
}

void addToLRUCount(DataStore& store, int32_t delta) {
    taskRtpLock();
    store.mLRUCount += delta;
    taskRtpUnlock();
}

}  // namespace

MemoryPool::LRU::LRU(MemoryPool& pool, char const* poolName)
    : mLock((std::string(poolName != nullptr ? poolName : "") + "LRU").c_str(), 0), mPool(pool) {
    mPool.mEviction = this;
}

MemoryPool::LRU::~LRU() {
    if (mPool.mEviction == this) {
        mPool.mEviction = nullptr;
    }
}

MemoryPool::LRU& MemoryPool::LRU::Of(MemoryPool& pool) {
    if (pool.mEviction == nullptr) {
        reportPtrAssertion(__FILE__, __LINE__, "Of", "pool.mEviction", pool.mEviction, "asserted to be ", "!=",
                           "0", nullptr);
    }
    return static_cast<LRU&>(*pool.mEviction);
}

void MemoryPool::LRU::AddToLRU(CacheRangeObject& cro) {
    ReentrantLockObject::LockInstance hold(&mLock);
    if (cro.mLRUNode.active != false) {
        reportBinaryAssertion("MemoryPool", 469, "AddToLRU", "cro.mLRUNode.active", cro.mLRUNode.active,
                              "asserted to be ", "==", "false", false);
    }
    mList.add(cro.mLRUNode);
    cro.mLRUNode.active = true;
    addToLRUCount(*cro.pStore, +1);
}

void MemoryPool::LRU::RemoveFromLRU(CacheRangeObject& cro) {
    ReentrantLockObject::LockInstance hold(&mLock);
    if (!cro.mLRUNode.active) {
        reportUnaryAssertion("MemoryPool", 496, "RemoveFromLRU", "cro.mLRUNode.active");
    }
    addToLRUCount(*cro.pStore, -1);
    cro.mLRUNode.active = false;
    mList.erase({&cro.mLRUNode, &mList});
}

void MemoryPool::LRU::MarkMostRecentlyUsed(CacheRangeObject& cro) {
    ReentrantLockObject::LockInstance hold(&mLock);
    if (!cro.mLRUNode.active) {
        reportUnaryAssertion("MemoryPool", 525, "MarkMostRecentlyUsed", "cro.mLRUNode.active");
    }
    mList.erase({&cro.mLRUNode, &mList});
    mList.add(cro.mLRUNode);
}

StatusCode MemoryPool::LRU::FreeLeastRecentlyUsed(unsigned long n, bool allowDirty) {
    mLock.Lock();
    if (mList.pHead == nullptr) {
        mLock.LockRelease();
        return StatusCode::MP_NoFreeEntriesOnLRU;
    }
    // A pool serves one cache, so the first range names the cache of them all.
    CacheRangeTracker& cache = *rangeOf(*static_cast<LruNode*>(mList.pHead)).pTracker;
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
        while (!CanGo(rangeOf(*candidate), allowDirty)) {
            mList.add(*candidate);
            candidate = TakeFirst();
            if (candidate == start) {
                // Every range has been looked at.
                mList.add(*candidate);
                mLock.LockRelease();
                return GiveUp(cache);
            }
        }
        CacheRangeObject& cro = rangeOf(*candidate);
        cro.mLRUNode.active = false;
        released += cro.pStore->GetLength() / cache.GetElementSize();
        addToLRUCount(*cro.pStore, -1);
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

// Idle data (every store reference held by LRU entries), clean unless dirty ranges may go, locking
// in force and the range not locked.
bool MemoryPool::LRU::CanGo(CacheRangeObject& cro, bool allowDirty) {
    taskRtpLock();
    bool const idle = cro.pStore->mRefCount == cro.pStore->mLRUCount;
    taskRtpUnlock();
    return idle && (cro.mDirtyCount == 0 || allowDirty) && !LockObjectBase::bypass && !cro.mLock.isLocked();
}

StatusCode MemoryPool::LRU::GiveUp(CacheRangeTracker& cache) {
    cache.mLock.LockRelease();
    return StatusCode::MP_NoFreeEntriesOnLRU;
}

// Deletes an evicted range, which is off the list already. Its lock is taken and never released:
// it goes with the range. When the range held its store's last reference, the store's blocks go
// back to the pool.
void MemoryPool::LRU::Evict(CacheRangeObject& cro) {
    (void)cro.mLock.LockExclusive();
    eraseAndSplay(cro.rRoot, cro.mStart, cro.mStart + cro.mLength);
    cro.pList->erase(cro.mLRUNode.mCRO);
    delete &cro;
}
