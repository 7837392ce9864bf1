/*
 * Keeps a list of blocks together with its total length and two counts that decide how long the
 * store lives. Adding, moving and removing change the list and the length in step, and moves
 * relink list nodes, so block reference counts stay as they are. The searches turn a byte offset
 * into a block by summing block sizes from the front or from a known block. References go up
 * through IncRef and down through DecRef, which deletes the store while the count still reads 1,
 * as the destructor requires.
 */
#include "util/DataStore.h"

#include <ostream>
#include <thread>

#include "util/DataAssert.h"
#include "util/HexPrint.h"
#include "util/MemoryPool.h"

DataStore nullStore;

namespace {
constexpr unsigned long kStoreBlockShift = 15;  // the 32 KiB blocks of DataStore(numBytes)
}

DataStore::DataStore() : mLRUCount(0), mRefCount(1), mStoreLength(0) {}

DataStore::DataStore(unsigned long numBlocks, unsigned long blockSize) : DataStore() {
    add(numBlocks, blockSize);
}

DataStore::DataStore(unsigned long numBytes) : DataStore() {
    // Rounds up to whole blocks: 100,000 bytes give (100,000 + 32,767) >> 15 = 4 blocks, and 0
    // bytes give none. add() counts the full 131,072 bytes, so the exact length must be set after
    // it.
    add((numBytes + 32767) >> kStoreBlockShift, MemoryBlock::kDataSize);
    mStoreLength = static_cast<uint32_t>(numBytes);
}

DataStore::DataStore(unsigned char* buffer, unsigned long length) : DataStore(buffer, length, nullptr) {}

DataStore::DataStore(unsigned char* buffer, unsigned long length, MemoryPool* pool) : DataStore() {
    mStore.emplace_back(buffer, length, pool);
    mStoreLength = static_cast<uint32_t>(length);
}

DataStore::~DataStore() {
    DATA_ASSERT_BINARY(mLRUCount, ==, 0);
    DATA_ASSERT_BINARY(mRefCount, ==, 1);
    // The pool gets the whole store on the strength of its first block alone. The loop below then
    // drops whatever handles the list still has.
    if (!mStore.empty() && mStore.front().GetMemoryPool() != nullptr) {
        mStore.front().GetMemoryPool()->ReturnBlocks(*this);
    }
    while (!mStore.empty()) {
        mStore.pop_front();
    }
}

// The lock is held for a few instructions: a task that finds it taken spins, and gives its processor
// up while it waits for one that was preempted inside.
class DataStore::CountHold {
  public:
    explicit CountHold(DataStore& store) : mFlag(store.mCountLock) {
        while (mFlag.test_and_set(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    ~CountHold() { mFlag.clear(std::memory_order_release); }
    CountHold(CountHold const&) = delete;
    CountHold& operator=(CountHold const&) = delete;

  private:
    std::atomic_flag& mFlag;
};

void DataStore::IncRef() {
    DATA_ASSERT_BINARY(mRefCount, >, 0);
    CountHold hold(*this);
    ++mRefCount;
}

void DataStore::AddLRUCount(int32_t delta) {
    // Only the marking changes here; the reference itself is taken and given back separately
    // through IncRef and DecRef.
    CountHold hold(*this);
    mLRUCount += delta;
}

bool DataStore::OnlyLRUHolds() {
    // Both counts are read in one hold, so a change by another task cannot fall between the two
    // reads.
    CountHold hold(*this);
    return mRefCount == mLRUCount;
}

void DataStore::DecRef() {
    // Decided in one hold of the counts' lock; reported and destroyed outside it.
    int32_t refCount;
    int32_t lruCount;
    bool healthy;
    bool last;
    {
        CountHold hold(*this);
        refCount = mRefCount;
        lruCount = mLRUCount;
        // The reference given back must not be one still counted as an LRU reference. With 3
        // references and 2 on the LRU list the count drops to 2; a further call then fails until
        // AddLRUCount(-1) has run. An LRU holder therefore lowers its LRU count first.
        healthy = refCount > 0 && refCount >= lruCount + 1;
        last = healthy && refCount == 1;
        if (healthy && !last) {
            --mRefCount;
        }
    }
    if (!healthy) {
        DATA_ASSERT_BINARY_AS("mRefCount", refCount, >, "0", 0);
        DATA_ASSERT_BINARY_AS("mRefCount", refCount, >=, "mLRUCount + 1", lruCount + 1);
        return;
    }
    // The lock is a member of the store, so the store can be deleted only after the hold has
    // ended.
    if (last) {
        delete this;
    }
}

DataStore& DataStore::add(DataBlock& block) {
    mStore.push_back(block);
    mStoreLength += block.GetLength();
    return *this;
}

DataStore& DataStore::add(unsigned long numBlocks, unsigned long blockSize) {
    for (unsigned long i = 0; i < numBlocks; ++i) {
        mStore.emplace_back(blockSize);
    }
    mStoreLength += static_cast<uint32_t>(numBlocks * blockSize);
    return *this;
}

DataStore& DataStore::move(DataStore& src) {
    mStore.splice(mStore.end(), src.mStore);
    mStoreLength += src.mStoreLength;
    src.mStoreLength = 0;
    return *this;
}

DataStore& DataStore::move(DataStore& src, unsigned long numBlocks, position where) {
    for (unsigned long moved = 0; moved < numBlocks && !src.mStore.empty(); ++moved) {
        // The size must be read before the splice, after which the front of src is another block.
        // Since `where` stays put and each block goes in just before it, the blocks keep their
        // order.
        uint32_t const size = src.mStore.front().GetLength();
        mStore.splice(where, src.mStore, src.mStore.begin());
        src.mStoreLength -= size;
        mStoreLength += size;
    }
    return *this;
}

DataStore& DataStore::moveBytes(DataStore& src, unsigned long numBytes) {
    unsigned long bytesMoved = 0;
    while (bytesMoved < numBytes && !src.mStore.empty()) {
        uint32_t const size = src.mStore.front().GetLength();
        mStore.splice(mStore.end(), src.mStore, src.mStore.begin());
        src.mStoreLength -= size;
        mStoreLength += size;
        bytesMoved += size;
        // With 4,096-byte blocks, 8,192 moves two blocks, while 6,000 also moves two and then
        // fails here, after the second has moved.
        DATA_ASSERT_BINARY(bytesMoved, <=, numBytes);
    }
    return *this;
}

DataStore& DataStore::remove(unsigned long numBlocks) {
    for (unsigned long i = 0; i < numBlocks; ++i) {
        DATA_ASSERT_BINARY(mStore.empty(), !=, true);
        mStoreLength -= mStore.front().GetLength();
        mStore.pop_front();
    }
    return *this;
}

DataStore& DataStore::removeBytes(unsigned long numBytes) {
    unsigned long bytesRemoved = 0;
    while (bytesRemoved < numBytes && !mStore.empty()) {
        uint32_t const size = mStore.front().GetLength();
        mStoreLength -= size;
        mStore.pop_front();
        bytesRemoved += size;
        DATA_ASSERT_BINARY(bytesRemoved, <=, numBytes);
    }
    return *this;
}

DataStore::position DataStore::begin(unsigned long offset, unsigned char*& p, unsigned long& len) {
    return begin(offset, p, len, mStore.begin(), 0);
}

DataStore::position DataStore::begin(unsigned long offset, unsigned char*& p, unsigned long& len,
                                     position from, unsigned long fromOffset) {
    unsigned long total = fromOffset;
    for (position it = from; it != mStore.end(); ++it) {
        unsigned long const size = it->GetLength();
        // The strict comparison gives a boundary to the following block. With 512-byte blocks,
        // offset 512 yields the second block's start and 512 bytes; offset 700 yields byte 188 of
        // that block and 324 bytes.
        if (total + size > offset) {
            p = it->GetData() + (offset - total);
            len = total + size - offset;
            return it;
        }
        total += size;
    }
    p = nullptr;
    len = 0;
    return mStore.end();
}

DataStore::position DataStore::end(unsigned long offset, unsigned long length) {
    unsigned long const last = offset + length;
    unsigned long total = 0;
    for (position it = mStore.begin(); it != mStore.end(); ++it) {
        total += it->GetLength();
        // Here equality is enough, because `last` is one past the final byte: a range of 512 bytes
        // from 0 ends with the first 512-byte block, and the second block's position is returned.
        if (total >= last) {
            return ++it;
        }
    }
    return mStore.end();
}

MemoryPool* DataStore::GetMemoryPool() const {
    return mStore.empty() ? nullptr : mStore.front().GetMemoryPool();
}

void DataStore::Validate() {
    unsigned long totalLength = 0;
    for (DataBlock const& block : mStore) {
        totalLength += block.GetLength();
    }
    DATA_ASSERT_BINARY(mStoreLength, ==, totalLength);
}

std::ostream& operator<<(std::ostream& os, DataStore& store) {
    os << "DS: " << HexPrint(reinterpret_cast<uintptr_t>(&store), true) << " refCount: " << store.mRefCount
       << " LRU count: " << store.mLRUCount << " storeLength: " << store.mStoreLength << std::endl;
    os << "List of DataBlocks in DataStore:" << std::endl;
    for (DataBlock const& block : store.mStore) {
        os << block;
    }
    return os;
}
