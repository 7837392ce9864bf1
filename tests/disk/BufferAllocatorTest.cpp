/*
 * Checks a pool of equal-sized buffers: the order it hands them out in, what it does with
 * addresses that are not its own, and whether tasks sharing it can hold one buffer at the same
 * time. Blocks leave through GetBlock and come back through FreeBlock, and a null block means that
 * none is left. Expected addresses are worked out from the first block a new pool gives.
 */
#include "disk/BufferAllocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

#include "support/Helpers.h"

namespace {

TEST(BufferAllocator, HandsOutTheAreaInOrderThenLastFreedFirst) {
    BufferAllocator a(8, 4096);
    std::vector<unsigned char*> got;
    for (int i = 0; i < 8; ++i) {
        got.push_back(static_cast<unsigned char*>(a.GetBlock()));
        ASSERT_NE(got.back(), nullptr);
        EXPECT_EQ(got.back(), got[0] + i * 4096);
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(got[0]) % 32, 0u);
    EXPECT_EQ(a.GetBlock(), nullptr);

    a.FreeBlock(got[0] + 4096);
    EXPECT_EQ(a.GetBlock(), got[0] + 4096);
    // Offset 4100 / 4096 is index 1, so the whole of buffer 1 goes back, and GetBlock later
    // returns its start, got[1].
    a.FreeBlock(got[0] + 4100);  // inside buffer 1
    a.FreeBlock(got[3]);
    EXPECT_EQ(a.GetBlock(), got[3]);
    EXPECT_EQ(a.GetBlock(), got[1]);
    EXPECT_EQ(a.GetBlock(), nullptr);
}

TEST(BufferAllocator, IgnoresAddressesItDidNotHandOut) {
    BufferAllocator a(8, 4096);
    auto* first = static_cast<unsigned char*>(a.GetBlock());
    a.FreeBlock(first);
    a.FreeBlock(first);             // given back twice
    a.FreeBlock(first + 8 * 4096);  // just past the area
    a.FreeBlock(first - 1);         // below it
    int local;
    a.FreeBlock(&local);
    std::set<void*> distinct;
    for (int i = 0; i < 8; ++i) {
        distinct.insert(a.GetBlock());
    }
    // Had the repeated free listed the buffer twice, one address would come out twice and the set
    // would hold fewer than 8.
    EXPECT_EQ(distinct.size(), 8u);
    EXPECT_EQ(distinct.count(nullptr), 0u);
    EXPECT_EQ(a.GetBlock(), nullptr);
}

TEST(BufferAllocator, TasksShareItSafely) {
    BufferAllocator a(4, 512);
    auto* base = static_cast<unsigned char*>(a.GetBlock());
    a.FreeBlock(base);
    std::atomic<int> holders[4] = {};
    std::atomic<int> clashes{0};
    std::atomic<int> running{6};
    for (int t = 0; t < 6; ++t) {
        kovtest::spawnTask("tBufTest", [&] {
            for (int i = 0; i < 500; ++i) {
                auto* b = static_cast<unsigned char*>(a.GetBlock());
                if (b == nullptr) {
                    continue;
                }
                std::atomic<int>& h = holders[(b - base) / 512];
                if (h.fetch_add(1) != 0) {
                    clashes++;  // another task holds the same buffer
                }
                // The count must drop before the free: once freed, the buffer may go to another
                // task, which would see the old count as a clash.
                h.fetch_sub(1);
                a.FreeBlock(b);
            }
            running--;
        });
    }
    ASSERT_TRUE(kovtest::eventually([&] { return running == 0; }, 60));
    EXPECT_EQ(clashes, 0);
}

}  // namespace
