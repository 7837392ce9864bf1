// A persistent bad patch in the event log's area of one copy of zone 0, as a failing disk gives it:
// the start reads the other copy, marks the bad copy's region and serves the host; so does every
// later start.
// GCC 12 with the sanitizers warns that <regex>'s own std::function members may be used
// uninitialized, a false positive inside the library; the build takes warnings as errors.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/Helpers.h"
#include "support/KovdRun.h"
#include "support/NbdClient.h"

using kovtest::readText;
using testing::HasSubstr;
using testing::Not;

namespace {

class ZoneZeroBadSectorKovd : public ::testing::Test {
  protected:
    // Sparse disks big enough for a pack with a CAT zone beside its pool of ready zones.
    void SetUp() override {
        mBox = kovtest::makeBox(4, 32ull << 30);
        // Twenty times real time: kovd's start and orderly stop wait out intervals of their own.
        std::ofstream(box::kernelFile(mBox, "timescale")) << "20\n";
    }
    void TearDown() override {
        if (mKovd.running()) {
            mKovd.stop();
        }
        kovtest::removeBox(mBox);
    }

    std::string kov(std::vector<std::string> words) { return kovtest::runKov(mBox, std::move(words)); }
    static uint64_t number(std::string const& text, std::string const& pattern, int base = 10) {
        std::smatch found;
        EXPECT_TRUE(std::regex_search(text, found, std::regex(pattern))) << pattern << "\n" << text;
        return found.empty() ? 0 : std::stoull(found[1].str(), nullptr, base);
    }
    // Whether the host sees lun0.
    bool lun0Listed() {
        kovtest::NbdClient client;
        std::vector<std::string> names;
        bool const listed = client.connectUnix(mBox) && client.handshake() && client.list(&names) &&
                            std::find(names.begin(), names.end(), "lun0") != names.end();
        client.close();
        return listed;
    }
    void startServing() {
        mKovd.start(mBox);
        ASSERT_TRUE(kovtest::eventually([&] { return lun0Listed(); }, 120)) << mKovd.output();
    }

    // The LBAs of slot 0's copy of the event log's records (not its header), from the zone-0
    // directory, the zone table, the pack's slot map and the region geometry.
    std::pair<uint64_t, uint64_t> recordsOnSlotZero(std::string* region) {
        uint64_t const offset = number(kov({"state", "z0it"}), "\\n +4 0x([0-9a-f]+) 0x[0-9a-f]+ ", 16);
        uint64_t const length = number(kov({"state", "z0it"}), "\\n +4 0x[0-9a-f]+ 0x([0-9a-f]+) ", 16);
        std::string const ld =
            std::to_string(number(kov({"state", "dpm"}), "Physical 0 corresponds to logical ([0-9]+)"));
        uint64_t const first = number(kov({"dumpZoneTableEntry", "0", "0"}), "\\s" + ld + ":([0-9]+)");
        std::string const rm = kov({"state", "rm"});
        std::string const map = rm.substr(std::min(rm.size(), rm.find("logicalDiskMap[" + ld + "]")));
        uint64_t const size = number(map, "Reagion Size \\(LBA\\): ([0-9]+)");
        uint64_t const padding = number(map, "Region Padding: ([0-9]+)");
        EXPECT_EQ(length, 0x30a00u);
        EXPECT_LE(offset + length, size * 512) << "the log lies in the zone's first region";
        *region = ld + ":" + std::to_string(first);
        uint64_t const header = first * (size + padding) + offset / 512;
        return {header + 1, header + length / 512 - 1};
    }

    std::string mBox;
    kovtest::KovdRun mKovd;
};

TEST_F(ZoneZeroBadSectorKovd, EveryStartReadsTheGoodCopyMarksTheBadOneAndServesTheHost) {
    startServing();
    std::string region;
    auto const [from, to] = recordsOnSlotZero(&region);
    mKovd.stop();
    ASSERT_EQ(
        kovtest::runProgram("kovbox", {"fault", mBox, "0",
                                       "status=2,lba=" + std::to_string(from) + "-" + std::to_string(to)}),
        0);

    startServing();
    std::string const printed = mKovd.output();
    EXPECT_THAT(printed, HasSubstr("(" + region + ") unusable in zone 0"));
    EXPECT_THAT(printed, Not(HasSubstr("LOAD DISK PACK HAS TAKEN TOO LONG")));
    EXPECT_THAT(kov({"eventlog"}), HasSubstr("(" + region + ") unusable in zone 0"));
    mKovd.stop();

    startServing();  // the fault is still there
    EXPECT_THAT(mKovd.output(), Not(HasSubstr("LOAD DISK PACK HAS TAKEN TOO LONG")));
}

}  // namespace
