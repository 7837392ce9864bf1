// A LUN resized with the pack loaded, by the console's "resizeLuns" and by the host's RESIZE_LUNS
// with the panel's button held: what the host wrote before is gone, LBA 0 reads as zeros, the export
// has the new size, and the orderly stop that follows finds every cache consistent with the disks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/NbdWire.h"
#include "support/Helpers.h"
#include "support/NbdClient.h"

using kovtest::Child;
using kovtest::eventually;
using kovtest::readText;
using testing::HasSubstr;
namespace nbd = kovtest::nbd;

namespace {

constexpr uint32_t kPiece = 128 << 10;
constexpr uint32_t kWritten = 4 << 20;
constexpr uint64_t kTiB = 1ull << 40;

class LunResizeKovd : public ::testing::Test {
  protected:
    // Sparse disks big enough for the pack's pool of ready zones and its CAT zones.
    void SetUp() override {
        mBox = kovtest::makeBox(4, 32ull << 30);
        kovtest::useTimeScale(mBox, 20);  // kovd's start, stop and reboot wait out intervals
    }
    void TearDown() override {
        mClient.close();
        if (mKovd.pid() > 0 && mRunning) {
            mKovd.signal(SIGKILL);
            mKovd.wait(60);
        }
        kovtest::removeBox(mBox);
    }

    void start() {
        ::truncate(output().c_str(), 0);
        ASSERT_TRUE(mKovd.start({kovtest::programPath("kovd")}, {{"KOV_BOX", mBox}}, output()));
        mRunning = true;
        open();
        // The host is let in before the start's last steps; the console answers after them.
        std::string said;
        ASSERT_EQ(run("kov", {"--wait", "120"}, said), 0) << said;
    }
    // Connects to lun0 once the host is let in; the export's details in mExport.
    void open() {
        mClient.close();
        ASSERT_TRUE(eventually([&] { return mClient.open(mBox, "lun0", &mExport); }, 120)) << printedEnd();
    }
    // SIGTERM: an orderly stop whose checks all pass.
    void stop() {
        mClient.close();
        mKovd.signal(SIGTERM);
        int const status = mKovd.wait(120);
        mRunning = false;
        std::string const printed = readText(output());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << printedEnd();
        EXPECT_EQ(printed.find("CLT_CachedDataNotConsistent"), std::string::npos) << printedEnd();
        EXPECT_EQ(printed.find("Assertion failed"), std::string::npos) << printedEnd();
    }

    void write(std::vector<uint8_t> const& data) {
        for (uint32_t at = 0; at < data.size(); at += kPiece) {
            std::vector<uint8_t> piece(data.begin() + at, data.begin() + at + kPiece);
            ASSERT_EQ(mClient.call(nbd::kCmdWrite, at, kPiece, &piece), 0u) << at;
        }
    }
    void writeAndFlush(std::vector<uint8_t> const& data) {
        write(data);
        ASSERT_EQ(mClient.call(nbd::kCmdFlush, 0, 0), 0u);
    }
    // kov resizeLuns 1, answered with success.
    void resizeToOneTiB() {
        std::string said;
        ASSERT_EQ(run("kov", {"resizeLuns", "1"}, said), 0) << said;
        EXPECT_THAT(said, HasSubstr("LUN resizing returned StatusCode::Success")) << printedEnd();
    }
    std::vector<uint8_t> readBack(uint32_t bytes, uint32_t from = 0) {
        std::vector<uint8_t> back;
        for (uint32_t at = from; at < from + bytes; at += kPiece) {
            std::vector<uint8_t> piece;
            EXPECT_EQ(mClient.call(nbd::kCmdRead, at, kPiece, &piece), 0u) << at;
            piece.resize(kPiece);
            back.insert(back.end(), piece.begin(), piece.end());
        }
        return back;
    }

    // The number printed in hexadecimal after the last `line` kovd printed; 0 when there is none.
    uint64_t lastReported(std::string const& line) const {
        std::string const printed = readText(output());
        size_t const at = printed.rfind(line);
        return at == std::string::npos ? 0 : std::stoull(printed.substr(at + line.size(), 16), nullptr, 16);
    }
    // The LUN's size in bytes as the CAT's last load posted it.
    uint64_t reportedLunBytes() const { return lastReported("CAT: LUN size is 0x") * 512; }
    // A program of the build with these words; its exit status (-1 when it did not exit) and
    // output.
    int run(char const* program, std::vector<std::string> const& words, std::string& said) {
        std::string const out = mBox + "/../run.out";
        ::unlink(out.c_str());
        Child child;
        EXPECT_TRUE(child.start(kovtest::commandLine(program, words), {{"KOV_BOX", mBox}}, out));
        int const status = child.wait(300);
        said = readText(out);
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string output() const { return mBox + "/../kovd.out"; }
    // The end of what kovd printed, for a failure's report.
    std::string printedEnd() const {
        std::string const printed = readText(output());
        return printed.substr(printed.size() > 8000 ? printed.size() - 8000 : 0);
    }

    std::string mBox;
    Child mKovd;
    bool mRunning = false;
    kovtest::NbdClient mClient;
    kovtest::NbdClient::Export mExport;
};

TEST_F(LunResizeKovd, TheConsolesResizeLeavesNoneOfTheOldDataCached) {
    std::vector<uint8_t> const data = kovtest::randomBytes(2 * kWritten, 71);
    start();
    uint64_t const before = mExport.size;
    writeAndFlush(data);
    // Read in order, the first half is cached and the read-ahead holds some of the second.
    ASSERT_TRUE(readBack(kWritten) == std::vector<uint8_t>(data.begin(), data.begin() + kWritten));

    resizeToOneTiB();
    uint64_t const highest = lastReported("SM: changed LUN size to 0x");
    EXPECT_GT(highest, 0u);
    EXPECT_LT(highest, kTiB / 512) << "at most the 1 TiB asked for";
    open();
    EXPECT_NE(mExport.size, before);
    EXPECT_EQ(mExport.size, (highest + 1) * 512) << "the size the resize posted";
    EXPECT_EQ(mExport.size, reportedLunBytes());
    EXPECT_TRUE(readBack(kWritten, kWritten) == std::vector<uint8_t>(kWritten, 0))
        << "a released LUN reads as zeros, where it was read ahead too";
    EXPECT_TRUE(readBack(kWritten) == std::vector<uint8_t>(kWritten, 0));
    // The new table takes writes again, in a CAT zone that may be the released one's number.
    std::vector<uint8_t> const later = kovtest::randomBytes(kWritten, 73);
    writeAndFlush(later);
    EXPECT_TRUE(readBack(kWritten) == later);
    stop();
}

// Writes answered but still staged when the resize begins are written before the release: none
// lands in the new table.
TEST_F(LunResizeKovd, WritesStillStagedAtTheResizeAreGoneAfterIt) {
    constexpr uint32_t kStaged = 8 * kWritten;  // more than the write-behind does before kov runs
    start();
    write(kovtest::randomBytes(kStaged, 74));
    resizeToOneTiB();
    open();
    EXPECT_TRUE(readBack(kStaged) == std::vector<uint8_t>(kStaged, 0));
    stop();
}

// RESIZE_LUNS to another size with the button held reboots and clears the disks at the next start.
TEST_F(LunResizeKovd, TheHostsResizeWithTheButtonHeldLeavesNoneOfTheOldData) {
    std::vector<uint8_t> const data = kovtest::randomBytes(kWritten, 72);
    start();
    uint64_t const before = mExport.size;
    writeAndFlush(data);
    ASSERT_TRUE(readBack(kWritten) == data);

    std::string said;
    ASSERT_EQ(run("kovbox", {"button", mBox, "confirm", "30"}, said), 0) << said;
    ASSERT_EQ(run("kovbox", {"mgmt", mBox, "ea10000f000000000000", "00000001"}, said), 0) << said;
    EXPECT_THAT(said, HasSubstr("status 0 code 0x0\n"));
    mClient.close();
    int const status = mKovd.wait(120);
    mRunning = false;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << "\n" << printedEnd();
    EXPECT_THAT(readText(output()), HasSubstr("TiB to 1TiB and rebooting!"));

    start();
    EXPECT_THAT(readText(output()), HasSubstr("ClearDisk(final) = 1"));
    EXPECT_NE(mExport.size, before);
    EXPECT_LE(mExport.size, kTiB);
    EXPECT_EQ(mExport.size, reportedLunBytes()) << "the size the new CAT posted";
    EXPECT_TRUE(readBack(kWritten) == std::vector<uint8_t>(kWritten, 0)) << "a cleared LUN reads as zeros";
    stop();
}

}  // namespace
