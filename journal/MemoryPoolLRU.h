// MemoryPool::LRU: the cached ranges whose data lies in one memory pool's blocks, least recently
// used first, and the eviction the pool runs through it when it is short of blocks. The range cache
// that creates a pool gives it its LRU list; each range joins the list when it gets data. The LRU
// lock (recursive) guards the list and the ranges' on-list flags; it is taken after the cache's
// tracker lock and never held while waiting for a cache's or a range's lock.
#pragma once

#include "journal/CacheRangeTracker.h"
#include "util/MemoryPool.h"
#include "util/ReentrantLockObject.h"
#include "util/StatusCode.h"
#include "util/ThreadSafety.h"
#include "util/dList.h"

class MemoryPool::LRU final : public MemoryPool::Evictor {
  public:
    using CacheRangeObject = CacheRangeTracker::CacheRangeObject;

    // An empty list whose lock is named lockName.
    explicit LRU(char const* lockName);
    LRU(LRU const&) = delete;
    LRU& operator=(LRU const&) = delete;
    // Ranges still listed are left alone.
    ~LRU() override;

    // The list of a pool that a range cache made (fatal for a pool without one).
    static LRU& Of(MemoryPool& pool);

    // Appends the range at the most recent end, sets its on-list flag and counts it on its store;
    // the range must have a store and be off the list (fatal otherwise).
    void AddToLRU(CacheRangeObject& cro);
    // Takes the range off the list and uncounts it; fatal when it is not on it.
    void RemoveFromLRU(CacheRangeObject& cro);
    // Moves the range to the most recent end; fatal when it is not on the list.
    void MarkMostRecentlyUsed(CacheRangeObject& cro);
    // Deletes idle ranges (nobody but the list holds their data, not locked, clean unless forced)
    // from the least recent end, each unlinked from its set by its range, until their stores add up
    // to n elements: Success, or MP_NoFreeEntriesOnLRU when a whole pass finds nothing that can go
    // (each range passed over moves to the most recent end). Holds the owning cache's tracker lock
    // exclusively for the call: the caller must not hold it.
    StatusCode FreeLeastRecentlyUsed(unsigned long n, bool force) override EXCLUDES(mLock);

    dList<CacheRangeObject::DL_CRO_NODE> mList;
    ReentrantLockObject mLock;

  private:
    bool CanGo(CacheRangeObject& cro, bool force);
    CacheRangeObject::DL_CRO_NODE* TakeFirst() REQUIRES(mLock);
    StatusCode GiveUp(CacheRangeTracker& cache) RELEASE(cache.mLock);
    // Not checked inside: it ends the range's hold that CanGo took.
    void Evict(CacheRangeObject& cro) NO_THREAD_SAFETY_ANALYSIS;
};
