#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "cat/CATManager.h"
#include "cat/DataCompactor.h"
#include "diskpack/DiskPackManager.h"
#include "layout/DataScrubber.h"
#include "services/Debug.h"
#include "support/DebugServer.h"
#include "support/Helpers.h"
#include "support/MemoryZoneCache.h"
#include "support/TraceText.h"
#include "system/SystemManager.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

std::string const kStars(36, '*');

// The inspection operations with a pack marked loaded, as system control marks it: every module
// here answers as it does for a pack of no disks.
class DebugConsole : public kovtest::BoxTest {
  protected:
    void SetUp() override {
        BoxTest::SetUp();
        startDebugServer();  // the operations run on the managers it caches
        SystemManager::GetInstance()->mDiskPackLoaded = true;
        DiskPackManager::GetInstance()->diskPackLoaded = true;  // a pack of no disks: nothing to compare
    }
    void TearDown() override {
        SystemManager::GetInstance()->mDiskPackLoaded = false;
        DiskPackManager::GetInstance()->diskPackLoaded = false;
        stopDebugServer();
        BoxTest::TearDown();
    }
    DebugClass& debug() { return *DebugClass::GetInstance(); }
};

std::string section(const char* heading, const char* underline) {
    return std::string(heading) + "\n" + underline + "\nResult = StatusCode::Success\n\n";
}

// A cache's row while the system manager holds no such cache: nothing is checked, nothing passes.
std::string notLoaded(const char* heading, const char* underline) {
    return std::string(heading) + "\n" + underline + "\nnot loaded\n\n";
}

}  // namespace

TEST_F(DebugConsole, ChecksRunTheSelectedModulesInOrder) {
    std::string const internalRows =
        section("DiskPackManager:", "----------------") + section("RegionManager:", "---------------") +
        section("ZoneManager:", "------------") + section("Z0IT:", "-----") +
        section("ClusterManager:", "---------------") + section("CatManager:", "-----------");
    std::string const cacheRows =
        notLoaded("HLBAT Cache:", "------------") + notLoaded("ZMDT Cache:", "-----------") +
        notLoaded("RMDT Cache:", "-----------") + notLoaded("DLBAT Cache:", "------------");
    struct Case {
        bool external;
        bool skipCat;
        const char* module;
        std::string rows;
    } cases[] = {
        {false, false, nullptr, internalRows + cacheRows},
        {false, false, "rm", section("RegionManager:", "---------------")},
        {false, false, "dlbat", notLoaded("DLBAT Cache:", "------------")},
        {false, false, "RM", ""},  // selectors compare with case
        {true, false, nullptr, internalRows},
        {true, true, nullptr, internalRows.substr(0, internalRows.find("CatManager:"))},
        {true, true, "catm", ""},
        {true, false, "hlbat", ""},  // no external check of the caches
    };
    for (Case const& c : cases) {
        std::ostringstream out;
        bool passed = c.external ? debug().extConsistencyCheck(out, c.skipCat, c.module)
                                 : debug().intConsistencyCheck(out, false, c.module);
        const char* kind = c.external ? "external" : "internal";
        std::string expected = kStars + "\nRunning " + kind + " consistency checks:\n" + c.rows +
                               (c.external ? "External" : "Internal") + " consistency checks complete\n" +
                               kStars + "\n";
        EXPECT_TRUE(passed) << kind << " " << (c.module ? c.module : "all");
        EXPECT_EQ(out.str(), expected) << kind << " " << (c.module ? c.module : "all");
        EXPECT_FALSE(DataCompactor::GetInstance()->PauseRequested()) << "the compactor runs on afterwards";
    }
}

// A cache the system manager holds has its own check run; the others say they are not loaded.
TEST_F(DebugConsole, ACacheRowRunsTheCachesOwnCheckOnceItIsBuilt) {
    kovtest::MemoryZoneCache zone;
    SystemManager::GetInstance()->pMetaDataTracker = &zone;
    std::ostringstream all, one;
    EXPECT_TRUE(debug().intConsistencyCheck(all, false, nullptr));
    EXPECT_TRUE(debug().intConsistencyCheck(one, true, "zmdt"));
    SystemManager::GetInstance()->pMetaDataTracker = nullptr;
    std::string const rows = notLoaded("HLBAT Cache:", "------------") +
                             section("ZMDT Cache:", "-----------") + notLoaded("RMDT Cache:", "-----------");
    EXPECT_NE(all.str().find(rows), std::string::npos) << all.str();
    EXPECT_NE(one.str().find("\n" + section("ZMDT Cache:", "-----------") + "Internal consistency"),
              std::string::npos)
        << one.str();
}

TEST_F(DebugConsole, TheInternalCheckFlushesTheJournalWhateverItsSelector) {
    for (const char* module : {static_cast<const char*>(nullptr), "dpm"}) {
        testing::internal::CaptureStdout();
        std::ostringstream out;
        debug().intConsistencyCheck(out, true, module);
        std::cout.flush();
        std::string printed = unstamped(testing::internal::GetCapturedStdout());
        EXPECT_NE(printed.find("J2::forceFlush: NOT FLUSHING BECAUSE J2 NOT LOADED\n"), std::string::npos)
            << (module ? module : "all");
    }
}

TEST_F(DebugConsole, StateReportShowsEverySectionInOrder) {
    std::ostringstream out;
    debug().kovStateShow(out);
    std::string const report = out.str();
    size_t position = 0;
    for (const char* heading :
         {"SYSTEM DRIVE PACK INFORMATION", "DISK MANAGER INFORMATION", "DISK PACK MANAGER INFORMATION",
          "REGION MANAGER INFORMATION", "ZONE MANAGER INFORMATION", "ZONE 0 INFORMATION TABLE",
          "CLUSTER MANAGER INFORMATION", "CAT MANAGER INFORMATION", "CALENDAR SERVER INFORMATION",
          "DATA SCRUBBER INFORMATION"}) {
        std::string line = std::string(heading) + "\n" + std::string(std::strlen(heading), '-') + "\n";
        size_t at = report.find(line, position);
        ASSERT_NE(at, std::string::npos) << heading << "\n" << report;
        position = at + line.size();
    }
    EXPECT_NE(report.find(" ZoneSize : NOT SET"), std::string::npos) << report;
    // The CAT manager's heading keeps its place among the managers; its tables close the report.
    EXPECT_NE(report.find("CAT MANAGER INFORMATION\n-----------------------\nCALENDAR SERVER INFORMATION\n"),
              std::string::npos)
        << report;
    std::ostringstream last;
    last << "DATA SCRUBBER INFORMATION\n-------------------------\n"
         << *DataScrubber::GetInstance() << *CATManager::GetInstance() << "\nState output complete\n";
    EXPECT_TRUE(report.ends_with(last.str())) << report;

    SystemManager::GetInstance()->mDiskPackLoaded = false;
    std::ostringstream refused;
    debug().kovStateShow(refused);
    EXPECT_EQ(refused.str(), "No disk pack loaded.\n");
    std::ostringstream checks;
    EXPECT_TRUE(debug().intConsistencyCheck(checks, false, nullptr));
    EXPECT_TRUE(debug().extConsistencyCheck(checks, false, nullptr));
    EXPECT_EQ(checks.str(), "No disk pack loaded.\nNo disk pack loaded.\n");
}
