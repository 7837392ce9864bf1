// Host data through a running kovd over NBD: what the host wrote reads back, while kovd runs and
// after an orderly stop and a new start, flushed or not (an orderly stop writes what was answered).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/ControlSocket.h"
#include "platform/NbdWire.h"
#include "support/Helpers.h"
#include "support/NbdClient.h"

using kovtest::Child;
using kovtest::eventually;
using kovtest::readText;
namespace nbd = kovtest::nbd;

namespace {

constexpr uint32_t kWriteBytes = 128 << 10;
constexpr uint32_t kFlushedBytes = 8 << 20;
constexpr uint32_t kTotalBytes = 16 << 20;

class HostDataKovd : public ::testing::Test {
  protected:
    // Sparse disks big enough for the pack's pool of ready zones and a CAT zone beside it.
    void SetUp() override { mBox = kovtest::makeBox(4, 32ull << 30); }
    void TearDown() override {
        if (mKovd.pid() > 0) {
            stop();
        }
        kovtest::removeBox(mBox);
    }

    void start() {
        ASSERT_TRUE(mKovd.start({kovtest::programPath("kovd")}, {{"KOV_BOX", mBox}}, output()));
        ASSERT_TRUE(eventually([&] { return mClient.open(mBox, "lun0"); }, 120)) << readText(output());
    }
    void stop() {
        mClient.close();
        mKovd.signal(SIGTERM);
        EXPECT_EQ(mKovd.wait(120), 0) << readText(output());
        EXPECT_EQ(readText(output()).find("Assertion failed"), std::string::npos) << readText(output());
    }
    std::vector<uint8_t> readBack(uint32_t bytes) {
        std::vector<uint8_t> back;
        for (uint32_t at = 0; at < bytes; at += kWriteBytes) {
            std::vector<uint8_t> piece;
            EXPECT_EQ(mClient.call(nbd::kCmdRead, at, kWriteBytes, &piece), 0u) << at;
            piece.resize(kWriteBytes);
            back.insert(back.end(), piece.begin(), piece.end());
        }
        return back;
    }
    std::string output() const { return mBox + "/../kovd.out"; }

    std::string mBox;
    Child mKovd;
    kovtest::NbdClient mClient;
};

TEST_F(HostDataKovd, WritesReadBackWhileRunningAndAfterAnOrderlyStopAndAStart) {
    std::vector<uint8_t> data(kTotalBytes);
    std::mt19937 random(40);
    for (uint8_t& b : data) {
        b = uint8_t(random());
    }
    start();
    for (uint32_t at = 0; at < kTotalBytes; at += kWriteBytes) {
        std::vector<uint8_t> piece(data.begin() + at, data.begin() + at + kWriteBytes);
        ASSERT_EQ(mClient.call(nbd::kCmdWrite, at, kWriteBytes, &piece), 0u) << at;
        if (at + kWriteBytes == kFlushedBytes) {
            ASSERT_EQ(mClient.call(nbd::kCmdFlush, 0, 0), 0u);
        }
    }
    EXPECT_TRUE(readBack(kTotalBytes) == data) << "read back while running";
    stop();

    start();
    EXPECT_TRUE(readBack(kTotalBytes) == data) << "the flushed half and the answered rest, after a start";
    std::vector<uint8_t> beyond;
    ASSERT_EQ(mClient.call(nbd::kCmdRead, kTotalBytes, kWriteBytes, &beyond), 0u);
    EXPECT_EQ(beyond, std::vector<uint8_t>(kWriteBytes, 0)) << "never written: zeros";
}

}  // namespace
