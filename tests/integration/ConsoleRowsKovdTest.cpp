// A first start of a new pack through kovd, as a person runs it: every start checkpoint is made
// and the bar fills; then, after a host write, each console row shows its own manager's figures
// (through build/kov) and the slot records carry the drives' temperatures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/NbdWire.h"
#include "support/BoxPrograms.h"
#include "support/Helpers.h"
#include "support/NbdClient.h"

using kovtest::Child;
using kovtest::eventually;
using kovtest::readText;
using testing::HasSubstr;
namespace nbd = kovtest::nbd;

namespace {

class ConsoleRowsKovd : public ::testing::Test {
  protected:
    // Sparse disks big enough for a pack (its pool of ready zones and a CAT zone).
    void SetUp() override {
        mBox = kovtest::makeBox(4, 32ull << 30);
        kovtest::useTimeScale(mBox, 20);
    }
    void TearDown() override {
        mClient.close();
        if (mKovd.pid() > 0) {
            mKovd.signal(SIGTERM);
            EXPECT_EQ(mKovd.wait(120), 0) << printed();
        }
        kovtest::removeBox(mBox);
    }

    std::string file(char const* name) const { return mBox + "/../" + name; }
    std::string printed() const { return readText(file("kovd.out")); }
    // What one run of a program of the box printed ("" when it did not end with status 0).
    std::string run(char const* program, std::vector<std::string> const& words) const {
        int status = 0;
        std::string const out = kovtest::runOnBox(mBox, program, words, &status);
        return status == 0 ? out : std::string();
    }
    std::string kov(std::string const& line) const {
        std::vector<std::string> words;
        for (size_t at = 0; at < line.size();) {
            size_t const end = line.find(' ', at);
            words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? line.size() : end + 1;
        }
        return run("kov", words);
    }
    std::string mBox;
    Child mKovd;
    kovtest::NbdClient mClient;
};

TEST_F(ConsoleRowsKovd, AFirstStartFillsTheBarAndEachRowShowsItsManagersFigures) {
    ASSERT_TRUE(mKovd.start({kovtest::programPath("kovd")}, {{"KOV_BOX", mBox}}, file("kovd.out")));
    ASSERT_TRUE(eventually([&] { return mClient.open(mBox, "lun0"); }, 120)) << printed();
    // The host is let in before the start's last steps, and the console answers "starting up" until
    // they end: kov --wait waits for both.
    ASSERT_FALSE(kov("--wait 60").empty()) << printed();

    std::string const start = printed();
    EXPECT_THAT(start, HasSubstr("DPM::chooseCandidatePack: CREATING A NEW DISK PACK"));
    EXPECT_EQ(kovtest::checkpointsPrinted(start).size(), 55u) << start;
    EXPECT_THAT(start, HasSubstr("READ-ONLY load complete\t["));
    EXPECT_THAT(start, HasSubstr("LD critical check complete\t["));
    EXPECT_THAT(start, HasSubstr("HRManager LoadDiskPack passed\t[**********]\n"));

    std::vector<uint8_t> const data(128 << 10, 0x5A);
    std::vector<uint8_t> piece = data;
    ASSERT_EQ(mClient.call(nbd::kCmdWrite, 0, uint32_t(data.size()), &piece), 0u);
    ASSERT_EQ(mClient.call(nbd::kCmdFlush, 0, 0), 0u);

    // Each row with a figure only its manager keeps.
    struct Row {
        char const* command;
        char const* shows;
    } const rows[] = {
        // No operation of the cluster manager samples its four timings: all four, empty.
        {"perf cm",
         "ClusterManager Perf info\n------------------------\nCluster allocation timings:\n(no samples)\n\n"
         "Cluster deallocation timings:\n(no samples)\n\nZone parsing timings:\n(no samples)\n\n"
         "Zone bitmap scanning timings:\n(no samples)\n"},
        {"perf zm",
         "Zone allocation timings:\n(no samples)\n\nZone deallocation timings:\n(no samples)\n\n"
         "Zone ReadData (userdata) timings:\n(no samples)\n\nZone WriteData (userdata) timings:\n"
         "(no samples)\n\nZone ReadData (metadata) timings:\n(no samples)\n\n"
         "Zone WriteData (metadata) timings:\n(no samples)\n\nZone IsCriticalDisk timings:\n Samples="},
        {"state hlbat", "HOST LBA RANGE TRACKER'S STATE\n"},
        {"state lm",
         "LAYOUT MANAGER INFORMATION\n--------------------------\nA re-layout is not in progress\n"},
        {"apiError clt list", "ReadCATZoneInfoData.CZ0E"},
    };
    for (Row const& row : rows) {
        EXPECT_THAT(kov(row.command), HasSubstr(row.shows)) << row.command;
    }

    // SLOT_INFO: byte 70 of each slot's record is the drive's temperature (the box's 35 C).
    std::vector<uint8_t> const slots =
        kovtest::mgmtData(run("kovbox", {"mgmt", mBox, "5a000003000000020000"}));
    ASSERT_EQ(slots.size(), 293u);
    for (size_t slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(slots[5 + 72 * slot + 70], 35) << slot;
    }
    EXPECT_EQ(printed().find("DiskPackManager::"), std::string::npos) << "no call record on the console";
}

}  // namespace
