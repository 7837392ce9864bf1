#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "ErrorMan.h"
#include "disk/DiskPowerManager.h"
#include "hostfs/PartitionManager.h"
#include "platform/Clock.h"
#include "platform/TransportDriver.h"
#include "services/CalServ.h"
#include "support/ColdStartFixture.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"

using testing::HasSubstr;

// The stages as the disk pack's cold start runs them, on a pack it makes.
class PackLoadStages : public coldstart::ColdStartTest {
  protected:
    // The console output of one call.
    template <class Call>
    std::string printed(Call call) {
        testing::internal::CaptureStdout();
        call();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(PackLoadStages, TheSecondStageLoadsItsManagersInOrder) {
    std::string const load = start();
    EXPECT_TRUE(sm->mDiskPackLoaded);
    size_t at = 0;
    for (char const* line :
         {"RegionManager LoadDiskPack called\n", "RegionManager LoadDiskPack passed\n",
          "Zone0InfoTable LoadDiskPack called\n", "Zone0InfoTable LoadDiskPack passed\n",
          "CalServ LoadDiskPack called\n", "CalServ LoadDiskPack passed\n",
          "EventLogManager LoadDiskPack called\n", "EventLogManager LoadDiskPack passed\n",
          "EPM LoadDiskPack called\n", "EPM LoadDiskPack passed\n", "CS OnDiskStore LoadDiskPack called\n",
          "CS OnDiskStore LoadDiskPack passed\n", "BitmapBlockUpdatesMonitor LoadDiskPack called\n",
          "BitmapBlockUpdatesMonitor LoadDiskPack passed\n", "HRManager LoadDiskPack called\n",
          "HRManager LoadDiskPack passed\n"}) {
        at = load.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << " in order in\n" << load;
    }
    EXPECT_EQ(Zone0InfoTable::GetInstance()->GetEntry(7)->length, 0x80000u) << "the scavenger store's entry";
    // The write monitor's load made room for every LUN's partition table.
    PartitionManager& partitions = PartitionManager::GetInstance();
    partitions.AddMpt(15, Mpt());
    EXPECT_EQ(partitions.GetPartitionScheme(15), PartitionScheme_Mpt);
    partitions.RemoveMpt(15);
    EXPECT_THAT(run("eventlog"), HasSubstr(": CAL::LoadDiskPack: sys and cal time now in sync at "))
        << "the calendar's line reaches the loaded log";
    EXPECT_FALSE(sm->secondStageLoadDiskPack2()) << "a loaded pack is not loaded again";
    TransportDriverState const host = transportDriverState();
    EXPECT_TRUE(host.mediaAccessible && host.transportEnabled) << "the host may use the pack";

    bool unloaded = false;
    EXPECT_THAT(printed([&] { unloaded = sm->UnloadDiskPack(); }), HasSubstr("UnloadDiskPack completed\n"));
    EXPECT_TRUE(unloaded);
    EXPECT_FALSE(sm->mDiskPackLoaded);
    EXPECT_FALSE(transportDriverState().mediaAccessible) << "the host request manager unloaded first";
    mLog->PostEvent("TEST: after the unload");
    EXPECT_THAT(run("eventlog"), HasSubstr("DISK PACK NOT LOADED\n"));
    EXPECT_FALSE(sm->UnloadDiskPack());
}

TEST_F(PackLoadStages, AFailedStepEndsTheStageWithThePackUnloaded) {
    sm->pMetaDataTracker = nullptr;  // the event log cannot reach zone 0
    std::string const load = start();
    sm->pMetaDataTracker = mZone;
    EXPECT_FALSE(sm->mDiskPackLoaded);
    EXPECT_THAT(load, HasSubstr("CalServ LoadDiskPack passed\n"));
    EXPECT_THAT(load, HasSubstr("EventLogManager LoadDiskPack failed\n"));
    EXPECT_THAT(run("eventlog"), HasSubstr("DISK PACK NOT LOADED\n"));
    stop();
    dpm->loadLockedOut = false;  // as a restart clears it
    start();
    EXPECT_TRUE(sm->mDiskPackLoaded) << "a later load goes through";
}
