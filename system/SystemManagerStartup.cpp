// The start-up sequence: SystemManager::Initialize and its steps, in the order they run, with the
// boot checkpoints that show them on the ten-LED bar, and the board requests of the start.
#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/DataCompactor.h"
#include "cat/HostLbaTracker.h"
#include "disk/DiskManager.h"
#include "disk/ErrorMan.h"
#include "diskpack/DiskPackManager.h"
#include "host/Dispatcher.h"
#include "host/HRManager.h"
#include "host/J1Tag.h"
#include "host/TopEnd.h"
#include "host/WriteJournal.h"
#include "journal/DiskLBAMetaDataTracker.h"
#include "journal/J2Manager.h"
#include "journal/NVRam.h"
#include "layout/DataScrubber.h"
#include "layout/LayoutManager.h"
#include "platform/Io.h"
#include "platform/LogDevice.h"
#include "platform/Memory.h"
#include "platform/RegisterDevice.h"
#include "platform/Signals.h"
#include "platform/Syscalls.h"
#include "platform/Tasks.h"
#include "region/RegionManager.h"
#include "region/RegionMetaDataTracker.h"
#include "services/CalServ.h"
#include "services/Debug.h"
#include "services/EventLog.h"
#include "services/EventManager.h"
#include "services/FlashConfigData.h"
#include "services/IdleMonitor.h"
#include "services/Watchdog.h"
#include "snoop/BitmapBlockUpdatesMonitor.h"
#include "snoop/ClusterScavenger.h"
#include "snoop/DiskUtilizationDaemon.h"
#include "snoop/OnDiskMetaStore.h"
#include "snoop/ScavengerTicker.h"
#include "system/BootProgress.h"
#include "system/HAManager.h"
#include "system/Main.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "util/CRC.h"
#include "util/TimeBase.h"
#include "util/Trace.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

constexpr size_t kReasonBytes = 256;
constexpr size_t kZone0BufferBytes = 4096;
constexpr uint32_t kRunStateOverTemperature = 2;
constexpr int kJournalStartedPriority = 120;
constexpr unsigned long kEventLogZone0Entry = 4;

// The steps a start cannot do without, in their order; the first failure ends the start.
struct MandatoryStep {
    char const* name;
    StatusCode (*start)(bool clearDisk);
};

StatusCode startJournal(bool) {
    StatusCode const status = J2Manager::GetInstance()->Initialize();
    if (status == StatusCode::Success) {
        taskPrioritySet(0, kJournalStartedPriority);
    }
    return status;
}

MandatoryStep const kMandatorySteps[] = {
    {"NVRAM", [](bool clearDisk) { return nvram::GetInstance()->Initialize(clearDisk); }},
    {"J2", startJournal},
    {"HRManager", [](bool) { return HRManager::GetInstance()->Initialize(); }},
    {"EPM", [](bool) { return ErrorPolicy::GetInstance()->Initialize(); }},
    {"DiskManager", [](bool) { return DiskManager::GetInstance()->Initialize(); }},
    {"DiskPackManager", [](bool) { return DiskPackManager::GetInstance()->Initialize(); }},
    {"RegionManager", [](bool) { return RegionManager::GetInstance()->Initialize(); }},
    {"ZoneManager", [](bool) { return ZoneManager::GetInstance()->Initialize(); }},
    {"LayoutManager", [](bool) { return LayoutManager::GetInstance()->Initialize(); }},
    {"Zone0InfoTable", [](bool) { return Zone0InfoTable::GetInstance()->Initialize(); }},
    {"Calendar Server", [](bool) { return CalServ::GetInstance()->Initialize(); }},
    {"ClusterManager", [](bool) { return ClusterManager::GetInstance()->Initialize(); }},
    {"CatManager", [](bool) { return CATManager::GetInstance()->Initialize(); }},
    {"Host App Manager", [](bool) { return HAManager::GetInstance()->Initialize(); }},
    {"DiskUtilizationDaemon", [](bool) { return DiskUtilizationDaemon::GetInstance()->Initialize(); }},
    {"J1tag", [](bool) { return J1Tag::GetInstance()->Initialize(false); }},
    {"TopEnd", [](bool) { return TopEnd::GetInstance()->Initialize(); }},
    {"Writejournal", [](bool) { return WriteJournal::GetInstance()->Initialize(); }},
    {"Dispatcher", [](bool) { return Dispatcher::GetInstance()->Initialize(); }},
    {"DataScrubber", [](bool) { return DataScrubber::GetInstance()->Initialize(); }},
};

// The faults reach the handler under the target's numbering; every other signal keeps the
// platform's handling (INT and TERM stop the array in order, PIPE is ignored).
constexpr int kFaultSignals[] = {signo::kSigIll, signo::kSigTrap, signo::kSigAbrt, signo::kSigFpe,
                                 signo::kSigBus, signo::kSigSegv, signo::kSigSys};

}  // namespace

bool SystemManager::Initialize(bool clearDisk, bool redirect, bool noOutput) {
    enableOnProcTime();
    if (redirect) {
        redirectOutput(noOutput);
    }
    bootCheckpoint("Console configured", false);
    ReportDateAndFeatures();
    installSignalHandler();
    bootCheckpoint("After signals", false);
    if (clearDisk) {
        printClearDiskBanner();
    }
    startDebugAccess();
    readModeKeys();
    takeSingletons();
    pDebugClass->Initialize();
    bootCheckpoint("Debug init", false);
    InitCRC();
    if (!AllocateObjectPools() || !allocateZone0Buffer() ||
        !mandatoryStep("IdleMonitor", IdleMonitor::GetInstance()->Initialize())) {
        return false;
    }
    pEventManager->Initialize();
    if (!startEventLog()) {
        return false;
    }
    postLastRebootReason();
    SetLastRebootReason("Unexpected reboot - possible OS crash during bootup");
    startSystemPolicy();
    if (!runMandatorySteps(clearDisk)) {
        return false;
    }
    (void)pDataCompactor->Initialize();  // always Success
    pEventManager->AddHandlerStart(eSysMgr, this, doSmEvent);
    createCaches();
    bootCheckpoint("Cache init complete", false);
    LoadDiskPack(clearDisk);
    pSystemPolicy->SystemInitialized();
    if (!mNoHost && !DiskPackManager::GetInstance()->IsLoaded() && powerState() != kRunStateOverTemperature) {
        reportLoadFailure();
    }
    return true;
}

// The log device becomes standard output and error (it keeps the console it started with), in
// console-and-log mode unless `noOutput` leaves the console out.
void SystemManager::redirectOutput(bool noOutput) {
    std::cout.flush();
    std::fflush(nullptr);
    int const log = os::open("diagLog0", O_RDWR);
    if (log >= 0) {
        os::dup2(log, 1);
        os::dup2(log, 2);
    }
    std::cout << (noOutput ? "disable stdout (log only)" : "output redirected to stdout & log") << std::endl;
    if (log >= 0) {
        os::ioctl(log, kLogSetMode, noOutput ? kLogModeLogOnly : kLogModeConsoleAndLog);
        os::close(log);
    }
}

void SystemManager::installSignalHandler() {
    for (int signal : kFaultSignals) {
        os::signal(signal, SystemSignalHandler);
    }
}

void SystemManager::printClearDiskBanner() {
    std::cout << "\n"
              << " ####  #      #####    #    ####   ####   #####   ####  #   #\n"
              << "#      #      #       # #   #   #  #   #    #    #      #  #\n"
              << "#      #      ####   #####  ####   #   #    #     ###   ###\n"
              << "#      #      #      #   #  #  #   #   #    #        #  #  #\n"
              << "#      #      #      #   #  #   #  #   #    #        #  #   #\n"
              << " ####  #####  #####  #   #  #   #  ####   #####  ####   #    #\n"
              << "\n"
              << "The CLEARDISK flag is set - the disks will be cleared\n"
              << std::endl;
}

// The debug request server and the watchdog, then the flash configuration as it stands.
void SystemManager::startDebugAccess() {
    pDebugClass = DebugClass::GetInstance();
    Watchdog::GetInstance();
    (void)FlashConfigData::GetInstance()->DisplayConfigData(std::cout);  // always Success
}

// The mode switches follow the keys the flash configuration holds (off: the start's defaults).
void SystemManager::readModeKeys() {
    FlashConfigData* config = FlashConfigData::GetInstance();
    struct ModeKey {
        char const* key;
        bool& flag;
        bool setWhenOn;
        char const* message;
    } const keys[] = {
        {FlashConfigData::NoHost, mNoHost, true, "Host connection bringup DISABLED"},
        {FlashConfigData::HostReadOnly, mHostReadOnly, true, "Host READ-ONLY mode"},
        {FlashConfigData::ReadOnly, mReadOnly, true, "READ-ONLY mode"},
        {FlashConfigData::NoBgThreads, mBgThreadsAllowed, false, "Background threads DISABLED"},
    };
    for (ModeKey const& mode : keys) {
        uint32_t value = 0;
        (void)config->GetValueUint32(mode.key, value);  // a key that cannot be read is off
        mode.flag = value != 0 ? mode.setWhenOn : !mode.setWhenOn;
        if (value != 0) {
            std::cout << mode.message << std::endl;
        }
    }
}

// The managers this object drives, built in this order; the NVRAM regions are taken, not kept.
void SystemManager::takeSingletons() {
    takeEventManager();
    pDiskManager = DiskManager::GetInstance();
    pRegionManager = RegionManager::GetInstance();
    pZoneManager = ZoneManager::GetInstance();
    pZone0InfoTable = Zone0InfoTable::GetInstance();
    pCATManager = CATManager::GetInstance();
    pClusterManager = ClusterManager::GetInstance();
    pHAManager = HAManager::GetInstance();
    pDiskUtilizationDaemon = DiskUtilizationDaemon::GetInstance();
    pBitmapBlockUpdatesMonitor = BitmapBlockUpdatesMonitor::GetInstance();
    pOnDiskStore = OnDiskStore::GetInstance();
    pScavengerTicker = ScavengerTicker::GetInstance();
    pClusterScavenger = ClusterScavenger::GetInstance();
    pDataCompactor = DataCompactor::GetInstance();
    pSystemPolicy = SystemPolicy::GetInstance();
    pLayoutManager = LayoutManager::GetInstance();
    pHRManager = HRManager::GetInstance();
    nvram::GetInstance();
    pJ2Manager = J2Manager::GetInstance();
}

void SystemManager::takeEventManager() {
    pEventManager = EventManager::GetInstance();
}

bool SystemManager::allocateZone0Buffer() {
    if (pZone0Buffer != nullptr) {
        return true;
    }
    pZone0Buffer = static_cast<uint8_t*>(os::malloc(kZone0BufferBytes));
    if (pZone0Buffer == nullptr) {
        std::cout << "SM::Initialize: CAN'T MALLOC ZONE0 BUFFER" << std::endl;
        return false;
    }
    return true;
}

// The event log on flash, which joins the "eELMPost" handlers.
bool SystemManager::startEventLog() {
    setEventLogManager(new EventLogManager);
    return mandatoryStep("EventLogManager",
                         pEventLogManager->Initialize(kEventLogZone0Entry, ELSignature, ELFlashFile));
}

void SystemManager::postLastRebootReason() {
    char reason[kReasonBytes] = {};
    int rc = os::syscall(sysno::kRebootReasonRead, reason);
    if (rc != 0) {
        std::printf("System call error, code = %d\n", rc);
        std::snprintf(reason, sizeof reason, "System call error - unable to retrieve");
    }
    reason[kReasonBytes - 1] = '\0';
    (void)pEventLogManager->PostEvent(reason);  // never fails
}

// The policy's tasks and limits (what it answers is not looked at), then the boot loader hears
// that this firmware started.
void SystemManager::startSystemPolicy() {
    (void)pSystemPolicy->Initialize();  // its failures are traced there; the start goes on without them
    bootCheckpoint("SM::ResetFirmwareBootCount", false);
    ResetFirmwareBootCount();
}

bool SystemManager::runMandatorySteps(bool clearDisk) {
    for (MandatoryStep const& step : kMandatorySteps) {
        if (!mandatoryStep(step.name, step.start(clearDisk))) {
            return false;
        }
    }
    return true;
}

bool SystemManager::mandatoryStep(char const* name, StatusCode status) {
    if (status != StatusCode::Success) {
        coutTrace << name << " Initialize failed" << std::endl;
        return false;
    }
    bootCheckpoint(std::string(name) + " Initialize passed", false);
    return true;
}

// The caches still missing, in this order.
void SystemManager::createCaches() {
    if (pDiskLBAMetaDataTracker == nullptr) {
        setDiskLBAMetaDataTracker(new DiskLBAMetaDataTracker);
    }
    if (pMetaDataTracker == nullptr) {
        setMetaDataTracker(new ZoneMetaDataTracker);
    }
    if (pRegionMetaDataTracker == nullptr) {
        setRegionMetaDataTracker(new RegionMetaDataTracker);
    }
    if (pHostLbaCacheTracker == nullptr) {
        setHostLbaCacheTracker(new HostLbaTracker);
    }
}

// No pack: the host link comes up anyway, the bar goes dark and the console says so.
void SystemManager::reportLoadFailure() {
    enableHost();
    bootCheckpoint("Load failure, clearing LEDs", true);
    std::cout << "DISK PACK FAILED TO LOAD! USB IS UP BUT YOU CAN'T WRITE UNTIL PROBLEMS RECTIFIED!"
              << std::endl;
}

void SystemManager::bootCheckpoint(std::string what, bool final) {
    static BootProgress progress;
    progress.Checkpoint(GetRegisterDevice(), what, final, mDiskPackLoaded);
}

int SystemManager::psramBatteryPowerOn() {
    coutTrace << "*** TURNING PSRAM BATTERY POWER ON ***" << std::endl;
    return os::ioctl(GetRegisterDevice(), kRegBattery, intptr_t(1));
}

int SystemManager::psramBatteryPowerOff() {
    coutTrace << "*** TURNING PSRAM BATTERY POWER OFF ***" << std::endl;
    return os::ioctl(GetRegisterDevice(), kRegBattery, intptr_t(0));
}

int SystemManager::ResetFirmwareBootCount() {
    return os::ioctl(GetRegisterDevice(), kRegBootCountReset, intptr_t(0));
}

int SystemManager::DupFlashImage() {
    return os::ioctl(GetRegisterDevice(), kRegFlashDuplicate, intptr_t(0));
}
