// A memory pool's least-recently-used list: the cache ranges whose data lives in the pool's
// blocks, least recently used first, and the eviction that deletes idle ones when the pool is
// short. Kept with the range cache, whose ranges it holds; the pool reaches it only as its
// Eviction. One per pool, made by the pool's owner after the pool and gone before it. The LRU lock
// (recursive) guards the list and the ranges' `active` flags; it is never held while waiting for a
// cache's or a range's lock.
#pragma once

#include "journal/CacheRangeTracker.h"
#include "util/MemoryPool.h"
#include "util/ReentrantLockObject.h"
#include "util/StatusCode.h"
#include "util/dList.h"

class MemoryPool::LRU : public MemoryPool::Eviction {
  public:
    // The list of `pool`, named after the pool's name: it becomes the pool's eviction.
    LRU(MemoryPool& pool, char const* poolName);
    LRU(LRU const&) = delete;
    LRU& operator=(LRU const&) = delete;
    // The pool evicts nothing any more; ranges still listed are left alone.
    ~LRU();

    // The list of the pool whose eviction it is.
    static LRU& Of(MemoryPool& pool);

    // Appends the range at the most-recent end and counts it on its store; the range must have a
    // store and be on no list (fatal otherwise).
    void AddToLRU(CacheRangeTracker::CacheRangeObject& cro);
    // Takes the range off the list; fatal when it is not on it.
    void RemoveFromLRU(CacheRangeTracker::CacheRangeObject& cro);
    // Moves the range to the most-recent end; fatal when it is not on the list.
    void MarkMostRecentlyUsed(CacheRangeTracker::CacheRangeObject& cro);
    // Deletes idle ranges (no client holds their data, not locked, clean unless allowDirty) from
    // the least recent end until their stores add up to n 512-byte elements: Success, or
    // MP_NoFreeEntriesOnLRU when the list runs out of ranges that can go (each range passed over
    // moves to the most-recent end). Holds the owning cache's lock exclusively for the call: the
    // caller must not hold it.
    StatusCode FreeLeastRecentlyUsed(unsigned long n, bool allowDirty) override;

    dList<CacheRangeTracker::CacheRangeObject::DL_CRO_NODE> mList;
    ReentrantLockObject mLock;

  private:
    bool CanGo(CacheRangeTracker::CacheRangeObject& cro, bool allowDirty);
    CacheRangeTracker::CacheRangeObject::DL_CRO_NODE* TakeFirst();
    StatusCode GiveUp(CacheRangeTracker& cache);
    void Evict(CacheRangeTracker::CacheRangeObject& cro);

    MemoryPool& mPool;
};
