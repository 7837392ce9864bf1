// A memory pool: a fixed set of equal-size data blocks carved once out of one buffer and handed
// out inside DataStores. A request never fails: when the pool is short it has its cache evict idle
// ranges (least recently used first), waits a tick after each fruitless eviction, and ends in a
// fatal assertion after 3,600 of them. Any task may take and return blocks: the pool lock
// (recursive) guards the free store and the counters and is never held while evicting or waiting.
// A task holding the lock of a pool's cache must not ask that pool for blocks when it may be short.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <utility>

#include "util/DataStore.h"
#include "util/ReentrantLockObject.h"
#include "util/StatusCode.h"

class MemoryPool {
  public:
    // The cached ranges whose data lives in this pool's blocks, least recently used first: the
    // range cache's own list (journal/MemoryPoolLRU.h), which the pool sees as its Evictor.
    class LRU;

    // What the pool asks of the cache owning it when it is short of blocks.
    class Evictor {
      public:
        virtual ~Evictor() = default;
        // Frees idle cached data until at least n elements' blocks are back (dirty data too when
        // forced): Success, or MP_NoFreeEntriesOnLRU when nothing more can go. Called without any
        // lock of the pool or its cache held.
        virtual StatusCode FreeLeastRecentlyUsed(unsigned long n, bool force) = 0;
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

    // Gives the pool the eviction of its cache; set once, before the pool is shared.
    void SetEvictor(std::unique_ptr<Evictor> evictor) { mEvictor = std::move(evictor); }

    std::unique_ptr<Evictor> mEvictor;  // null: a short pool only waits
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
