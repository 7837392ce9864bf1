// The LUN accessor on a loaded pack: reads extended to 64-sector ends into the host-data cache,
// whole-block buffers only, and writes that are on the disks when they answer.
#include <gmock/gmock.h>

#include <unistd.h>

#include "host/LuAccessor.h"
#include "platform/Process.h"
#include "support/Helpers.h"
#include "support/HostDataFixture.h"

namespace {

class LuAccessorPath : public hostdata::HostDataTest {
  protected:
    std::vector<uint8_t> readRaw(uint64_t lba, size_t bytes) {
        std::vector<uint8_t> out(bytes);
        DataBuffer buffer{uint32_t(bytes), out.data()};
        EXPECT_EQ(LuAccessor(0).ReadRaw(buffer, lba), StatusCode::Success) << lba;
        return out;
    }
    // Whether [lba, lba + count) is cached: read without any disk read.
    bool cached(uint64_t lba, uint32_t count) {
        // The probe is itself a read and may fill the cache on a miss, so a range can be asked
        // about only once after the cache is made.
        clearReads();
        read(0, lba, count);
        return reads() == 0;
    }
};

TEST_F(LuAccessorPath, ReadsEndOnASixtyFourSectorBoundaryInTheCache) {
    std::vector<uint8_t> const data = pattern(256 * 512, 12);
    ASSERT_EQ(write(0, 0, data), StatusCode::Success);
    // The ends round up to a multiple of 64: block 0 alone ends at 1 and goes on to 64, block 100
    // ends at 101 and goes on to 128, and 64 blocks from 64 end at 128 already.
    struct Case {
        uint64_t lba;
        size_t bytes;
        uint64_t cachedEnd;  // the read's end as extended
    } const cases[] = {{0, 512, 64}, {100, 512, 128}, {64, 32768, 128}};
    for (Case const& c : cases) {
        // The cache may hold blocks from the previous case, which would hide how far this read was
        // extended.
        dropCache();
        makeCache();
        std::vector<uint8_t> const got = readRaw(c.lba, c.bytes);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + c.lba * 512)) << c.lba;
        EXPECT_TRUE(cached(c.lba, uint32_t(c.cachedEnd - c.lba))) << c.lba;
        EXPECT_FALSE(cached(c.cachedEnd, 8)) << "not extended past " << c.cachedEnd;
    }
}

TEST_F(LuAccessorPath, AWriteIsOnTheDisksWhenItAnswers) {
    std::vector<uint8_t> const data = pattern(3 * 512, 13);
    DataBuffer buffer{uint32_t(data.size()), const_cast<uint8_t*>(data.data())};
    ASSERT_EQ(LuAccessor(0).Write(buffer, 1000), StatusCode::Success);
    EXPECT_FALSE(entries(0, 1000, 1)[0].HasNoCluster()) << "the CAT maps it already";
    EXPECT_FALSE(cached(1000, 3)) << "nothing of it stays in the cache";
    EXPECT_EQ(readRaw(1000, data.size()), data);
    // The reads above may have cached the blocks; with a new cache the last read has to come from
    // the disks.
    dropCache();
    makeCache();
    EXPECT_EQ(readRaw(1000, data.size()), data);
}

TEST_F(LuAccessorPath, ABufferOfPartBlocksIsAFatalAssertion) {
    auto const partBlocks = [] {
        ::dup2(2, 1);
        // One block and one byte, the smallest excess over a whole block.
        std::vector<uint8_t> bytes(513);
        DataBuffer buffer{uint32_t(bytes.size()), bytes.data()};
        (void)LuAccessor(0).ReadRaw(buffer, 0);
        // Reached only if the assertion did not fire; the exit code 0 then fails the test.
        kovtest::exitChild(0);
    };
    EXPECT_EXIT(partBlocks(), testing::ExitedWithCode(kExitFatal),
                "dataBuffer.GetLength\\(\\) % LogicalBlock::StandardSize");
}

}  // namespace
