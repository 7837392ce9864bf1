// The arena's heap: records whose addresses 32-bit fields keep.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "platform/Memory.h"
#include "platform/SharedData.h"

namespace {
uintptr_t at(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}
}  // namespace

TEST(ArenaHeapTest, BlocksLieInTheArenaAlignedAndAreReusedOnceFreed) {
    struct Case {
        size_t alignment, size;
    };
    // Forty blocks of one case are held at once, so a repeated address in the set means a live
    // block was given out again. The last case alone holds 40 MiB.
    for (Case c : {Case{32, 184}, Case{8, 1}, Case{64, 4096}, Case{32, 40000}, Case{4096, 1 << 20}}) {
        std::vector<void*> blocks;
        std::set<uintptr_t> seen;
        for (int i = 0; i < 40; ++i) {
            void* p = os::memalign32(c.alignment, c.size);
            ASSERT_NE(p, nullptr);
            EXPECT_GE(at(p), kArenaHeapBase);
            EXPECT_LE(at(p) + c.size, kArenaEnd);
            EXPECT_EQ(at(p) % c.alignment, 0u) << c.size;
            EXPECT_TRUE(seen.insert(at(p)).second) << "handed out twice";
            std::memset(p, 0xA5, c.size);
            blocks.push_back(p);
        }
        // The request that follows must return this same pointer, which is still in the vector, so
        // the loop below frees it once with the others and needs no entry for the new request.
        void* last = blocks.back();
        os::free32(last);
        EXPECT_EQ(os::memalign32(c.alignment, c.size), last)
            << "a freed block serves the next request of its size";
        for (void* p : blocks) {
            os::free32(p);
        }
    }
    // Other arguments are ordinary here, so the null has to come from the alignment: 8192 is twice
    // the largest one accepted above.
    EXPECT_EQ(os::memalign32(8192, 64), nullptr) << "alignment above a page";
}
