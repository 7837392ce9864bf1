// The pack load's stages as the disk pack's cold start runs them, on a pack it makes of four
// disks; every manager loads for real. Each test makes at most two loads, within the 55
// checkpoints the bar has for a process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cat/ClusterManager.h"
#include "disk/DiskPowerManager.h"
#include "disk/ErrorMan.h"
#include "host/USBTransport.h"
#include "hostfs/PartitionManager.h"
#include "journal/J2Manager.h"
#include "platform/BoxLayout.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/TransportDriver.h"
#include "services/CalServ.h"
#include "support/ColdStartFixture.h"
#include "support/LoneCopyZone.h"
#include "support/ZoneZeroFixture.h"
#include "system/SavedSystemState.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"

using testing::HasSubstr;
using testing::Not;

namespace {

// The stages as the disk pack's cold start runs them, on a pack it makes of four disks.
class PackLoadStages : public coldstart::ColdStartTest {
  protected:
    // The journal started again on an image whose signature it does not know, as a start finds
    // NVRAM it doubts. Requires an unloaded journal.
    static void restartJournalOnAnUnknownImage() {
        unsigned char* const psram = J2Manager::GetInstance()->psramCopy();
        kovtest::journalEnd();
        LE32 const unknown = 0x12345678;
        std::memcpy(psram, &unknown, sizeof unknown);
        testing::internal::CaptureStdout();
        kovtest::journalInitialize();
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(J2Manager::GetInstance()->psramSuspected());
    }
    // The console output of one call.
    template <class Call>
    std::string printed(Call call) {
        testing::internal::CaptureStdout();
        call();
        return testing::internal::GetCapturedStdout();
    }
    // The second stage's console output; `loaded` what it answered.
    std::string load(bool expected = true) {
        std::string const text = start();
        EXPECT_EQ(sm->diskPackLoaded(), expected) << text;
        return text;
    }
    // What a stopped array left in zone 0, as the next start reads it; the directory and the zone
    // outlive the unload, as the disks would.
    void leaveSavedState(SystemManager::MountState mount, SystemManager::BatState battery) {
        ASSERT_EQ(Zone0InfoTable::GetInstance()->LoadDiskPack(false), StatusCode::Success);
        sm->saveState(mount, battery);
        EXPECT_EQ(Zone0InfoTable::GetInstance()->UnloadDiskPack(), StatusCode::Success);
    }
    SystemManager::MountState savedMount() {
        SystemManager::MountState mount;
        SystemManager::BatState battery;
        printed([&] { sm->loadSavedState(mount, battery); });
        return mount;
    }
    bool logged(std::string const& line) {
        return kovtest::eventually([&] { return run("eventlog").find(line) != std::string::npos; }, 10);
    }
    // The load alarm set and its time reached on the calendar.
    static void expireLoadAlarm() {
        CalServ* const calendar = CalServ::GetInstance();
        ASSERT_EQ(calendar->registerAlarm(0x534D4C44, CalServ::ONE_SHOT, 600), StatusCode::Success);
        calendar->updateTime(long(os::time(nullptr)) + 601, false);
    }
    void setKernel(char const* file, char const* value) {
        std::ofstream(box::kernelFile(mBox, file)) << value;
    }
};

// The stage's lines in the order they show, each as the line of `known` it is. Traces take no lock,
// so another task's text may run into one on the console (before it, after it, around its newline,
// even over its stamp): each is looked for as text, not as a console line. A step or flush line that
// is none of `known` shows as the text that leads up to it on its console line.
std::vector<std::string> stageLines(std::string const& text, std::vector<std::string> const& known) {
    std::vector<std::pair<size_t, std::string>> lines;
    for (std::string const& own : known) {
        for (size_t at = text.find(own); at != std::string::npos; at = text.find(own, at + 1)) {
            lines.emplace_back(at, own);
        }
    }
    auto const isKnown = [&](size_t at) {
        return std::any_of(lines.begin(), lines.end(), [&](auto const& line) {
            return line.first <= at && at < line.first + line.second.size();
        });
    };
    std::vector<std::pair<size_t, std::string>> others;
    for (char const* mark : {" LoadDiskPack ", " flushed\t", " flushed\n"}) {
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
            if (!isKnown(at)) {
                size_t const begin = text.rfind('\n', at);
                size_t const from = begin == std::string::npos ? 0 : begin + 1;
                others.emplace_back(at, text.substr(from, at + std::strlen(mark) - from));
            }
        }
    }
    lines.insert(lines.end(), others.begin(), others.end());
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> shown;
    for (auto const& line : lines) {
        shown.push_back(line.second);
    }
    return shown;
}

size_t checkpoints(std::string const& text) {
    return zonezero::count(text, "\t[");
}

// Ends a death test's child: its failures go to its stderr, which the parent shows.
[[noreturn]] void endChild() {
    testing::TestResult const& result = *testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result.total_part_count(); ++i) {
        testing::TestPartResult const& part = result.GetTestPartResult(i);
        if (part.failed()) {
            std::fprintf(stderr, "%s:%d: %s\n", part.file_name() != nullptr ? part.file_name() : "?",
                         part.line_number(), part.message());
        }
    }
    kovtest::exitChild(result.Failed() ? 1 : 0);
}

// The bar has 55 checkpoints for the life of a process, and the loads of the tests before would
// have used some: the load runs in a fresh process (the death-test re-exec), where the stage's
// checkpoints are all shown.
TEST_F(PackLoadStages, TheSecondStageLoadsItsManagersInOrder) {
    auto const stage = [&] {
        std::string const loaded = load();
        std::string const text =
            loaded.substr(loaded.find("RegionManager LoadDiskPack called"));  // the stage
        std::vector<std::string> expected{"RegionManager LoadDiskPack called",
                                          "RegionManager LoadDiskPack passed", "RMDT flushed"};
        auto const announced = [&](char const* name) {
            expected.push_back(std::string(name) + " LoadDiskPack called");
            expected.push_back(std::string(name) + " LoadDiskPack passed");
        };
        announced("ZoneManager");
        expected.push_back("ZMDT flushed");
        for (char const* name : {"Zone0InfoTable", "CalServ", "EventLogManager", "EPM", "ClusterManager"}) {
            announced(name);
        }
        expected.push_back("HLBAT flushed");
        announced("CatManager");
        expected.push_back("J1Tag LoadDiskPack passed");
        expected.push_back("WriteJournal LoadDiskPack passed");
        for (char const* name : {"CS OnDiskStore", "Scavenger Ticker", "BitmapBlockUpdatesMonitor",
                                 "Cluster Scavenger", "Data Compactor", "SystemPolicy", "HostAppManager",
                                 "HRManager", "DiskUtilizationDaemon", "DataScrubber"}) {
            announced(name);
        }
        EXPECT_EQ(stageLines(text, expected), expected) << text;
        EXPECT_EQ(checkpoints(text), 21u) << text;
        EXPECT_THAT(text, testing::ContainsRegex("DiskUtilizationDaemon LoadDiskPack passed\n"))
            << "printed, not a checkpoint";
        EXPECT_TRUE(sm->diskPackLoaded());
        EXPECT_EQ(zonezero::count(loaded, "Requesting restart of relayout due to InitiateBackgroundRepair()"),
                  1u)
            << "one repair is asked for";
        EXPECT_EQ(savedMount(), SystemManager::RUNNING);
        EXPECT_TRUE(logged(": SM: UNKNOWN SYSTEM STATE, POSSIBLE CLEARDISK?\n")) << "a fresh pack";
        EXPECT_FALSE(sm->cleanShutdown());
        EXPECT_EQ(Zone0InfoTable::GetInstance()->GetEntry(7)->length, 0x80000u)
            << "the scavenger store's entry";
        PartitionManager& partitions = PartitionManager::GetInstance();
        partitions.AddMpt(15, Mpt());
        EXPECT_EQ(partitions.GetPartitionScheme(15), PartitionScheme_Mpt) << "the write monitor made room";
        partitions.RemoveMpt(15);
        EXPECT_TRUE(logged(": CAL::LoadDiskPack: sys and cal time now in sync at "))
            << "the log was loaded first";
        TransportDriverState const host = transportDriverState();
        EXPECT_TRUE(host.mediaAccessible && host.transportEnabled) << "the host may use the pack";
        EXPECT_EQ(printed([&] { EXPECT_FALSE(sm->secondStageLoadDiskPack2()); }), "")
            << "a loaded pack is not loaded again";

        bool unloaded = false;
        std::string const unload = printed([&] { unloaded = sm->UnloadDiskPack(); });
        EXPECT_TRUE(unloaded);
        EXPECT_THAT(unload, testing::ContainsRegex(
                                "DiskPackManager UnloadDiskPack passed\n(.|\n)*J2Manager UnloadDiskPack "
                                "passed\n(.|\n)*UnloadDiskPack completed\n"));
        EXPECT_THAT(unload, Not(HasSubstr("UnloadDiskPack failed")));
        EXPECT_FALSE(sm->diskPackLoaded());
        EXPECT_FALSE(transportDriverState().mediaAccessible) << "the host request manager unloaded first";
        ASSERT_EQ(Zone0InfoTable::GetInstance()->LoadDiskPack(false), StatusCode::Success);
        EXPECT_EQ(savedMount(), SystemManager::IN_STANDBY) << "saved by the unload";
        EXPECT_EQ(Zone0InfoTable::GetInstance()->UnloadDiskPack(), StatusCode::Success);
        EXPECT_EQ(printed([&] { EXPECT_FALSE(sm->UnloadDiskPack()); }), "") << "without a pack: nothing";
    };
    EXPECT_EXIT(
        {
            stage();
            endChild();
        },
        testing::ExitedWithCode(0), "");
}

// What the next load says about a run that ended while booting or running (standby and the odd
// states follow).
TEST_F(PackLoadStages, TheSavedStateTellsHowTheLastRunEnded) {
    struct Case {
        SystemManager::MountState mount;
        char const* posted;
        bool clean;
    } const cases[] = {
        {SystemManager::BOOTING, ": SM: previous BOOT was INCOMPLETE\n", true},
        {SystemManager::RUNNING, ": SM: POWER CYCLE WAS NOT DONE FROM STANDBY\n", false},
    };
    for (Case const& c : cases) {
        leaveSavedState(c.mount, SystemManager::ON);
        sm->markCleanShutdown(!c.clean);
        std::string const text = load();
        EXPECT_EQ(sm->cleanShutdown(), c.clean) << c.mount;
        EXPECT_TRUE(logged(c.posted)) << c.mount;
        EXPECT_THAT(run("eventlog"), Not(HasSubstr("MISMATCH"))) << "the battery was on at boot, as saved";
        ASSERT_THAT(printed([&] { sm->UnloadDiskPack(); }), HasSubstr("UnloadDiskPack completed"));
    }
}

TEST_F(PackLoadStages, AStateOfStandbyOrAnOddOneAndTheBatteryChecks) {
    leaveSavedState(SystemManager::IN_STANDBY, SystemManager::OFF);
    setKernel("battery-at-boot", "1\n");
    std::string text = load();
    EXPECT_THAT(text, HasSubstr("SM: System was rebooted from standby and battery was apparently OFF\n"));
    EXPECT_TRUE(sm->cleanShutdown());
    EXPECT_TRUE(logged(": SM: FAILURE: uC and SM battery state MISMATCH. SM thinks battery was OFF\n"));
    printed([&] { sm->UnloadDiskPack(); });

    // A state no start writes changes nothing; the NVRAM the journal doubts, with the battery
    // saved ON, is reported (outside the lab the load goes on).
    leaveSavedState(SystemManager::MountState(7), SystemManager::ON);
    setKernel("battery-at-boot", "1\n");
    sm->markCleanShutdown(false);
    restartJournalOnAnUnknownImage();
    text = load();
    EXPECT_FALSE(sm->cleanShutdown());
    EXPECT_THAT(text, Not(HasSubstr("SM: System was rebooted")));
    EXPECT_TRUE(
        logged(": SM: NVRAM CORRUPT. Battery state was ON and unit was UNKNOWN STATE at power off\n"));
    EXPECT_THAT(run("eventlog"), Not(HasSubstr("MISMATCH. SM thinks battery was ON")));
}

// A stage that stops after the saved-state check leaves BOOTING behind, which the next start reports
// as an incomplete boot (the table above).
TEST_F(PackLoadStages, AFailedStepEndsTheStageWithBootingSaved) {
    load();
    damageCatRecord();  // the CAT's step fails at the next load
    stop();
    // The host link down, as a restart leaves it until a stage brings it up.
    ASSERT_EQ(USBTransport::GetInstance()->transportEnable(false), StatusCode::Success);
    std::string const text = load(false);
    EXPECT_THAT(text, HasSubstr("ClusterManager LoadDiskPack passed"));
    EXPECT_THAT(text, HasSubstr("CatManager LoadDiskPack called\n"));
    EXPECT_THAT(text, HasSubstr("CatManager LoadDiskPack failed\n"));
    EXPECT_THAT(text, Not(HasSubstr("J1Tag")));
    EXPECT_FALSE(sm->diskPackLoaded());
    EXPECT_EQ(savedMount(), SystemManager::BOOTING);
    EXPECT_FALSE(transportDriverState().transportEnabled);
}

TEST_F(PackLoadStages, TheTrialLoadIsRefusedWhileAPackIsLoaded) {
    EXPECT_EQ(sm->UnloadDiskPackReadOnly(), StatusCode::DiskPackNotLoaded) << "no trial load";
    load();
    EXPECT_EQ(sm->LoadDiskPackReadOnly(), StatusCode::InternalError);
    EXPECT_EQ(sm->UnloadDiskPackReadOnly(), StatusCode::InternalError);
    unsigned short const critical = slotOf(1);
    kovtest::loneCopyZone(1, 0);  // the zone lives on LD 1 alone
    stop();
    // The next start finds that member missing: no pack loads, the members it read stay known, and
    // a trial load of them is not undone yet.
    EXPECT_THAT(start(false, {critical}), HasSubstr("DPM::doColdStart: NO LOADABLE DISK PACK FOUND"));
    StatusCode trial = StatusCode::InternalError;
    EXPECT_THAT(printed([&] { trial = sm->LoadDiskPackReadOnly(); }),
                HasSubstr("ZoneManager LoadDiskPackReadOnly passed\n"));
    ASSERT_EQ(trial, StatusCode::Success);
    EXPECT_EQ(sm->LoadDiskPackReadOnly(), StatusCode::InternalError) << "one trial at a time";
    EXPECT_FALSE(sm->secondStageLoadDiskPack2());
    EXPECT_THAT(printed([&] { EXPECT_EQ(sm->UnloadDiskPackReadOnly(), StatusCode::Success); }),
                HasSubstr("RegionManager UnloadDiskPackReadOnly passed\n"));
}

TEST_F(PackLoadStages, TheLoadAlarmIsFatalBeforeThePackIsLoaded) {
    EXPECT_EXIT(
        {
            ::dup2(2, 1);
            expireLoadAlarm();
            SystemManager::alarmEvent(eCalendar, sm, 0, nullptr);
            kovtest::exitChild(0);
        },
        testing::ExitedWithCode(kExitFatal), "alarmEvent(.|\n)*\"LOAD DISK PACK HAS TAKEN TOO LONG\"");
    load();
    expireLoadAlarm();
    SystemManager::alarmEvent(eCalendar, sm, 0, nullptr);
    EXPECT_TRUE(logged(": SM::ALARM: PACK LOADED, MUST HAVE BEEN AN EARLIER LOAD FAILURE\n"));
}

// The start-up builds the host-data cache before any load: a load that finds none ends at its
// flush in a fatal assertion (its report goes to the console, not to the death test's stream).
TEST_F(PackLoadStages, ALoadWithoutTheHostDataCacheIsFatal) {
    EXPECT_EXIT(
        {
            sm->setHostLbaCacheTracker(nullptr);
            (void)DiskManager::GetInstance()->LoadDiskPack(false);  // the disks, as start() brings them up
            dpm->doColdStart(false);
            kovtest::exitChild(0);
        },
        testing::ExitedWithCode(kExitFatal), "");
}

}  // namespace
