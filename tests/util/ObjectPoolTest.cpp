/*
 * Drives a per-type object pool through plain new and delete and watches its static counters. The
 * tests use separate record types because the pool base, free stack and counters belong to the
 * type, so sharing one would carry state from test to test. Together they cover a pool that can't
 * be set up, one that runs dry, one never set up, an object too big for its slots and several
 * tasks using one pool at once.
 */
#include "util/ObjectPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <sstream>
#include <vector>

#include "platform/Kernel.h"
#include "support/Helpers.h"

namespace {

// A polymorphic record, as most pooled types are: the link word is not at the start of the object.
struct Record : ObjectPool<Record> {
    explicit Record(int v) : value(v) {}
    virtual ~Record() = default;
    int value;
    char payload[40] = {};
};

struct Unsized : ObjectPool<Unsized> {
    uint64_t word = 0;
};

// Larger inherits its allocation from Small, so a Larger object is requested from the pool whose
// slots were sized for Small.
struct Small : ObjectPool<Small> {
    uint64_t word = 0;
};
struct Larger : Small {
    char more[64] = {};
};

struct Shared : ObjectPool<Shared> {
    uint64_t words[4] = {};
};

struct Refused : ObjectPool<Refused> {
    uint64_t word = 0;
};

class ObjectPoolOnABox : public kovtest::BoxTest {};

}  // namespace

TEST_F(ObjectPoolOnABox, APoolWhoseBlockCannotBeHadIsNotSetUpAndItsObjectsComeFromTheHeap) {
    // The limit has to be set and reloaded before Allocate runs. A thousand objects of at least 8
    // bytes need 8000 bytes or more, well over 4096, while the single object made below stays
    // under it.
    ASSERT_EQ(kernelStateSet("memory.fail-above", "4096"), OK);
    ASSERT_EQ(kernelStateReload(), OK);
    EXPECT_FALSE(Refused::Allocate(1000));
    EXPECT_EQ(Refused::pPoolBase, nullptr);
    Refused* one = new Refused;
    EXPECT_EQ(Refused::mAllocFromHeap, 1u);
    delete one;
    // A pool of zero entries is refused too.
    EXPECT_FALSE(Refused::Allocate(0));
}

TEST(ObjectPool, AnExhaustedPoolFallsBackToTheHeapAndReusesFreedSlots) {
    ASSERT_TRUE(Record::Allocate(3));
    // The second call answers true but changes nothing: the pool keeps its 3 entries and doesn't
    // grow to 5.
    EXPECT_TRUE(Record::Allocate(5));
    EXPECT_EQ(Record::mPoolEntries, 3u) << "a pool is set up once";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Record::pPoolBase) % 32, 0u);
    EXPECT_EQ(Record::mObjectSize, sizeof(Record));

    std::vector<Record*> pooled;
    for (int i = 0; i < 3; ++i) {
        pooled.push_back(new Record(i));
        EXPECT_TRUE(Record::InPool(pooled.back()));
    }
    // A fresh pool hands its slots out in ascending address order.
    EXPECT_EQ(static_cast<void*>(pooled[0]), Record::pPoolBase);
    EXPECT_LT(pooled[0], pooled[1]);
    EXPECT_LT(pooled[1], pooled[2]);
    EXPECT_EQ(Record::mAllocFromHeap, 0u);

    // The three slots are taken, so this fourth object comes from the heap. It is still aligned to
    // 32 bytes, and mAllocated counts it along with the pooled ones: 3 + 1 = 4.
    Record* heap = new Record(3);
    EXPECT_FALSE(Record::InPool(heap));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(heap) % 32, 0u);
    EXPECT_EQ(Record::mAllocFromHeap, 1u);
    EXPECT_EQ(Record::mAllocated, 4u);
    EXPECT_EQ(Record::mMaxAllocated, 4u);
    EXPECT_EQ(heap->value, 3);

    // Freeing the heap object leaves the free stack alone: the pool is still exhausted.
    delete heap;
    EXPECT_EQ(Record::mAllocated, 3u);
    // A null stack top means that no slot is free.
    EXPECT_EQ(Record::pStackTop, nullptr);

    // The most recently freed slot is handed out first.
    Record* const freed = pooled[1];
    delete freed;
    Record* again = new Record(7);
    EXPECT_EQ(again, freed);
    EXPECT_EQ(again->value, 7);
    pooled[1] = again;

    for (Record* r : pooled) {
        delete r;
    }
    EXPECT_EQ(Record::mAllocated, 0u);
    EXPECT_EQ(Record::mMaxAllocated, 4u) << "the high-water mark never falls";
    EXPECT_EQ(Record::mAllocFromHeap, 1u) << "the heap count is never decremented";
}

TEST(ObjectPool, WithoutAPoolEveryObjectComesFromTheHeapAndIsCounted) {
    Unsized* a = new Unsized;
    Unsized* b = new Unsized;
    EXPECT_EQ(Unsized::mAllocFromHeap, 2u);
    EXPECT_EQ(Unsized::mAllocated, 2u);
    delete a;
    delete b;

    std::ostringstream out;
    Unsized::DumpPoolInfo(out);
    // The entry count, base and object size read zero because nothing called Allocate for this
    // type, yet the counters below them still work.
    EXPECT_EQ(out.str(),
              "ObjectPool Info: mPoolEntries: 0 pPoolBase: 0x00000000 mObjectSize: 0\n"
              "Currently allocated: 0\n"
              "Max allocated: 2\n"
              "Allocated from the heap: 2\n"
              "\n");
}

TEST(ObjectPool, AnObjectLargerThanASlotComesFromTheHeap) {
    ASSERT_TRUE(Small::Allocate(4));
    // All four slots are free at this point, so it is the object's size, not a shortage, that
    // sends it to the heap.
    Larger* big = new Larger;
    EXPECT_FALSE(Small::InPool(big));
    EXPECT_EQ(Small::mAllocFromHeap, 1u);
    Small* small = new Small;
    EXPECT_TRUE(Small::InPool(small));
    delete big;
    delete small;
    EXPECT_EQ(Small::mAllocated, 0u);
}

TEST(ObjectPool, TasksAllocatingAtOnceShareThePoolWithoutLosingSlots) {
    // Four tasks holding 24 objects each can want 96 at once, more than the 64 slots, so the heap
    // fallback can come into play while slots are being recycled.
    constexpr uint32_t kSlots = 64;
    ASSERT_TRUE(Shared::Allocate(kSlots));
    constexpr int kTasks = 4;
    std::atomic<int> finished{0};
    for (int t = 0; t < kTasks; ++t) {
        ASSERT_NE(kovtest::spawnTask("tPoolUser",
                                     [&finished, t] {
                                         std::vector<Shared*> held;
                                         for (int round = 0; round < 2000; ++round) {
                                             for (int i = 0; i < 24; ++i) {
                                                 held.push_back(new Shared);
                                                 held.back()->words[0] = uint64_t(t);
                                             }
                                             for (Shared* s : held) {
                                                 // If one slot were handed to two tasks at the same
                                                 // time, the later writer's number would show up
                                                 // here.
                                                 EXPECT_EQ(s->words[0], uint64_t(t));
                                                 delete s;
                                             }
                                             held.clear();
                                         }
                                         // Counted after the task has deleted its last object, so
                                         // once all four have reported, mAllocated must be 0.
                                         ++finished;
                                     }),
                  ERROR);
    }
    ASSERT_TRUE(kovtest::eventually([&] { return finished == kTasks; }, 120));
    EXPECT_EQ(Shared::mAllocated, 0u);
    EXPECT_LE(Shared::mMaxAllocated, uint32_t(kTasks * 24));
    // Every slot is back: the whole pool can be taken again without touching the heap.
    uint32_t const heapBefore = Shared::mAllocFromHeap;
    // Taking 64 objects without deleting any shows a lost slot as a heap allocation, and InPool
    // would fail for it.
    std::vector<Shared*> all;
    for (uint32_t i = 0; i < kSlots; ++i) {
        all.push_back(new Shared);
        EXPECT_TRUE(Shared::InPool(all.back()));
    }
    EXPECT_EQ(Shared::mAllocFromHeap, heapBefore);
    for (Shared* s : all) {
        delete s;
    }
}
