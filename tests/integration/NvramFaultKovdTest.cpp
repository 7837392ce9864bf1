// NVRAM that refuses its stores for a while under a host write load, through a running kovd: the
// commits of the writes in that time are refused and taken back, and once NVRAM works again every
// write and flush is answered, with no cluster handed out twice.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/BoxControl.h"
#include "platform/ControlSocket.h"
#include "platform/NbdWire.h"
#include "support/Helpers.h"
#include "support/KovdLoadFixture.h"
#include "support/NbdClient.h"

using kovtest::eventually;
namespace nbd = kovtest::nbd;

namespace {

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kMaxWrite = 128 << 10;
constexpr uint64_t kSpanBytes = 16ull << 20;  // overlapping rewrites free the clusters they replace

// The load tests' box and kovd, with a client of our own.
class NvramFaultKovd : public kovtest::KovdLoadTest {
  protected:
    void TearDown() override {
        mClient.close();
        KovdLoadTest::TearDown();
    }

    // The box's NVRAM fault, taken by the running kovd at once.
    void nvramFault(std::string const& text) {
        ASSERT_EQ(boxStateSet(mBox, "nvram.fault", text), 0);
        std::string reply;
        ASSERT_TRUE(controlSend(mBox, "reload", &reply)) << reply;
    }
    // One write of fresh bytes, 4 KiB to kMaxWrite at a 4 KiB boundary of the span: the server's
    // error (0 answered).
    uint32_t write() {
        auto const pick = [&](uint64_t low, uint64_t high) {
            return std::uniform_int_distribution<uint64_t>(low, high)(mRandom);
        };
        uint64_t const at = pick(0, kSpanBytes / kBlock - kMaxWrite / kBlock) * kBlock;
        uint32_t const length = uint32_t(pick(1, kMaxWrite / kBlock) * kBlock);
        std::vector<uint8_t> data = kovtest::randomBytes(length, uint32_t(mRandom()));
        return mClient.call(nbd::kCmdWrite, at, length, &data);
    }

    kovtest::NbdClient mClient;
    std::mt19937 mRandom{91};
};

TEST_F(NvramFaultKovd, WritesAndFlushesAreAnsweredAgainOnceNvramWorks) {
    mKovd.start(mBox);
    ASSERT_TRUE(eventually([&] { return mClient.open(mBox, "lun0"); }, 120)) << mKovd.output();
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(write(), 0u) << i << "\n" << mKovd.output();
    }
    ASSERT_EQ(mClient.call(nbd::kCmdFlush, 0, 0), 0u) << mKovd.output();

    // Staged writes are answered before their write-behind: a refused commit fails the next flush.
    nvramFault("fail 1");
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 500; ++i) {
            ASSERT_NE(write(), UINT32_MAX) << "the connection broke\n" << mKovd.output();
        }
        ASSERT_NE(mClient.call(nbd::kCmdFlush, 0, 0), UINT32_MAX) << mKovd.output();
    }
    nvramFault("");
    EXPECT_NE(mKovd.output().find("NVRAM WRITE FAILED"), std::string::npos) << "the fault refused no commit";
    // The FLUSH the client sends after a failed one's reply still fails for the loss that one
    // told of; it covers only writes made during the fault.
    ASSERT_NE(mClient.callAfterAPause(nbd::kCmdFlush, 0, 0), UINT32_MAX) << mKovd.output();

    size_t const cleared = mKovd.output().size();
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 500; ++i) {
            ASSERT_EQ(write(), 0u) << "write " << i << " after NVRAM works again\n"
                                   << mKovd.output().substr(cleared);
        }
        EXPECT_EQ(mClient.call(nbd::kCmdFlush, 0, 0), 0u) << "a write after NVRAM works again was lost\n"
                                                          << mKovd.output().substr(cleared);
    }
    // A cluster the disks keep allocated was never pooled again, during the fault or after it.
    std::string const output = mKovd.output();
    EXPECT_EQ(output.find("already in target state"), std::string::npos) << output.substr(cleared);
    EXPECT_EQ(output.find("CM_ClusterAlreadyAllocated"), std::string::npos) << output.substr(cleared);
    mClient.close();
    mKovd.stop();
}

}  // namespace
