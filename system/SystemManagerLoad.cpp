// The disk-pack load and unload: the disk stage under held-back events, the pack's cold start under
// the load alarm, the read-only trial load, the second stage that loads every manager in its
// fixed order with the saved-state check, and the unload in its own order.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/DataCompactor.h"
#include "cat/HostLbaTracker.h"
#include "disk/DiskManager.h"
#include "disk/DiskPowerManager.h"
#include "disk/ErrorMan.h"
#include "diskpack/DiskPackManager.h"
#include "host/Dispatcher.h"
#include "host/HRManager.h"
#include "host/J1Tag.h"
#include "host/TopEnd.h"
#include "host/USBTransport.h"
#include "host/WriteJournal.h"
#include "journal/DiskLBAMetaDataTracker.h"
#include "journal/J2Manager.h"
#include "layout/DataScrubber.h"
#include "layout/LayoutManager.h"
#include "platform/Clock.h"
#include "platform/Fatal.h"
#include "platform/Syscalls.h"
#include "platform/Tasks.h"
#include "region/RegionManager.h"
#include "region/RegionMetaDataTracker.h"
#include "services/CalServ.h"
#include "services/Debug.h"
#include "services/EventLog.h"
#include "services/EventManager.h"
#include "snoop/BitmapBlockUpdatesMonitor.h"
#include "snoop/ClusterScavenger.h"
#include "snoop/DiskUtilizationDaemon.h"
#include "snoop/OnDiskMetaStore.h"
#include "snoop/ScavengerTicker.h"
#include "system/HAManager.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "util/Assert.h"
#include "util/Trace.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

constexpr unsigned long kLoadAlarm = 0x534D4C44;  // "SMLD"
constexpr unsigned long kLoadAlarmSeconds = 600;
constexpr unsigned kUnloadDrainSeconds = 60;  // a drain longer than this meets disks that do not answer

// How a second-stage step shows itself: its " LoadDiskPack called" line, and its success as a
// boot checkpoint or only printed.
enum StepLines : unsigned {
    kCalledLine = 1,
    kPassedCheckpoint = 2,
    kAnnounced = kCalledLine | kPassedCheckpoint
};

char const* mountStateName(SystemManager::MountState mount) {
    switch (mount) {
        case SystemManager::RUNNING:
            return "RUNNING ";
        case SystemManager::BOOTING:
            return "BOOTING ";
        case SystemManager::IN_STANDBY:
            return "IN STANDBY ";
        default:
            return "UNKNOWN STATE ";
    }
}

// The kernel side's lab-mode flag; false when it cannot be read.
bool labMode() {
    uint32_t flag = 0;
    if (os::syscall(sysno::kLabMode, &flag) != 0) {
        std::printf("%s: ", "**SystemManager**");
        std::printf("J2::initialize Failed to get lab mode setting via syscall, defaulting to false\n");
        std::fflush(stdout);
        return false;
    }
    return flag != 0;
}

}  // namespace

// ---- The first stage ----

bool SystemManager::LoadDiskPack(bool clearDisk) {
    bootCheckpoint("disabling event handling", false);
    pEventManager->DisableEventHandling();  // only disk insertions are delivered meanwhile
    if (pDiskLBAMetaDataTracker == nullptr) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "pDiskLBAMetaDataTracker");
    }
    pDiskLBAMetaDataTracker->Flush(false);
    coutTrace << "DiskManager LoadDiskPack called" << std::endl;
    if (DiskManager::GetInstance()->LoadDiskPack(clearDisk) != StatusCode::Success) {
        coutTrace << "DiskManager LoadDiskPack failed" << std::endl;
        coutTrace << "enabling event handling\n" << std::endl;
        pEventManager->EnableEventHandling();
        return false;
    }
    coutTrace << "DiskManager LoadDiskPack passed" << std::endl;
    bootCheckpoint("enabling event handling", false);
    pEventManager->EnableEventHandling();

    pEventManager->AddHandlerStart(eCalendar, this, alarmEvent);
    CalServ* const calendar = CalServ::GetInstance();
    if (calendar->registerAlarm(kLoadAlarm, CalServ::ONE_SHOT, kLoadAlarmSeconds) != StatusCode::Success) {
        std::cout << "SM::LDP: FAILED TO CREATE ALARM" << std::endl;
    }
    // The cold start chooses the pack, proves it with the trial load and runs the second stage; a
    // pack that cannot be loaded leaves the process running without one.
    DiskPackManager::GetInstance()->doColdStart(clearDisk);
    while (calendar->cancelAlarm(kLoadAlarm) != StatusCode::BadAlarm) {
    }
    return true;
}

void SystemManager::alarmEvent(EVENT_TYPE, void*, unsigned long, void*) {
    if (!CalServ::GetInstance()->isAlarmExpired(kLoadAlarm)) {
        return;  // another alarm's event
    }
    if (!GetInstance()->mDiskPackLoaded) {
        char const* const message = "LOAD DISK PACK HAS TAKEN TOO LONG";
        reportPtrAssertion(__FILE__, __LINE__, "alarmEvent", "\"LOAD DISK PACK HAS TAKEN TOO LONG\"", message,
                           "asserted to be ", "==", "0", nullptr);
    }
    SystemManager::postEvent("SM::ALARM: PACK LOADED, MUST HAVE BEEN AN EARLIER LOAD FAILURE");
}

void SystemManager::prepForPackLoad() {
    (void)J2Manager::GetInstance()->LoadDiskPack();  // always Success
}

// ---- The trial load ----

StatusCode SystemManager::LoadDiskPackReadOnly() {
    if (mDiskPackLoaded || mReadOnlyLoaded) {
        return StatusCode::InternalError;
    }
    if (pRegionMetaDataTracker != nullptr) {
        pRegionMetaDataTracker->Flush(false);  // nothing cached may outlive the metadata it was read under
    }
    coutTrace << "RegionManager LoadDiskPackReadOnly called" << std::endl;
    if (RegionManager::GetInstance()->LoadDiskPackReadOnly() != StatusCode::Success) {
        coutTrace << "RegionManager LoadDiskPackReadOnly failed" << std::endl;
        return StatusCode::DiskPackNotLoaded;
    }
    coutTrace << "RegionManager LoadDiskPackReadOnly passed" << std::endl;
    flushRegionCache();
    coutTrace << "ZoneManager LoadDiskPackReadOnly called" << std::endl;
    if (ZoneManager::GetInstance()->LoadDiskPackReadOnly() != StatusCode::Success) {
        coutTrace << "ZoneManager LoadDiskPackReadOnly failed" << std::endl;
        (void)RegionManager::GetInstance()->UnloadDiskPack();  // always Success
        return StatusCode::DiskPackNotLoaded;
    }
    mReadOnlyLoaded = true;
    coutTrace << "ZoneManager LoadDiskPackReadOnly passed" << std::endl;
    return StatusCode::Success;
}

StatusCode SystemManager::UnloadDiskPackReadOnly() {
    if (mDiskPackLoaded) {
        return StatusCode::InternalError;
    }
    if (!mReadOnlyLoaded) {
        return StatusCode::DiskPackNotLoaded;
    }
    struct Trial {
        char const* name;
        StatusCode (*unload)();
    } const trials[] = {
        {"ZoneManager", [] { return ZoneManager::GetInstance()->UnloadDiskPack(); }},
        {"RegionManager", [] { return RegionManager::GetInstance()->UnloadDiskPack(); }},
    };
    for (Trial const& trial : trials) {
        coutTrace << trial.name << " UnloadDiskPackReadOnly called" << std::endl;
        bool const unloaded = trial.unload() == StatusCode::Success;
        coutTrace << trial.name
                  << (unloaded ? " UnloadDiskPackReadOnly passed" : " UnloadDiskPackReadOnly failed")
                  << std::endl;
    }
    mReadOnlyLoaded = false;
    return StatusCode::Success;  // whatever the unloads answered
}

// ---- The second stage ----

// The disk pack hears either outcome here, while its load is still in progress.
bool SystemManager::LoadDiskPack2() {
    bool const loaded = secondStageLoadDiskPack2();
    DiskPackManager::GetInstance()->diskPackLoadStatus(loaded ? StatusCode::Success
                                                              : StatusCode::DiskPackNotLoaded);
    return loaded;
}

bool SystemManager::loadStep(char const* name, StatusCode (*load)(), unsigned lines) {
    if ((lines & kCalledLine) != 0) {
        coutTrace << name << " LoadDiskPack called" << std::endl;
    }
    if (load() != StatusCode::Success) {
        coutTrace << name << " LoadDiskPack failed" << std::endl;
        return false;
    }
    std::string const passed = std::string(name) + " LoadDiskPack passed";
    if ((lines & kPassedCheckpoint) != 0) {
        bootCheckpoint(passed, false);
    } else {
        coutTrace << passed << std::endl;
    }
    return true;
}

void SystemManager::flushRegionCache() {
    if (pRegionMetaDataTracker == nullptr) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "pRegionMetaDataTracker");
    }
    pRegionMetaDataTracker->Flush(false);
}

void SystemManager::flushZoneCache() {
    if (pMetaDataTracker == nullptr) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "pMetaDataTracker");
    }
    pMetaDataTracker->Flush(false);
}

bool SystemManager::secondStageLoadDiskPack2() {
    if (mDiskPackLoaded || mReadOnlyLoaded) {
        return false;
    }
    coutTrace << "RegionManager LoadDiskPack called" << std::endl;
    StatusCode const regions = RegionManager::GetInstance()->LoadDiskPack();
    if (regions != StatusCode::Success) {
        coutTrace << "RegionManager LoadDiskPack failed" << std::endl;
        if (regions != StatusCode::RM_NoDisks) {
            return false;  // a pack without disks goes on
        }
    } else {
        bootCheckpoint("RegionManager LoadDiskPack passed", false);
    }
    flushRegionCache();
    bootCheckpoint("RMDT flushed", false);
    if (!loadStep(
            "ZoneManager", [] { return ZoneManager::GetInstance()->LoadDiskPack(); }, kAnnounced)) {
        return false;
    }
    flushZoneCache();
    bootCheckpoint("ZMDT flushed", false);
    if (!loadStep(
            "Zone0InfoTable", [] { return Zone0InfoTable::GetInstance()->LoadDiskPack(); }, kAnnounced)) {
        return false;
    }
    checkSavedState();
    return loadManagers() && afterLoad();
}

// Steps 6 on: from the calendar to the scrubber.
bool SystemManager::loadManagers() {
    auto const step = [this](char const* name, StatusCode (*load)(), unsigned lines = kAnnounced) {
        return loadStep(name, load, lines);
    };
    if (!step("CalServ", [] { return CalServ::GetInstance()->LoadDiskPack(); }) ||
        !step("EventLogManager", [] { return GetInstance()->eventLogManager()->LoadDiskPack(false); }) ||
        !step("EPM", [] { return ErrorPolicy::GetInstance()->LoadDiskPack(); }) ||
        !step("ClusterManager", [] { return ClusterManager::GetInstance()->LoadDiskPack(); })) {
        return false;
    }
    if (pHostLbaCacheTracker == nullptr) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "pHostLbaCacheTracker");
    }
    pHostLbaCacheTracker->Flush(false);
    bootCheckpoint("HLBAT flushed", false);
    if (!step("CatManager", [] { return CATManager::GetInstance()->LoadDiskPack(); }) ||
        !step(
            "J1Tag", [] { return J1Tag::GetInstance()->LoadDiskPack(); }, kPassedCheckpoint) ||
        !step(
            "WriteJournal", [] { return WriteJournal::GetInstance()->LoadDiskPack(); }, kPassedCheckpoint) ||
        !step("CS OnDiskStore", [] { return OnDiskStore::GetInstance()->LoadDiskPack(); }) ||
        !step("Scavenger Ticker", [] { return ScavengerTicker::GetInstance()->LoadDiskPack(); }) ||
        !step("BitmapBlockUpdatesMonitor",
              [] { return BitmapBlockUpdatesMonitor::GetInstance()->LoadDiskPack(); }) ||
        !step("Cluster Scavenger", [] { return ClusterScavenger::GetInstance()->LoadDiskPack(); })) {
        return false;
    }
    pOnDiskStore = OnDiskStore::GetInstance();
    if (WriteJournal::GetInstance()->LoadDiskPack2() != StatusCode::Success) {
        coutTrace << "WriteJournal LoadDiskPack2 failed" << std::endl;
        return false;
    }
    if (!step("Data Compactor", [] { return DataCompactor::GetInstance()->LoadDiskPack(); })) {
        return false;
    }
    // Neither answer is looked at: both are always Success.
    (void)TopEnd::GetInstance()->LoadDiskPack();
    (void)Dispatcher::GetInstance()->LoadDiskPack();  // as above
    return step("SystemPolicy", [] { return SystemPolicy::GetInstance()->LoadDiskPack(); }) &&
           step("HostAppManager", [] { return HAManager::GetInstance()->LoadDiskPack(); }) &&
           step("HRManager", [] { return HRManager::GetInstance()->LoadDiskPack(); }) &&
           step(
               "DiskUtilizationDaemon", [] { return DiskUtilizationDaemon::GetInstance()->LoadDiskPack(); },
               kCalledLine) &&
           step(
               "DataScrubber", [] { return DataScrubber::GetInstance()->LoadDiskPack(); }, kCalledLine);
}

// How the array last stopped, read before anything else is written: BOOTING is saved at once, so
// a load that dies from here on is reported as such at the next start.
void SystemManager::checkSavedState() {
    MountState mount;
    BatState battery;
    loadSavedState(mount, battery);
    saveState(BOOTING, ON);
    J2Manager* const journal = J2Manager::GetInstance();
    if (journal->psramSuspected() && battery == ON) {
        journal->nvramCorruptMessage();
        SystemManager::postEvent(std::string("SM: NVRAM CORRUPT. Battery state was ON and unit was ") +
                                 mountStateName(mount) + "at power off");
        if (labMode()) {
            journal->nvramCorruptMessage();
            for (;;) {
                taskDelay(sysClkRateGet());  // held here for the lab to look at
            }
        }
    }
    switch (mount) {
        case BOOTING:
            markCleanShutdown(true);
            SystemManager::postEvent("SM: previous BOOT was INCOMPLETE");
            break;
        case RUNNING:
            markCleanShutdown(false);
            SystemManager::postEvent("SM: POWER CYCLE WAS NOT DONE FROM STANDBY");
            break;
        case MOUNT_NOTHING_SAVED:
            markCleanShutdown(false);
            SystemManager::postEvent("SM: UNKNOWN SYSTEM STATE, POSSIBLE CLEARDISK?");
            break;
        case IN_STANDBY:
            markCleanShutdown(true);
            coutTrace << "SM: System was rebooted from standby and battery was "
                      << "apparently " << (battery == ON ? "ON" : "OFF") << std::endl;
            break;
        default:
            break;  // a state no start writes: nothing to say
    }
    bool onAtBoot = false;
    if (USBTransport::GetInstance()->getBattBootState(onAtBoot) == StatusCode::Success &&
        ((!onAtBoot && battery == ON) || (onAtBoot && battery == OFF))) {
        SystemManager::postEvent(std::string("SM: FAILURE: uC and SM battery state MISMATCH. SM thinks ") +
                                 "battery was " + (battery == ON ? "ON" : "OFF"));
    }
}

// The pack is loaded: the state saved, the members' slots mounted, repair, the host and the power
// monitor started.
bool SystemManager::afterLoad() {
    LayoutManager::GetInstance()->ReleaseRebuild();
    markDiskPackLoaded(true);
    SystemPolicy::GetInstance()->DiskSetLoaded();
    saveState(RUNNING, ON);
    DiskPackManager* const pack = DiskPackManager::GetInstance();
    std::vector<unsigned short> members;
    (void)pack->getAvailableDiskList(members);  // always Success
    for (unsigned short ld : members) {
        unsigned short slot = 0;
        if (pack->getSlotNum(ld, slot) == StatusCode::Success) {
            SystemPolicy::GetInstance()->DiskMounted(slot);
        } else {
            coutTrace << "Logical disk " << ld
                      << " seems to have disappeared during disk pack load ... weird!" << std::endl;
        }
    }
    LayoutManager::GetInstance()->InitiateBackgroundRepair();
    enableHost();
    if (!DebugClass::GetInstance()->extConsistencyCheck(coutTrace, true, nullptr)) {
        SystemManager::postEvent("SM: Post-LoadDiskPack Metacheck failed");
    }
    DiskPowerManager::GetInstance()->ResumeMonitor();
    return true;
}

// ---- The unload ----

bool SystemManager::unloadStep(char const* name, StatusCode status) {
    if (status != StatusCode::Success) {
        coutTrace << name << " UnloadDiskPack failed" << std::endl;
    }
    return status == StatusCode::Success;
}

bool SystemManager::UnloadDiskPack() {
    if (!mDiskPackLoaded) {
        unloadJournalAndDisks(false);  // the journal and the disks come up even when no pack loads
        return false;
    }
    // The host's reads and writes stop first: none is admitted or answered from here on. Writes
    // answered before are still in flight or staged, and a read-ahead may still fill the cache:
    // all reach the disks before the checks below, or the pack would unload without them.
    HRManager::GetInstance()->CloseAdmission();
    drainJ1(false, kUnloadDrainSeconds);
    for (unsigned waited = 0; pHostLbaCacheTracker != nullptr &&
                              pHostLbaCacheTracker->GetReadaheadCount() != 0 && waited < kUnloadDrainSeconds;
         ++waited) {
        taskDelay(sysClkRateGet());
    }
    // No relayout may move regions under the checks and unloads below.
    LayoutManager::GetInstance()->HoldRebuild();
    J2Manager::GetInstance()->forceFlush(false);
    // Sectors a disk still refuses now are lost with the pack: the check must see them unwritten.
    J2Manager::GetInstance()->forgetRefused();
    bool const passed = DebugClass::GetInstance()->intConsistencyCheck(coutTrace, false, nullptr);
    bool const unloaded = unloadManagers();
    // A failed check is fatal, but only once the managers have let the pack go: the end it brings
    // would skip what their unloads still write and stop.
    if (!passed) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "passed");
    }
    return unloaded;
}

bool SystemManager::unloadManagers() {
    if (!unloadStep("DataScrubber", DataScrubber::GetInstance()->UnloadDiskPack()) ||
        !unloadStep("HRManager", HRManager::GetInstance()->UnloadDiskPack()) ||
        !unloadStep("DiskUtilizationDaemon", DiskUtilizationDaemon::GetInstance()->UnloadDiskPack()) ||
        !unloadStep("HostAppManager", HAManager::GetInstance()->UnloadDiskPack()) ||
        !unloadStep("SystemPolicy", SystemPolicy::GetInstance()->UnloadDiskPack()) ||
        !unloadStep("Data Compactor", DataCompactor::GetInstance()->UnloadDiskPack()) ||
        !unloadStep("Cluster Scavenger", ClusterScavenger::GetInstance()->UnloadDiskPack()) ||
        !unloadStep("Scavenger Ticker", ScavengerTicker::GetInstance()->UnloadDiskPack()) ||
        !unloadStep("CatManager", CATManager::GetInstance()->UnloadDiskPack()) ||
        !unloadStep("ClusterManager", ClusterManager::GetInstance()->UnloadDiskPack()) ||
        !unloadStep("EPM", ErrorPolicy::GetInstance()->UnloadDiskPack()) ||
        !unloadStep("EventLogManager", pEventLogManager->UnloadDiskPack()) ||
        // The calendar saves into zone 0 at every tick while it holds the pack.
        !unloadStep("CalServ", CalServ::GetInstance()->UnloadDiskPack())) {
        return false;
    }
    saveState(IN_STANDBY, ON);
    if (!unloadStep("Zone0InfoTable", Zone0InfoTable::GetInstance()->UnloadDiskPack()) ||
        !unloadStep("ZoneManager", ZoneManager::GetInstance()->UnloadDiskPack()) ||
        !unloadStep("RegionManager", RegionManager::GetInstance()->UnloadDiskPack()) ||
        !unloadStep("DiskPackManager", DiskPackManager::GetInstance()->UnloadDiskPack())) {
        return false;
    }
    coutTrace << "DiskPackManager UnloadDiskPack passed" << std::endl;
    if (!unloadJournalAndDisks(true)) {
        return false;
    }
    markDiskPackLoaded(false);
    coutTrace << "UnloadDiskPack completed" << std::endl;
    return true;
}

// The journal's final spill while the disks are still up, then the disk manager.
bool SystemManager::unloadJournalAndDisks(bool report) {
    J2Manager* const journal = J2Manager::GetInstance();
    if (journal->isLoaded()) {
        if (!unloadStep("J2Manager", journal->UnloadDiskPack())) {
            return false;
        }
        if (report) {
            coutTrace << "J2Manager UnloadDiskPack passed" << std::endl;
        }
    }
    return !DiskManager::GetInstance()->IsLoaded() ||
           unloadStep("DiskManager", DiskManager::GetInstance()->UnloadDiskPack());
}
