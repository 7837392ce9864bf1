/*
 * Checks a block pool by reading its fields directly: blocks are carved from one buffer, move into
 * a caller's DataStore and come back to the tail of the pool's free store. The first test is one
 * running sequence, so its steps can't be reordered without changing the addresses that later
 * steps expect. The shared variant is compared with the memory region it names, and the fatal
 * cases run as death tests, which keeps their abort in a child process.
 */
#include "util/MemoryPool.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "platform/SharedData.h"
#include "util/SharedMemoryPool.h"

namespace {

// Keeps list order, so comparing the result with an expected vector checks the order of the blocks
// as well as which ones are there.
std::vector<unsigned char*> addresses(DataStore& store) {
    std::vector<unsigned char*> blocks;
    for (DataBlock const& block : store.mStore) {
        blocks.push_back(block.GetData());
    }
    return blocks;
}

TEST(MemoryPoolTest, BlocksAreCarvedInOrderAndRecycledFirstInFirstOut) {
    MemoryPool pool("lTestMemPool", 4, 512);
    EXPECT_EQ(pool.mNumEntries, 4u);
    EXPECT_EQ(pool.mAvailableEntries, 4u);
    EXPECT_EQ(pool.mEntrySize, 512u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pool.pBufferBase) % 512, 0u);
    std::vector<unsigned char*> carved;
    for (int i = 0; i < 4; ++i) {
        carved.push_back(pool.pBufferBase + 512 * i);
    }
    EXPECT_EQ(addresses(pool.mFreeStore), carved);

    // A request for zero blocks is legal and adds nothing to the store.
    DataStore empty;
    pool.GetBlocks(empty, 0);
    EXPECT_TRUE(empty.mStore.empty());

    // The two blocks come off the front of the free store, so the length is 2 x 512 = 1024.
    DataStore* two = pool.GetBlocks(2);
    EXPECT_EQ(addresses(*two), (std::vector<unsigned char*>{carved[0], carved[1]}));
    EXPECT_EQ(two->GetMemoryPool(), &pool);
    EXPECT_EQ(two->GetLength(), 1024u);
    EXPECT_EQ(pool.mAvailableEntries, 2u);

    two->remove(1);  // a single block comes back to the end of the free store
    EXPECT_EQ(pool.mAvailableEntries, 3u);
    EXPECT_EQ(addresses(pool.mFreeStore), (std::vector<unsigned char*>{carved[2], carved[3], carved[0]}));
    // A block lying in the free store carries a reference count of 1, not 0.
    EXPECT_EQ(pool.mFreeStore.mStore.back().pValue->mRefCount, 1);

    DataStore rest;
    pool.GetBlocks(rest, 3);  // exactly what is free
    EXPECT_EQ(addresses(rest), (std::vector<unsigned char*>{carved[2], carved[3], carved[0]}));
    EXPECT_EQ(pool.mAvailableEntries, 0u);
    EXPECT_TRUE(pool.mFreeStore.mStore.empty());

    // After remove(1) took its front block, `two` holds just carved[1], so the free count goes
    // from 0 to 1.
    two->DecRef();  // a pooled store goes back whole
    EXPECT_EQ(pool.mAvailableEntries, 1u);
    // 1536 bytes are 3 x 512, the whole of `rest`, which brings all four blocks home.
    rest.removeBytes(1536);
    EXPECT_EQ(pool.mAvailableEntries, 4u);
    EXPECT_EQ(pool.mFreeStore.GetLength(), 2048u);

    std::ostringstream out;
    out << pool;
    EXPECT_EQ(
        out.str().rfind("MEMORY POOL'S STATE\nTool pool size: 4 Entry size: 512 Current number of unused "
                        "entries: 4 Pool base address: 0x",
                        0),
        0u)
        << out.str();
}

TEST(MemoryPoolTest, SharedPoolLivesInItsRegion) {
    SharedMemoryPool pool("/kovTestSharedPool", "HAMTest", 10, 512);
    void* region = nullptr;
    size_t size = 0;
    ASSERT_EQ(sdInfoGet(pool.mRegionId, &region, &size), OK);
    EXPECT_EQ(pool.pVirtAddress, region);
    // Ten blocks of 512 bytes need 5120; the region may be larger.
    EXPECT_GE(size, 5120u);
    EXPECT_EQ(pool.pBufferBase, nullptr);
    DataStore* store = pool.GetBlocks(10);
    EXPECT_EQ(store->mStore.front().GetData(), region);
    EXPECT_EQ(store->mStore.back().GetData(), pool.pVirtAddress + 9 * 512);
    store->DecRef();

    std::ostringstream out;
    out << pool;
    EXPECT_NE(out.str().find(" Pool base address: 0x00000000\n"), std::string::npos) << out.str();
}

TEST(MemoryPoolDeathTest, OversizedRequestsAndMissingBlocksAreFatal) {
    EXPECT_DEATH(
        {
            MemoryPool pool("lTestMemPool", 2, 512);
            DataStore store;
            pool.GetBlocks(store, 3);
        },
        "");
    EXPECT_DEATH(
        {
            auto* pool = new MemoryPool("lTestMemPool", 2, 512);
            pool->GetBlocks(1);
            delete pool;
        },
        "");
    EXPECT_DEATH(
        {
            // A region of that name already exists and is too small for the pool.
            void* address;
            sdOpen("/kovTestSmallRegion", 0, OM_CREATE, 4096, 0, 0, &address);
            SharedMemoryPool pool("/kovTestSmallRegion", "small", 64, 4096);
        },
        "");
}

}  // namespace
