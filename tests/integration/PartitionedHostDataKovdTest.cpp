// A partitioned LUN through a running kovd over NBD: the host writes an MBR with a partition at
// block 63 (which the array moves on to a cluster boundary) and flushes it, then nbdcopy writes the
// whole image, partition and pattern, in 1 MiB requests with 16 in flight, so that requests cross
// from the table's area into the partition; what reads back equals the image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/NbdWire.h"
#include "support/Helpers.h"
#include "support/KovdRun.h"
#include "support/NbdClient.h"
#include "support/Tools.h"

namespace nbd = kovtest::nbd;

namespace {

constexpr uint32_t kImageBytes = 32 << 20;
constexpr uint32_t kReadBytes = 128 << 10;

class PartitionedHostDataKovd : public ::testing::Test {
  protected:
    void SetUp() override {
        mBox = kovtest::makeBox(4, 32ull << 30);
        kovtest::useTimeScale(mBox, 20);
    }
    void TearDown() override {
        mClient.close();
        if (mStarted) {
            mKovd.stop();
            EXPECT_EQ(mKovd.output().find("Assertion failed"), std::string::npos) << mKovd.output();
        }
        kovtest::removeBox(mBox);
    }

    void start() {
        mKovd.start(mBox);
        mStarted = true;
        ASSERT_TRUE(kovtest::eventually([&] { return mClient.open(mBox, "lun0"); }, 120)) << mKovd.output();
    }
    // An image whose partition at 63 (to the image's end, type 0x83) holds random bytes.
    std::vector<uint8_t> makeImage(std::string const& path) {
        std::vector<uint8_t> bytes(kImageBytes);
        std::mt19937 random(53);
        for (size_t at = 63 * 512; at < bytes.size(); ++at) {
            bytes[at] = uint8_t(random());
        }
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
        int status = -1;
        std::string const said = kovtest::RunTool(
            "printf 'label: dos\\nunit: sectors\\n\\nstart=63, type=83\\n' | sfdisk -q --no-reread "
            "--no-tell-kernel '" +
                path + "' 2>&1",
            &status);
        EXPECT_EQ(status, 0) << said;
        std::ifstream in(path, std::ios::binary);
        in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
        return bytes;
    }
    std::string mBox;
    kovtest::KovdRun mKovd;
    bool mStarted = false;
    kovtest::NbdClient mClient;
};

TEST_F(PartitionedHostDataKovd, AnImageWithAPartitionAt63CopiedIn1MiBRequestsReadsBackEqual) {
    KOV_REQUIRE_TOOL("sfdisk", "fdisk");
    KOV_REQUIRE_TOOL("nbdcopy", "libnbd-bin");
    std::string const image = mBox + "/../partitioned.img";
    std::vector<uint8_t> const bytes = makeImage(image);
    ASSERT_EQ(bytes[510], 0x55);
    ASSERT_EQ(bytes[511], 0xAA);
    start();

    std::vector<uint8_t> table(bytes.begin(), bytes.begin() + 512);
    ASSERT_EQ(mClient.call(nbd::kCmdWrite, 0, 512, &table), 0u);
    ASSERT_EQ(mClient.call(nbd::kCmdFlush, 0, 0), 0u);

    std::string const uri = "nbd+unix:///lun0?socket=" + mBox + "/nbd.sock";
    int status = -1;
    std::string const said = kovtest::RunTool(
        "nbdcopy --flush --connections=1 --request-size=1048576 "
        "--requests=16 '" +
            image + "' '" + uri + "' 2>&1",
        &status);
    ASSERT_EQ(status, 0) << said;

    std::string const back = mBox + "/../back.img";
    {
        std::ofstream out(back, std::ios::binary);
        for (uint32_t at = 0; at < kImageBytes; at += kReadBytes) {
            std::vector<uint8_t> piece;
            ASSERT_EQ(mClient.call(nbd::kCmdRead, at, kReadBytes, &piece), 0u) << at;
            piece.resize(kReadBytes);
            out.write(reinterpret_cast<char const*>(piece.data()), std::streamsize(piece.size()));
        }
    }
    std::string const compared = kovtest::RunTool("cmp '" + image + "' '" + back + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << compared;
}

}  // namespace
