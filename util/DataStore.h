// A DataStore is a reference-counted, ordered list of DataBlocks that together form one byte
// range; windows (DataWindow) slice it without copying. The creator holds the first reference and
// every pane over the store one more; a store made with `new` goes with the DecRef that finds its
// count at 1. The two counts change and are read together under the store's own short lock (a
// few instructions, never held across a call), so that tasks passing different stores never
// contend; adding, moving and removing blocks is not locked: the store's owner serialises it.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <list>

#include "util/DataBlock.h"
#include "util/ObjectPool.h"

class MemoryPool;

class DataStore : public ObjectPool<DataStore> {
  public:
    using BlockList = std::list<DataBlock>;
    using position = BlockList::iterator;

    // Every constructor leaves the creator's one reference and no LRU membership.
    DataStore();
    // numBlocks new owned blocks of blockSize bytes.
    DataStore(unsigned long numBlocks, unsigned long blockSize);
    // Whole 32 KiB blocks enough for numBytes; the length is numBytes exactly.
    explicit DataStore(unsigned long numBytes);
    // One block over the caller's memory (non-null, length a multiple of 512), never freed here.
    DataStore(unsigned char* buffer, unsigned long length);
    // The same, the block going back to `pool` when its last handle goes.
    DataStore(unsigned char* buffer, unsigned long length, MemoryPool* pool);
    DataStore(DataStore const&) = delete;
    DataStore& operator=(DataStore const&) = delete;
    // Requires the creator's reference alone (count 1, no LRU membership). Pooled blocks go back
    // to their pool, the whole store at once when its first block is pooled.
    virtual ~DataStore();

    // One more reference; requires a live store.
    void IncRef();
    // Gives one reference back; the last one destroys the store, which must have been made with
    // `new`.
    void DecRef();
    // Changes how many of the references are held by ranges on an LRU list (the pool's eviction).
    void AddLRUCount(int32_t delta);
    // True when every reference is one held on an LRU list: nothing else uses the data.
    bool OnlyLRUHolds();
    uint32_t GetLength() const { return mStoreLength; }

    // Appends a handle sharing block's buffer.
    DataStore& add(DataBlock& block);
    // Appends numBlocks new owned blocks of blockSize bytes.
    DataStore& add(unsigned long numBlocks, unsigned long blockSize);
    // Relinks every block of src to the end of this store; src is left empty.
    DataStore& move(DataStore& src);
    // Relinks up to numBlocks blocks from the front of src to just before `where` of this store.
    DataStore& move(DataStore& src, unsigned long numBlocks, position where);
    // Relinks whole blocks from the front of src to the end until numBytes have moved or src is
    // empty; a count that ends inside a block is fatal.
    DataStore& moveBytes(DataStore& src, unsigned long numBytes);
    // Drops numBlocks blocks from the front; fatal when the store runs out.
    DataStore& remove(unsigned long numBlocks);
    // Drops whole blocks from the front until numBytes are gone or the store is empty; a count that
    // ends inside a block is fatal.
    DataStore& removeBytes(unsigned long numBytes);

    // The block holding byte `offset`, with p its address and len the bytes from there to the
    // block's end; past the last block: the end position, null and 0. A block boundary belongs to
    // the following block.
    position begin(unsigned long offset, unsigned char*& p, unsigned long& len);
    // The same search begun at block `from`, whose first byte is byte `fromOffset` of the store
    // (at most offset): walks that move forward through a store need not start over.
    position begin(unsigned long offset, unsigned char*& p, unsigned long& len, position from,
                   unsigned long fromOffset);
    // The position after the block that holds the range's last byte (the end position when no
    // block reaches it).
    position end(unsigned long offset, unsigned long length);

    // The pool of the first block; null for an empty or unpooled store.
    MemoryPool* GetMemoryPool() const;
    // Fatal when the length differs from the sum of the block sizes.
    void Validate();

    BlockList mStore;
    int32_t mLRUCount;
    int32_t mRefCount;
    uint32_t mStoreLength;

  private:
    // Holds the counts' lock for a scope.
    class CountHold;

    std::atomic_flag mCountLock;  // clear: free
};

// An empty store for the whole run: its block list gives an empty window's end position.
extern DataStore nullStore;

std::ostream& operator<<(std::ostream& os, DataStore& store);
