/*
 * Compares the heap statistics before, during and after two allocations, one from new and one from
 * os::memalign, so both ways must be counted.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "platform/Memory.h"

namespace {
char* volatile gKeep;  // keeps the compiler from eliding the allocation
}

TEST(Memory, EveryHeapAllocationIsCounted) {
    MEM_PART_STATS before{}, during{}, after{};
    ASSERT_EQ(memInfoGet(&before), OK);
    gKeep = new char[1 << 20];
    void* aligned = os::memalign(512, 4096);
    ASSERT_EQ(memInfoGet(&during), OK);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 512, 0u);
    // The 64 KiB of slack allows for other heap memory being released between the two readings.
    EXPECT_GE(during.numBytesAlloc, before.numBytesAlloc + (1 << 20) + 4096 - 65536);
    EXPECT_GE(during.maxBytesAlloc, during.numBytesAlloc);
    EXPECT_GT(during.numBytesFree, 0u);
    delete[] gKeep;
    os::free(aligned);
    ASSERT_EQ(memInfoGet(&after), OK);
    EXPECT_LT(after.numBytesAlloc, during.numBytesAlloc - (1 << 19));
    EXPECT_EQ(memInfoGet(nullptr), ERROR);
}
