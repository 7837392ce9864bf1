// The debug console's checks and state report on a pack the cold start loaded, with the start-up's
// four caches: the rows in order with their results, a cache not held, the journal flush, and every
// section of the report.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cat/CATManager.h"
#include "cat/DataCompactor.h"
#include "diskpack/DiskPackManager.h"
#include "layout/DataScrubber.h"
#include "services/Debug.h"
#include "support/DebugServer.h"
#include "support/Helpers.h"
#include "support/HostDataFixture.h"
#include "support/MemoryZoneCache.h"
#include "support/TraceText.h"
#include "system/SystemManager.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

std::string const kStars(36, '*');

// The inspection operations on a pack the cold start loaded, with the start-up's four caches.
class DebugConsole : public hostdata::HostDataTest {
  protected:
    void SetUp() override {
        HostDataTest::SetUp();
        startDebugServer();  // the operations run on the managers it caches
    }
    void TearDown() override {
        stopDebugServer();
        HostDataTest::TearDown();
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

// The report with each row's own lines between its underline and its result left out: what a
// pack's checks print of it differs from pack to pack.
std::string skeleton(std::string const& report) {
    std::vector<std::string> lines;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        out += lines[i] + "\n";
        bool const heading =
            i + 1 < lines.size() && !lines[i].empty() && lines[i + 1] == std::string(lines[i].size(), '-');
        if (!heading) {
            continue;
        }
        out += lines[++i] + "\n";
        while (i + 1 < lines.size() && !lines[i + 1].starts_with("Result = ") &&
               lines[i + 1] != "not loaded") {
            ++i;
        }
    }
    return out;
}

}  // namespace

TEST_F(DebugConsole, ChecksRunTheSelectedModulesInOrder) {
    std::string const internalRows =
        section("DiskPackManager:", "----------------") + section("RegionManager:", "---------------") +
        section("ZoneManager:", "------------") + section("Z0IT:", "-----") +
        section("ClusterManager:", "---------------") + section("CatManager:", "-----------");
    std::string const cacheRows =
        section("HLBAT Cache:", "------------") + section("ZMDT Cache:", "-----------") +
        section("RMDT Cache:", "-----------") + section("DLBAT Cache:", "------------");
    struct Case {
        bool external;
        bool skipCat;
        const char* module;
        std::string rows;
    } cases[] = {
        {false, false, nullptr, internalRows + cacheRows},
        {false, false, "rm", section("RegionManager:", "---------------")},
        {false, false, "dlbat", section("DLBAT Cache:", "------------")},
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
        EXPECT_EQ(skeleton(out.str()), expected) << kind << " " << (c.module ? c.module : "all") << "\n"
                                                 << out.str();
        EXPECT_FALSE(DataCompactor::GetInstance()->PauseRequested()) << "the compactor runs on afterwards";
    }
}

// A cache the system manager holds has its own check run; one it does not hold says it is not loaded.
TEST_F(DebugConsole, ACacheRowRunsTheCachesOwnCheckOnceItIsBuilt) {
    dropCache();
    std::ostringstream all, one;
    EXPECT_TRUE(debug().intConsistencyCheck(all, false, nullptr));
    EXPECT_TRUE(debug().intConsistencyCheck(one, true, "zmdt"));
    makeCache();
    std::string const rows = notLoaded("HLBAT Cache:", "------------") +
                             section("ZMDT Cache:", "-----------") + section("RMDT Cache:", "-----------");
    EXPECT_NE(skeleton(all.str()).find(rows), std::string::npos) << all.str();
    EXPECT_NE(skeleton(one.str()).find("\n" + section("ZMDT Cache:", "-----------") + "Internal consistency"),
              std::string::npos)
        << one.str();
}

// A committed write's sectors are on the disk once the check returns, whatever its selector. At
// the unscaled clock the flusher's own spill comes two ticks of two seconds after the commit.
TEST_F(DebugConsole, TheInternalCheckFlushesTheJournalWhateverItsSelector) {
    unsigned short slot = 0;
    uint64_t const lba = unusedLba(slot);
    timeScaleSet(1);
    for (const char* module : {static_cast<const char*>(nullptr), "dpm"}) {
        std::vector<uint8_t> bytes = pattern(512, module == nullptr ? 1 : 2);
        IOTracker t(IOTracker::ReadWrite);
        ASSERT_EQ(mCache.WriteThroughCache(bytes.data(), 1, slot, lba, true, t), StatusCode::Success);
        ASSERT_EQ(t.commit(), StatusCode::Success);
        std::ostringstream out;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(debug().intConsistencyCheck(out, true, module)) << out.str();
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(J2Manager::GetInstance()->journalsClean()) << (module ? module : "all");
    }
    timeScaleSet(20);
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
    // The CAT manager's heading keeps its place among the managers; its tables close the report.
    EXPECT_NE(report.find("CAT MANAGER INFORMATION\n-----------------------\nCALENDAR SERVER INFORMATION\n"),
              std::string::npos)
        << report;
    std::ostringstream last;
    last << "DATA SCRUBBER INFORMATION\n-------------------------\n"
         << *DataScrubber::GetInstance() << *CATManager::GetInstance() << "\nState output complete\n";
    EXPECT_TRUE(report.ends_with(last.str())) << report;
}
