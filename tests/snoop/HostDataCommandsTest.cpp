// "dumplba" and "dumpclt" on LUN 0 of the host model: blocks read as the host reads them (a
// partition at LBA 63 moves its blocks by one), and the CAT entries behind a range of clusters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/ConsoleLine.h"
#include "support/MonitorFixture.h"
#include "system/SystemManager.h"
#include "util/DrivePackInfo.h"
#include "util/HexPrint.h"

using namespace monitortest;

namespace {

class HostDataCommands : public MonitorTest {
  protected:
    void SetUp() override {
        MonitorTest::SetUp();
        mGeometry = SystemDrivePackInfo;
        SystemDrivePackInfo.mSectorsPerCluster = 8;
        SystemManager::GetInstance()->mDiskPackLoaded = true;
    }
    void TearDown() override {
        SystemManager::GetInstance()->mDiskPackLoaded = false;
        SystemDrivePackInfo = mGeometry;
        MonitorTest::TearDown();
    }
    // What the line wrote after its announcing line; its answer checked.
    static std::string run(std::string const& line, int expected) {
        int answer = 99;
        std::string const written = kovtest::runConsoleLine(line, answer);
        EXPECT_EQ(answer, expected) << line << "\n" << written;
        return written.substr(written.find('\n') + 1);
    }
    static std::string dumped(std::vector<uint8_t> const& bytes) {
        std::ostringstream out;
        byteDump(bytes.data(), bytes.size(), out);
        return out.str();
    }

    SYSTEM_DRIVE_PACK_INFO mGeometry;
};

TEST_F(HostDataCommands, DumplbaAdjustedReadsWhatTheHostReads) {
    writeMbr({{0x83, 63, 1000}});
    std::vector<uint8_t> block(512);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = uint8_t(i * 7 + 3);
    }
    EXPECT_EQ(land(63, block), 64u);
    std::vector<uint8_t> const host = landed(63);
    ASSERT_EQ(host, block);

    EXPECT_EQ(
        run("dumplba 0 0x3F 1 adjust", 0),
        "Reading LUN 0 LBA 0x0000000000000040-0x0000000000000040 (1 sectors) via cache \n" + dumped(host));
    EXPECT_EQ(
        run("dumplba 0 0x3F 1 fromdisk adjust", 0),
        "Reading LUN 0 LBA 0x0000000000000040-0x0000000000000040 (1 sectors) via cache (and invalidate) \n" +
            dumped(host));
    EXPECT_EQ(run("dumplba 0 63", 0),
              "Reading LUN 0 LBA 0x000000000000003f-0x000000000000003f (1 sectors) via cache \n" +
                  dumped(std::vector<uint8_t>(512)))
        << "unadjusted, the internal block 63, never written";
}

TEST_F(HostDataCommands, DumplbaStopsAtTheLunsEnd) {
    std::ostringstream last;
    last << "Reading LUN 0 LBA " << HexPrint(kHighest - 1, false) << "-" << HexPrint(kHighest, false)
         << " (2 sectors) via cache \n";
    EXPECT_THAT(run("dumplba 0 " + std::to_string(kHighest - 1) + " 0x10", 0),
                testing::StartsWith(last.str()));
    EXPECT_EQ(run("dumplba 0 " + std::to_string(kHighest + 1), 0),
              "read failed : status code StatusCode::CATM_LBAOutOfRange\n");
    EXPECT_EQ(run("dumplba 3 0", 0), "read failed : status code StatusCode::DiskPackNotLoaded\n")
        << "a LUN never used";
}

TEST_F(HostDataCommands, DumpcltLimitsTheCountTo258) {
    std::string const written = run("dumpclt 0 0 300", 0);
    EXPECT_THAT(written, testing::StartsWith("Too many clusters requested; limiting request to 258 clusters\n"
                                             "Reading CLT entries for LUN 0 LBA 0x0000000000000000 - "
                                             "0x000000000000080f (258 clusters) via cache \n"));
    EXPECT_EQ(count(written, "\nLBA: "), 258u);
    EXPECT_THAT(written,
                testing::EndsWith("LBA: 0x0000000000000808 using cluster at zone 0 clusterNum 0x00000000 "
                                  "hash 0x00000000 timestamp 0x00000000\n"));
    EXPECT_THAT(run("dumpclt 0 8 1 fromdisk", 0),
                testing::HasSubstr("(1 clusters) via cache (and invalidate) \n"));
    EXPECT_EQ(run("dumpclt 3 0", 0), "CLT Lookup failed : status code StatusCode::DiskPackNotLoaded\n");
}

}  // namespace
