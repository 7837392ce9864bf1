// A memory pool: a fixed set of equal-size data blocks carved once out of one buffer and handed
// out inside DataStores. A request never fails: when the pool is short it evicts idle cache ranges
// from its least-recently-used list, waits a tick after each fruitless eviction, and ends in a
// fatal assertion after 3,600 of them. Any task may take and return blocks: the pool lock
// (recursive) guards the free store and the counters and is never held while evicting or waiting.
// A task holding the lock of a pool's cache must not ask that pool for blocks when it may be short.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "journal/CacheRangeTracker.h"
#include "util/DataStore.h"
#include "util/ReentrantLockObject.h"
#include "util/StatusCode.h"
#include "util/dList.h"

class MemoryPool {
  public:
    // The cache ranges whose data lives in this pool's blocks, least recently used first. The LRU
    // lock (recursive) guards the list and the ranges' `active` flags; it is never held while
    // waiting for a cache's or a range's lock.
    class LRU {
      public:
        LRU();
        LRU(LRU const&) = delete;
        LRU& operator=(LRU const&) = delete;
        // Ranges still listed are left alone.
        ~LRU();

        // Appends the range at the most-recent end and counts it on its store; the range must have
        // a store and be on no list (fatal otherwise).
        void AddToLRU(CacheRangeTracker::CacheRangeObject& cro);
        // Takes the range off the list; fatal when it is not on it.
        void RemoveFromLRU(CacheRangeTracker::CacheRangeObject& cro);
        // Moves the range to the most-recent end; fatal when it is not on the list.
        void MarkMostRecentlyUsed(CacheRangeTracker::CacheRangeObject& cro);
        // Deletes idle ranges (no client holds their data, not locked, clean unless allowDirty)
        // from the least recent end until their stores add up to n 512-byte elements: Success, or
        // MP_NoFreeEntriesOnLRU when the list runs out of ranges that can go (each range passed
        // over moves to the most-recent end). Holds the owning cache's lock exclusively for the
        // call: the caller must not hold it.
        StatusCode FreeLeastRecentlyUsed(unsigned long n, bool allowDirty);

        dList<CacheRangeTracker::CacheRangeObject::DL_CRO_NODE> mList;
        ReentrantLockObject mLock;

      private:
        bool CanGo(CacheRangeTracker::CacheRangeObject& cro, bool allowDirty);
        CacheRangeTracker::CacheRangeObject::DL_CRO_NODE* TakeFirst();
        StatusCode GiveUp(CacheRangeTracker& cache);
        void Evict(CacheRangeTracker::CacheRangeObject& cro);
    };

    // A pool of numBlocks blocks of blockSize bytes (a multiple of 512) in a 512-byte aligned heap
    // buffer of its own; locks named after the pool.
    MemoryPool(char const* poolName, unsigned long numBlocks, unsigned long blockSize);
    MemoryPool(MemoryPool const&) = delete;
    MemoryPool& operator=(MemoryPool const&) = delete;
    // Requires every block back (fatal otherwise).
    virtual ~MemoryPool();

    // Appends numBlocks blocks (at most the pool's size) to the end of store, evicting and waiting
    // as needed. The caller must not hold the lock of this pool's cache.
    void GetBlocks(DataStore& store, unsigned long numBlocks);
    // The same into a new store, whose reference the caller holds.
    DataStore* GetBlocks(unsigned long numBlocks);

    // Moves every block of store (at least one, all of one pool) back to the pool owning its first
    // block; the store is left empty. Called when a pooled store is destroyed.
    virtual void ReturnBlocks(DataStore& store);
    // Takes the last handle's block back into the free store. Called by that handle's destructor.
    virtual void ReturnBlock(DataBlock& block);

    LRU mLRU;
    uint32_t mNumEntries;
    uint32_t mAvailableEntries;
    uint32_t mEntrySize;
    DataStore mFreeStore;
    ReentrantLockObject mPoolLock;
    uint8_t* pBufferBase;

  protected:
    // A pool without blocks yet, for a derived pool that brings its own memory to MemoryPoolInit.
    explicit MemoryPool(char const* poolName);
    // Carves numBlocks blocks of blockSize bytes out of buffer, in ascending order, into the free
    // store; a null buffer is fatal.
    void MemoryPoolInit(char const* poolName, unsigned char* buffer, unsigned long numBlocks,
                        unsigned long blockSize);

  private:
    void TakeFree(DataStore& store, unsigned long numBlocks);
    uint32_t AvailableNow();
    void ReportShortage(unsigned long need, unsigned long attempts);
};

std::ostream& operator<<(std::ostream& os, MemoryPool& pool);
