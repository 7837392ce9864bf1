/*
 * Carves one buffer into equal blocks and moves them between the free store and callers' stores,
 * changing the available count under the pool lock with each move. A request first takes what is
 * free, then loops without the lock, evicting or sleeping, until the rest can be taken at once.
 * Blocks given back by other tasks or by the eviction raise the count which that loop tests again.
 */
#include "util/MemoryPool.h"

#include <algorithm>
#include <ostream>

#include "platform/Memory.h"
#include "platform/Tasks.h"
#include "util/Assert.h"
#include "util/HexPrint.h"
#include "util/Trace.h"
#include "util/Traces.h"

namespace {

constexpr unsigned long kReportEvery = 600;   // unsuccessful evictions between shortage reports
// Must stay a multiple of kReportEvery, because GetBlocks tests it only inside the report branch.
constexpr unsigned long kGiveUpAfter = 3600;  // unsuccessful evictions before the fatal end

}  // namespace

// Both counts start at zero, so a pool destroyed before MemoryPoolInit passes the destructor's
// check. MemoryPoolInit leaves pBufferBase alone, so the destructor does not free a buffer merely
// passed to it.
MemoryPool::MemoryPool(char const* poolName)
    : mNumEntries(0), mAvailableEntries(0), mEntrySize(0), mPoolLock(poolName, 0), pBufferBase(nullptr) {}

MemoryPool::MemoryPool(char const* poolName, unsigned long numBlocks, unsigned long blockSize)
    : MemoryPool(poolName) {
    // A null result is caught by the check in MemoryPoolInit.
    pBufferBase = static_cast<uint8_t*>(os::memalign(512, numBlocks * blockSize));
    MemoryPoolInit(poolName, pBufferBase, numBlocks, blockSize);
}

void MemoryPool::MemoryPoolInit(char const* poolName, unsigned char* buffer, unsigned long numBlocks,
                                unsigned long blockSize) {
    unsigned char* const bufferLoc = buffer;
    if (bufferLoc == nullptr) {
        coutTrace << "poolName = " << (poolName != nullptr ? poolName : "") << "\n";
        reportPtrAssertion("MemoryPool", 126, "MemoryPoolInit", "bufferLoc", bufferLoc, "asserted to be ",
                           "!=", "0", nullptr);
    }
    for (unsigned long i = 0; i < numBlocks; ++i) {
        mFreeStore.mStore.emplace_back(bufferLoc + i * blockSize, blockSize, this);
    }
    // The blocks were put straight into mStore, so the byte length is set here by hand.
    mFreeStore.mStoreLength = static_cast<uint32_t>(numBlocks * blockSize);
    mNumEntries = static_cast<uint32_t>(numBlocks);
    mAvailableEntries = static_cast<uint32_t>(numBlocks);
    mEntrySize = static_cast<uint32_t>(blockSize);
}

MemoryPool::~MemoryPool() {
    if (mNumEntries != mAvailableEntries) {
        reportBinaryAssertion("MemoryPool", 163, "MemoryPool", "mNumEntries", mNumEntries, "asserted to be ",
                              "==", "mAvailableEntries", mAvailableEntries);
    }
    {
        // Detached, the free blocks are released with the free store instead of coming back.
        ReentrantLockObject::LockInstance hold(&mPoolLock);
        // Members are destroyed in reverse order, mPoolLock before mFreeStore: a block still tied
        // to the pool would come back through a lock that no longer exists.
        for (DataBlock& block : mFreeStore.mStore) {
            block.pValue->pMemoryPool = nullptr;
        }
    }
    if (pBufferBase != nullptr) {
        os::free(pBufferBase);
    }
}

void MemoryPool::GetBlocks(DataStore& store, unsigned long numBlocks) {
    // Waiting could not satisfy such a request, since even a full pool holds too few blocks.
    if (numBlocks > mNumEntries) {
        reportBinaryAssertion("MemoryPool", 203, "GetBlocks", "numBlocks", numBlocks, "asserted to be ",
                              "<=", "mNumEntries", mNumEntries);
    }
    mPoolLock.Lock();
    unsigned long const now = std::min<unsigned long>(numBlocks, mAvailableEntries);
    TakeFree(store, now);
    unsigned long const need = numBlocks - now;
    if (need > 0) {
        unsigned long attempts = 0;
        // With 4 blocks free, a request for 10 takes 4 and waits here until 6 are free together.
        // The count is tested again even after a successful eviction, because another task may
        // have taken the blocks while the lock was free.
        while (mAvailableEntries < need) {
            mPoolLock.LockRelease();
            if (mEvictor == nullptr || mEvictor->FreeLeastRecentlyUsed(need, false) != StatusCode::Success) {
                taskDelay(1);
                ++attempts;
                // Only fruitless rounds count, and a success does not reset them. Reports fall at
                // 600, 1200 and so on; the round at 3600 is fatal only if the shortage still
                // stands, otherwise the next chance is 7200.
                if (attempts % kReportEvery == 0 && AvailableNow() < need) {
                    ReportShortage(need, attempts);
                    if (attempts % kGiveUpAfter == 0) {
                        reportUnaryAssertion("MemoryPool", 259, "GetBlocks", "0");
                    }
                }
            }
            mPoolLock.Lock();
        }
        TakeFree(store, need);
    }
    mPoolLock.LockRelease();
}

DataStore* MemoryPool::GetBlocks(unsigned long numBlocks) {
    auto* store = new DataStore;
    GetBlocks(*store, numBlocks);
    return store;
}

void MemoryPool::ReturnBlocks(DataStore& store) {
    // The lock, free store and counter used are those of the blocks' owner, which need not be this
    // pool.
    MemoryPool* const owner = store.GetMemoryPool();
    ReentrantLockObject::LockInstance hold(&owner->mPoolLock);
    // Counted before the move, which empties the store.
    auto const blocks = static_cast<uint32_t>(store.mStore.size());
    owner->mFreeStore.move(store);
    owner->mAvailableEntries += blocks;
}

void MemoryPool::ReturnBlock(DataBlock& block) {
    ReentrantLockObject::LockInstance hold(&mPoolLock);
    // Added first, so the free store's reference exists before the dying handle's is dropped.
    mFreeStore.add(block);
    --block.pValue->mRefCount;  // the dying handle's reference: the free store's is the one left
    ++mAvailableEntries;
}

// Blocks leave from the front of the free store and come back to its end: first in, first out.
void MemoryPool::TakeFree(DataStore& store, unsigned long numBlocks) {
    store.move(mFreeStore, numBlocks, store.mStore.end());
    // The caller holds mPoolLock and has checked that this many are available; otherwise the
    // unsigned count would wrap.
    mAvailableEntries -= static_cast<uint32_t>(numBlocks);
}

// For the unlocked part of the GetBlocks loop; the answer may be out of date once the lock is
// released.
uint32_t MemoryPool::AvailableNow() {
    ReentrantLockObject::LockInstance hold(&mPoolLock);
    return mAvailableEntries;
}

void MemoryPool::ReportShortage(unsigned long need, unsigned long attempts) {
    // Tested first, so that with tracing off neither the pool lock is taken nor the text built.
    if (!Trace::IsEnabled() || !MPTraceError.IsTracing()) {
        return;
    }
    MPTraceError << "MemoryPool cannot service request: reqd=" << need << ", avail=" << AvailableNow()
                 << ", poolsize=" << mNumEntries << " (Attempt number " << attempts << " thread "
                 << taskName(taskIdSelf()) << ")" << std::endl;
}

std::ostream& operator<<(std::ostream& os, MemoryPool& pool) {
    os << "MEMORY POOL'S STATE" << std::endl;
    os << "Tool pool size: " << pool.mNumEntries << " Entry size: " << pool.mEntrySize
       << " Current number of unused entries: " << pool.mAvailableEntries
       << " Pool base address: " << HexPrint(reinterpret_cast<uintptr_t>(pool.pBufferBase), true)
       << std::endl;
    return os;
}
