// A memory pool: a fixed set of equal-size data blocks carved once out of one buffer and handed
// out inside DataStores. A request never fails: when the pool is short it evicts idle cache ranges
// from its least-recently-used list, waits a tick after each fruitless eviction, and ends in a
// fatal assertion after 3,600 of them. Any task may take and return blocks: the pool lock
// (recursive) guards the free store and the counters and is never held while evicting or waiting.
// A task holding the lock of a pool's cache must not ask that pool for blocks when it may be short.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "util/DataStore.h"
#include "util/ReentrantLockObject.h"
#include "util/StatusCode.h"

class MemoryPool {
  public:
    // The cache ranges whose data lives in this pool's blocks, least recently used first. It is
    // kept with the range cache (journal/MemoryPoolLRU.h) and serves the pool as its Eviction.
    class LRU;

    // The eviction callback: how a short pool gets blocks back. Deletes idle cached data held in
    // the pool's blocks until n 512-byte elements are released: Success, or MP_NoFreeEntriesOnLRU
    // when nothing more can go. The caller holds no lock of the pool's cache.
    class Eviction {
      public:
        virtual StatusCode FreeLeastRecentlyUsed(unsigned long n, bool allowDirty) = 0;

      protected:
        ~Eviction() = default;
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

    // What the pool evicts from when it is short (its LRU, set by it); null while no cache keeps
    // ranges in the pool, when a short pool only waits.
    Eviction* mEviction = nullptr;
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
