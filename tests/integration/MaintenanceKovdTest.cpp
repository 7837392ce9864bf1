// The maintenance console commands through kov on a running box with a loaded pack: the state and
// performance tables, the consistency check reporting on the array's console, the disk and host
// data commands' answers, and the system manager's commands whose step is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/BoxLayout.h"
#include "support/BoxPrograms.h"
#include "support/Helpers.h"
#include "support/KovdRun.h"
#include "support/NbdClient.h"
#include "util/HexPrint.h"

using kovtest::Child;
using kovtest::eventually;
using kovtest::readText;
using testing::HasSubstr;
using testing::Not;

namespace {

constexpr uint64_t kDiskBytes = 300000ull * 512;

class MaintenanceOnKovd : public ::testing::Test {
  protected:
    void SetUp() override {
        mBox = kovtest::makeBox(4, mDiskBytes);
        kovtest::useSmallRegions(mBox);
        kovtest::useTimeScale(mBox, 20);
        mKovd.start(mBox);
    }
    void TearDown() override {
        if (mKovd.running()) {
            mKovd.kill();
        }
        kovtest::removeBox(mBox);
    }
    // kov with these words: its output, its exit status in `status`.
    std::string kovStatus(std::vector<std::string> words, int& status) const {
        std::string const out = mBox + "/../kov.out";
        ::unlink(out.c_str());
        Child child;
        EXPECT_TRUE(child.start(kovtest::commandLine("kov", words), {{"KOV_BOX", mBox}}, out));
        int const ended = child.wait(300);
        status = WIFEXITED(ended) ? WEXITSTATUS(ended) : -1;
        return readText(out);
    }
    // The words' output, kov's status checked (0 for a command's 0, 1 for its -1).
    std::string kov(std::vector<std::string> words, int expected) const {
        int status = -1;
        std::string const out = kovStatus(words, status);
        EXPECT_EQ(status, expected) << words[0] << "\n" << out;
        return out;
    }

    uint64_t mDiskBytes = kDiskBytes;  // a derived fixture may change it before SetUp (sparse images)
    std::string mBox;
    kovtest::KovdRun mKovd;
};

TEST_F(MaintenanceOnKovd, LooksIntoTheManagersOfALoadedPack) {
    int status = -1;
    ASSERT_TRUE(eventually(
        [&] {
            return kovStatus({"perf", "list"}, status).find("No disk pack loaded.") == std::string::npos;
        },
        120))
        << mKovd.output();
    std::string const list = kov({"perf", "list"}, 0);
    EXPECT_THAT(list, HasSubstr("\nxor = XOR Perf info\n"));
    EXPECT_THAT(list, HasSubstr("\nListing of available Performance info complete\n"));
    EXPECT_THAT(kov({"perf", "sched"}, 0), HasSubstr("Background Task Scheduler Perf info\n"));
    EXPECT_THAT(kov({"perf", "deadlockWatchdog"}, 0), HasSubstr("DeadlockWatchdog Perf info\n"));
    std::string const dud = kov({"state", "dud"}, 0);
    EXPECT_THAT(dud, HasSubstr("DISK UTILIZATION MANAGER INFORMATION\n" + std::string(28, '-') + "\n"));
    EXPECT_THAT(kov({"state", "rmx"}, 1), HasSubstr("\nNo matching manager found\n"));

    kov({"metacheck", "ext", "zm", "verbose"}, 0);
    EXPECT_TRUE(
        eventually([&] { return mKovd.output().find("All checks passed.\n") != std::string::npos; }, 60))
        << mKovd.output();
    EXPECT_THAT(mKovd.output(), HasSubstr("Running external metacheck on module zm only\n"));

    EXPECT_THAT(kov({"SpinDownTime", "0"}, 1), HasSubstr("SpinDownTime  invalid\n"));
    EXPECT_THAT(kov({"SlotPowerCycle", "4"}, 1), HasSubstr("drive number is invalid\n"));
    EXPECT_THAT(kov({"ProtectionMode", "off"}, 1), HasSubstr("usage: ProtectionMode [on]\n"));
    EXPECT_THAT(kov({"wv"}, 0), HasSubstr("Windview logging stopped\n"));
    std::string const clt = kov({"dumpclt", "0", "0", "300"}, 0);
    EXPECT_THAT(clt, HasSubstr("Too many clusters requested; limiting request to 258 clusters\n"));
    EXPECT_THAT(kov({"crash"}, 1),
                HasSubstr("Append the word \"confirm\" to deliberately crash the system\n"));
}

// The system manager's commands when the step under them is refused: a slot's power switch the
// driver fails, a pack name the pack will not take, a LUN size the flash cannot store. kov exits 1
// after the command's own line, and what was asked for did not happen.
TEST_F(MaintenanceOnKovd, ACommandWhoseStepIsRefusedExitsOneAndChangesNothing) {
    ASSERT_EQ(kovtest::runProgram("kov", {"--wait", "120"}, {{"KOV_BOX", mBox}}, 150), 0) << mKovd.output();
    // The driver fails the slot's next power command: the disk stays in the pack.
    ASSERT_EQ(kovtest::runProgram("kovbox", {"fault", mBox, "3", "status=2,cmd=21,count=1"}), 0);
    std::string const removed = kov({"removeDisk", "3"}, 1);
    EXPECT_THAT(
        removed,
        HasSubstr(">>>> SM::removeDiskCommand: PowerDownDrive: Power-down command Failed with Error\n"));
    EXPECT_THAT(removed, Not(HasSubstr(". Removed Disk: 3")));

    // A name with a control character is refused by the pack, which keeps its own.
    std::string const named = kov({"setPackName", "bad\x01name"}, 1);
    EXPECT_THAT(named, HasSubstr("Set pack name returned completed with status StatusCode::BadCommand\n"));

    // The flash cannot store the new size (its rewrite's file is a folder): nothing is resized.
    std::string const blocker = mBox + "/flash/FlashConfigData.tmp";
    ASSERT_EQ(::mkdir(blocker.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((blocker + "/in").c_str(), 0755), 0);
    std::string const resized = kov({"resizeLuns", "2"}, 1);
    EXPECT_THAT(resized, HasSubstr("Attempting to resize LUNS to 2TiB\n"));
    EXPECT_THAT(resized, HasSubstr("LUN resizing returned StatusCode::InternalError\n"));
    ASSERT_EQ(::rmdir((blocker + "/in").c_str()), 0);
    ASSERT_EQ(::rmdir(blocker.c_str()), 0);
    EXPECT_THAT(readText(mBox + "/flash/FlashConfigData"), Not(HasSubstr("maxlunsize")));

    // The pack still has its four members (kovbox status exits 0 only for a healthy array), and
    // no resize began.
    int healthy = -1;
    std::string const status = kovtest::runOnBox(mBox, "kovbox", {"status", mBox}, &healthy);
    EXPECT_EQ(healthy, 0) << status;
    EXPECT_THAT(mKovd.output(), Not(HasSubstr("SM:ChangeLUNSize, waiting")));
}

// "dumplba" and "dumpclt" on LUN 0 as the host wrote it over NBD: an MBR with a partition at block
// 63 moves the partition's blocks by one, which "adjust" follows; a range is cut at the pack's
// highest LBA and one past it is refused; "dumpclt" lists at most 258 clusters.
class HostDataDumpsOnKovd : public MaintenanceOnKovd {
  protected:
    HostDataDumpsOnKovd() { mDiskBytes = 32ull << 30; }  // room for the host's writes
};

TEST_F(HostDataDumpsOnKovd, ReadWhatTheHostWrote) {
    kovtest::NbdClient client;
    ASSERT_TRUE(eventually([&] { return client.open(mBox, "lun0"); }, 120)) << mKovd.output();
    std::vector<uint8_t> mbr(512);
    mbr[446 + 4] = 0x83;
    mbr[446 + 8] = 63;              // the first block, little-endian
    mbr[446 + 12] = uint8_t(1000);  // 1000 blocks
    mbr[446 + 13] = uint8_t(1000 >> 8);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    ASSERT_EQ(client.call(kovtest::nbd::kCmdWrite, 0, 512, &mbr), 0u);
    ASSERT_EQ(client.call(kovtest::nbd::kCmdFlush, 0, 0), 0u);
    std::vector<uint8_t> block(512);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = uint8_t(i * 7 + 3);
    }
    ASSERT_EQ(client.call(kovtest::nbd::kCmdWrite, 63 * 512, 512, &block), 0u);
    ASSERT_EQ(client.call(kovtest::nbd::kCmdFlush, 0, 0), 0u);
    auto dumped = [](std::vector<uint8_t> const& bytes) {
        std::ostringstream out;
        byteDump(bytes.data(), static_cast<unsigned long>(bytes.size()), out);
        return out.str();
    };

    EXPECT_THAT(kov({"dumplba", "0", "0x3F", "1", "adjust"}, 0),
                HasSubstr("Reading LUN 0 LBA 0x0000000000000040-0x0000000000000040 (1 sectors) via cache \n" +
                          dumped(block)));
    EXPECT_THAT(kov({"dumplba", "0", "0x3F", "1", "fromdisk", "adjust"}, 0),
                HasSubstr("Reading LUN 0 LBA 0x0000000000000040-0x0000000000000040 (1 sectors) via cache "
                          "(and invalidate) \n" +
                          dumped(block)));
    EXPECT_THAT(kov({"dumplba", "0", "63"}, 0),
                HasSubstr("Reading LUN 0 LBA 0x000000000000003f-0x000000000000003f (1 sectors) via cache \n" +
                          dumped(std::vector<uint8_t>(512))))
        << "unadjusted, the internal block 63, never written";

    // The pack's highest LBA, as the state report shows it.
    std::string const state = kov({"state", "all"}, 0);
    size_t const shown = state.find(" MAXLBA : 0x");
    ASSERT_NE(shown, std::string::npos) << state;
    uint64_t const highest = std::stoull(state.substr(shown + 10), nullptr, 16);
    std::ostringstream last;
    last << "Reading LUN 0 LBA " << HexPrint(highest - 1, false) << "-" << HexPrint(highest, false)
         << " (2 sectors) via cache \n";
    EXPECT_THAT(kov({"dumplba", "0", std::to_string(highest - 1), "0x10"}, 0), HasSubstr(last.str()));
    EXPECT_THAT(kov({"dumplba", "0", std::to_string(highest + 1)}, 0),
                HasSubstr("read failed : status code StatusCode::CATM_LBAOutOfRange\n"))
        << "a block past the last one is not shown as zeros";

    std::string const clt = kov({"dumpclt", "0", "0", "300"}, 0);
    EXPECT_THAT(clt, HasSubstr("Too many clusters requested; limiting request to 258 clusters\n"
                               "Reading CLT entries for LUN 0 LBA 0x0000000000000000 - "
                               "0x000000000000080f (258 clusters) via cache \n"));
    size_t lines = 0;
    for (size_t at = clt.find("\nLBA: "); at != std::string::npos; at = clt.find("\nLBA: ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 258u) << clt;
    EXPECT_THAT(clt, HasSubstr("\nLBA: 0x0000000000000808 using cluster at zone 0 clusterNum 0x00000000 "
                               "hash 0x00000000 timestamp 0x00000000\n"))
        << "a cluster never written";
    EXPECT_THAT(kov({"dumpclt", "0", "8", "1", "fromdisk"}, 0),
                HasSubstr("(1 clusters) via cache (and invalidate) \n"));
}

}  // namespace
