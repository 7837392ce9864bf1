// Drive temperatures and the SMART reports: temperatures read from the simulated drives' SMART
// data only while they spin, the decoding rules, the history ring and its graph.
#include <sstream>

#include "support/DiskLayerFixture.h"
#include "util/ConsoleCommand.h"

namespace {

// The manager and its temperature ring outlive a single test, so each test starts from a forced
// state: system active, pack unloaded, ring full of zeros. A test that needs drives calls load()
// itself.
class SmartTest : public DiskLayerTest {
  protected:
    void SetUp() override {
        DiskLayerTest::SetUp();
        // The standby set by one test would otherwise carry over, and drives in standby are not
        // read for their temperature.
        DiskPowerManager::GetInstance()->SetSystemState(DiskPowerManager::ACTIVE);
        clearHistory();
    }
    void clearHistory() {
        // InitFailed before the first load; either way no drive is ready: every recording is 0.
        (void)dm->UnloadDiskPack();
        // The ring holds 120 recordings, so 120 zeros push out whatever an earlier test left;
        // fewer would leave old columns in the graph.
        for (int i = 0; i < 120; ++i) {
            dm->RecordTemperatureHistory();
        }
    }
    std::string history() {
        std::ostringstream out;
        dm->DumpTemperatureHistory(out);
        return out.str();
    }
    // A text ending in two newlines yields a last empty string, which the history test relies on
    // for its closing blank line.
    static std::vector<std::string> lines(std::string const& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }
};

TEST_F(SmartTest, TemperaturesAreReadFromSpinningDrivesOnly) {
    load();
    ASSERT_TRUE(sataTemperatureSet(2, 41));
    // The nines show that empty slots are written as 0 rather than skipped. The return value 4
    // counts slots, not the two drives present.
    unsigned char temps[4] = {9, 9, 9, 9};
    EXPECT_EQ(dm->GetDrivesTemp(temps, false), 4);
    EXPECT_EQ(std::vector<int>(temps, temps + 4), (std::vector<int>{35, 0, 41, 0}));
    EXPECT_EQ(dm->GetCachedTemperature(2), 41);
    EXPECT_EQ(dm->GetCachedTemperature(1), 0);
    EXPECT_EQ(dm->GetCachedTemperature(7), 0);
    // The drive now differs from the cache, so a result of 41 proves that passing true sends no
    // fresh read.
    ASSERT_TRUE(sataTemperatureSet(2, 50));
    EXPECT_EQ(dm->GetDrivesTemp(temps, true), 4);
    EXPECT_EQ(temps[2], 41);  // the cached one

    DiskPowerManager::GetInstance()->SetSystemState(DiskPowerManager::STANDBY);
    // Taken after the switch to standby, so commands sent by the switch itself do not count. An
    // equal total afterwards means the query did not reach the drive.
    uint64_t before = sataCounters(2).total;
    unsigned char untouched[4] = {7, 7, 7, 7};
    EXPECT_EQ(dm->GetDrivesTemp(untouched, false), 0);
    EXPECT_EQ(untouched[0], 7);
    EXPECT_EQ(sataCounters(2).total, before);
}

// Revision 16 keeps the temperature in the raw value; other revisions in the current value.
TEST_F(SmartTest, TheTemperatureRuleFollowsTheDataRevision) {
    load();
    testing::internal::CaptureStdout();
    for (int revision : {16, 10}) {
        unsigned char data[512] = {};
        data[0] = uint8_t(revision);
        // A 2-byte revision is followed by 12-byte entries. The first stays zero, so the decoder
        // has to go past an empty entry to find 194 (0xc2). Revision 16 takes 41 from byte 5 and
        // the range 20 - 55 from bytes 7 and 9; revision 10 takes 33 from byte 3 and the range 41
        // - 60 from bytes 5 and 4.
        unsigned char* entry = data + 2 + 12;  // the second entry
        entry[0] = 194;
        entry[1] = 0x22;
        entry[3] = 33;
        entry[4] = 60;
        entry[5] = 41;
        entry[7] = 20;
        entry[9] = 55;
        dm->PrintSMARTAttributes(0, data);
        EXPECT_EQ(dm->GetCachedTemperature(0), revision == 16 ? 41 : 33);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(
        out.find("-----------------------------Disk 0 SMART ATTRIBUTES ver: 16 ----------------------\n"),
        std::string::npos);
    EXPECT_NE(out.find("        Temperature = 41C - Range 20 - 55 : 0x22\n"), std::string::npos) << out;
    EXPECT_NE(out.find("        Temperature = 33C - Range 41 - 60 : 0x22\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" 0xc2 : 0x22 - 0x21 (67) : 0x3c, 0x29, 0x0, 0x14, 0x0, 0x37, 0x0, 0x0\n"),
              std::string::npos)
        << out;

    // Data without attribute 194 leaves the cached temperature alone.
    unsigned char none[512] = {};
    // The loop ended with revision 10, so the cache holds 33 here.
    dm->PrintSMARTAttributes(0, none);
    EXPECT_EQ(dm->GetCachedTemperature(0), 33);
}

TEST_F(SmartTest, TheSmartReportJudgesEachDrive) {
    load();
    // 50 and 49 sit on either side of the limit: 50 already fails, 49 still passes. An empty slot
    // reads 0 and passes.
    ASSERT_TRUE(sataTemperatureSet(0, 50));
    ASSERT_TRUE(sataTemperatureSet(2, 49));
    testing::internal::CaptureStdout();
    dm->DumpSMARTStatus();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("-----------------------------Disk 2SMART Status-----------------------\n"),
              std::string::npos);
    EXPECT_NE(out.find("Disk SMART Health Status : PASSING\n"), std::string::npos);
    EXPECT_NE(out.find("Disk SMART Last Short-Self Test Status  : PASSED\n"), std::string::npos);
    EXPECT_NE(out.find("-----------------------------Disk Temps-----------------------4\n"),
              std::string::npos);
    EXPECT_NE(out.find("Disk 0 Temp : 50C - FAILING\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Disk 1 Temp : 0C - PASSING\n"), std::string::npos);
    EXPECT_NE(out.find("Disk 2 Temp : 49C - PASSING\n"), std::string::npos);
}

TEST_F(SmartTest, AnEmptyHistoryDrawsTheGridFrom50DownTo30) {
    std::vector<std::string> got = lines(history());
    // Four heading lines, one row per degree from 50 to 30, then the axis, ticks, labels and a
    // blank line.
    ASSERT_EQ(got.size(), 4u + 21u + 4u);
    EXPECT_EQ(got[0], "Dumping max disk temperature history:");
    EXPECT_EQ(got[2], "Max Disk Temperature (C):");
    for (int i = 0; i < 21; ++i) {
        int row = 50 - i;
        // Row 30 gets no dashes although it is a multiple of ten.
        char fill = (row == 50 || row == 40) ? '-' : ' ';
        std::ostringstream want;
        want.width(10);
        want << row;
        EXPECT_EQ(got[4 + i], want.str() + "|" + std::string(120, fill) + "|" + std::to_string(row)) << row;
    }
    EXPECT_EQ(got[25], std::string(10, ' ') + "+" + std::string(120, '-') + "+");
    std::string ticks = std::string(10, ' ') + "|";
    // Twelve ticks of ten columns span the 120 recordings; with 600 minutes on the axis, a column
    // stands for 5 minutes.
    for (int i = 0; i < 12; ++i) {
        ticks += std::string(9, ' ') + "|";
    }
    EXPECT_EQ(got[26], ticks);
    EXPECT_EQ(got[27].substr(0, 16), "      -600mins  ");
    EXPECT_EQ(got[27].substr(got[27].size() - 15), "-50mins     Now");
    EXPECT_EQ(got[28], "");
}

// The ring keeps the last 120 recordings, oldest on the left.
TEST_F(SmartTest, TheHistoryGraphShowsTheHottestDriveOverTime) {
    load();
    unsigned char temps[4];
    ASSERT_TRUE(sataTemperatureSet(2, 41));
    ASSERT_EQ(dm->GetDrivesTemp(temps, false), 4);
    dm->RecordTemperatureHistory();  // the first of 121 recordings: gone from the ring
    ASSERT_TRUE(sataTemperatureSet(2, 45));
    ASSERT_EQ(dm->GetDrivesTemp(temps, false), 4);
    // With the 41 before and the 60 after, this makes 121 recordings, one more than the ring
    // holds.
    for (int i = 0; i < 119; ++i) {
        dm->RecordTemperatureHistory();
    }
    ASSERT_TRUE(sataTemperatureSet(0, 60));
    ASSERT_EQ(dm->GetDrivesTemp(temps, false), 4);
    dm->RecordTemperatureHistory();  // the newest: 60, from slot 0

    std::vector<std::string> got = lines(history());
    // Top 60, bottom 30: step (60 - 30 + 19) / 20 = 2; rows from 70 down to 30.
    EXPECT_EQ(got[4].substr(0, 11), "        70|");
    EXPECT_EQ(got[9].substr(0, 11), "        60|");
    // Skips the 10-character label and the bar, leaving one character per recording. Only the
    // newest, in column 119, reaches 60.
    std::string row60 = got[9].substr(11, 120);
    EXPECT_EQ(row60.back(), '#');
    EXPECT_EQ(row60.find('#'), 119u);
    std::string row44 = got[17].substr(11, 120);
    EXPECT_EQ(got[17].substr(0, 11), "        44|");
    EXPECT_EQ(row44, std::string(120, '#'));

    std::ostringstream out;
    char const* words[] = {"temperatureHistory"};
    EXPECT_EQ(ConsoleCommand::ExecuteCommand(1, const_cast<char**>(words), out), 0);
    EXPECT_NE(out.str().find(history()), std::string::npos);
}

}  // namespace
