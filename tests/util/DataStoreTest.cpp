#include "util/DataStore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <new>
#include <sstream>
#include <thread>
#include <vector>

#include "util/DataBlock.h"

namespace {

std::vector<uint32_t> blockSizes(DataStore& store) {
    std::vector<uint32_t> sizes;
    for (DataBlock const& block : store.mStore) {
        sizes.push_back(block.GetLength());
    }
    return sizes;
}

// A store of owned blocks of the given sizes.
DataStore* storeOf(std::vector<unsigned long> const& sizes) {
    auto* store = new DataStore;
    for (unsigned long size : sizes) {
        store->add(1, size);
    }
    return store;
}

long indexOf(DataStore& store, DataStore::position at) {
    return at == store.mStore.end() ? -1 : std::distance(store.mStore.begin(), at);
}

TEST(DataStoreTest, ConstructorsMakeTheBlocksAndLength) {
    struct Case {
        DataStore* store;
        std::vector<uint32_t> blocks;
        uint32_t length;
    };
    unsigned char lent[1024];
    Case const cases[] = {
        {new DataStore(1000), {32768}, 1000},
        {new DataStore(0ul), {}, 0},
        {new DataStore(65536), {32768, 32768}, 65536},
        {new DataStore(65537), {32768, 32768, 32768}, 65537},
        {new DataStore(0ul, 512), {}, 0},
        {new DataStore(3, 4096), {4096, 4096, 4096}, 12288},
        {new DataStore(lent, sizeof lent), {1024}, 1024},
        {new DataStore(), {}, 0},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(blockSizes(*c.store), c.blocks);
        EXPECT_EQ(c.store->GetLength(), c.length);
        EXPECT_EQ(c.store->mRefCount, 1);
        EXPECT_EQ(c.store->mLRUCount, 0);
        EXPECT_EQ(c.store->GetMemoryPool(), nullptr);
        c.store->DecRef();
    }
}

TEST(DataStoreTest, BeginAndEndFindBlocksByByteOffset) {
    DataStore* store = storeOf({512, 1024, 512});
    auto& blocks = store->mStore;
    unsigned char* const block1 = std::next(blocks.begin())->GetData();

    struct BeginCase {
        unsigned long offset;
        long block;
        long inBlock;
        unsigned long len;
    };
    // A block boundary belongs to the following block; the end and beyond give no block.
    BeginCase const begins[] = {
        {0, 0, 0, 512},    {511, 0, 511, 1},  {512, 1, 0, 1024}, {1000, 1, 488, 536},
        {1536, 2, 0, 512}, {2047, 2, 511, 1}, {2048, -1, 0, 0},  {9999, -1, 0, 0},
    };
    for (BeginCase const& c : begins) {
        unsigned char* p = block1;
        unsigned long len = 77;
        DataStore::position const at = store->begin(c.offset, p, len);
        EXPECT_EQ(indexOf(*store, at), c.block) << c.offset;
        EXPECT_EQ(len, c.len) << c.offset;
        if (c.block < 0) {
            EXPECT_EQ(p, nullptr);
        } else {
            EXPECT_EQ(p, at->GetData() + c.inBlock) << c.offset;
        }
    }

    struct EndCase {
        unsigned long offset;
        unsigned long length;
        long block;  // the position after the block of the range's last byte; -1 the end
    };
    EndCase const ends[] = {
        {0, 512, 1},     {0, 513, 2},   {100, 412, 1}, {512, 1024, 2},
        {512, 1025, -1}, {0, 2048, -1}, {0, 5000, -1},
    };
    for (EndCase const& c : ends) {
        EXPECT_EQ(indexOf(*store, store->end(c.offset, c.length)), c.block) << c.offset << "+" << c.length;
    }
    store->DecRef();
}

TEST(DataStoreTest, OwnedBlocksAreThirtyTwoByteAligned) {
    // The 32 KiB data area lies inside its record at a 32-byte boundary, whatever the record's own
    // alignment.
    alignas(64) static unsigned char space[sizeof(MemoryBlock) + 64];
    for (unsigned skew = 0; skew < 32; skew += alignof(MemoryBlock)) {
        auto* record = ::new (space + skew) MemoryBlock;
        auto const data = reinterpret_cast<uintptr_t>(record->GetData());
        auto const first = reinterpret_cast<uintptr_t>(record);
        EXPECT_EQ(data % 32, 0u) << skew;
        EXPECT_GT(data, first) << skew;
        EXPECT_LE(data + MemoryBlock::kDataSize, first + sizeof(MemoryBlock)) << skew;
        record->~MemoryBlock();
    }

    DataBlock big(32768);
    EXPECT_NE(big.pValue->pMemoryBlock, nullptr);
    EXPECT_EQ(big.GetData(), big.pValue->pMemoryBlock->GetData());
    DataBlock small(512);
    EXPECT_EQ(small.pValue->pMemoryBlock, nullptr);
    for (DataBlock const* block : {&big, &small}) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block->GetData()) % 32, 0u);
        EXPECT_TRUE(block->pValue->mOwned);
        EXPECT_EQ(block->pValue->mRefCount, 1);
    }
}

TEST(DataStoreTest, LastReferenceDestroysTheStoreAndReleasesItsBlocks) {
    auto* store = new DataStore(2, 512);
    DataBlock kept(store->mStore.front());  // shares the first block's value
    EXPECT_EQ(kept.pValue->mRefCount, 2);

    store->IncRef();
    store->DecRef();
    EXPECT_EQ(store->mRefCount, 1);
    EXPECT_EQ(kept.pValue->mRefCount, 2);  // the store is alive

    store->DecRef();  // the creator's reference was the last
    EXPECT_EQ(kept.pValue->mRefCount, 1);
    kept.GetData()[511] = 1;  // the shared buffer lives on with its last handle
}

// Windows of one store are made and dropped by several tasks at once while ranges join and leave
// the LRU list: no count change is lost, and the pair is seen whole.
TEST(DataStoreTest, CountsChangedByManyThreadsAtOnceAreKept) {
    DataStore* store = storeOf({512});
    constexpr int kRounds = 50000;
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([store] {
            for (int i = 0; i < kRounds; ++i) {
                store->IncRef();
                store->DecRef();
            }
        });
    }
    // A range holding its own reference goes on and off the LRU list: the store is never idle
    // while the creator's reference lives.
    threads.emplace_back([store, &torn] {
        for (int i = 0; i < kRounds; ++i) {
            store->IncRef();
            store->AddLRUCount(+1);
            torn = torn || store->OnlyLRUHolds();
            store->AddLRUCount(-1);
            store->DecRef();
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(torn);
    EXPECT_EQ(store->mRefCount, 1);
    EXPECT_EQ(store->mLRUCount, 0);
    store->DecRef();
}

TEST(DataStoreTest, MovesAndRemovesRelinkWholeBlocks) {
    DataStore* a = storeOf({512, 1024, 2048});
    DataStore* b = storeOf({4096});
    unsigned char* const first = a->mStore.front().GetData();

    b->move(*a, 2, b->mStore.begin());  // the first two of a, in order, before b's block
    EXPECT_EQ(blockSizes(*b), (std::vector<uint32_t>{512, 1024, 4096}));
    EXPECT_EQ(b->mStore.front().GetData(), first);
    EXPECT_EQ(b->mStore.front().pValue->mRefCount, 1);  // moved, not copied
    EXPECT_EQ(b->GetLength(), 5632u);
    EXPECT_EQ(a->GetLength(), 2048u);

    b->move(*a, 5, b->mStore.end());  // only one is left to move
    EXPECT_TRUE(a->mStore.empty());
    EXPECT_EQ(a->GetLength(), 0u);
    b->move(*a, 0, b->mStore.end());

    a->moveBytes(*b, 1536);
    EXPECT_EQ(blockSizes(*a), (std::vector<uint32_t>{512, 1024}));
    a->move(*b);
    EXPECT_EQ(blockSizes(*a), (std::vector<uint32_t>{512, 1024, 4096, 2048}));
    EXPECT_EQ(a->GetLength(), 7680u);
    EXPECT_EQ(b->GetLength(), 0u);

    a->removeBytes(512).remove(1);
    EXPECT_EQ(blockSizes(*a), (std::vector<uint32_t>{4096, 2048}));
    EXPECT_EQ(a->GetLength(), 6144u);
    a->removeBytes(100000);
    EXPECT_TRUE(a->mStore.empty());
    EXPECT_EQ(a->GetLength(), 0u);

    DataBlock lent(first, 512, nullptr);
    b->add(lent).add(lent);
    EXPECT_EQ(lent.pValue->mRefCount, 3);
    EXPECT_EQ(b->GetLength(), 1024u);
    b->Validate();
    a->DecRef();
    b->DecRef();
    EXPECT_EQ(lent.pValue->mRefCount, 1);
}

TEST(DataStoreDeathTest, BrokenCountsAndCutBlocksAreFatal) {
    EXPECT_DEATH(DataStore().remove(1), "");
    EXPECT_DEATH(
        {
            DataStore* a = storeOf({1024});
            DataStore b;
            b.moveBytes(*a, 512);
        },
        "");
    EXPECT_DEATH(storeOf({1024})->removeBytes(512), "");
    EXPECT_DEATH(DataBlock(1000), "");
    EXPECT_DEATH(
        {
            ::dup2(2, 1);  // the report goes to standard output
            auto* store = new DataStore;
            store->mLRUCount = 1;  // an LRU membership that outlives the last reference
            store->DecRef();
        },
        "Assertion failed: mRefCount \\(1\\) asserted to be  >= mLRUCount \\+ 1 \\(2\\)");
}

TEST(DataStoreTest, PrintsItsBlocks) {
    unsigned char buffer[512];
    DataStore store(buffer, sizeof buffer);
    std::ostringstream out;
    out << store;
    std::string const text = out.str();
    EXPECT_EQ(text.rfind("DS: 0x", 0), 0u) << text;
    EXPECT_NE(
        text.find(
            " refCount: 1 LRU count: 0 storeLength: 512\nList of DataBlocks in DataStore:\nDB: block 0x"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find(" len = 512 pData = 0x"), std::string::npos) << text;
    EXPECT_NE(text.find(" owned = 0 refCount = 1\n"), std::string::npos) << text;
}

}  // namespace
