#include "system/SystemManager.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "ErrorMan.h"
#include "cat/ScavengerTicker.h"
#include "disk/DiskManager.h"
#include "disk/DiskPowerManager.h"
#include "diskpack/DiskPackManager.h"
#include "host/HRManager.h"
#include "host/USBHostRequest.h"
#include "host/USBTransport.h"
#include "journal/CacheRangeTracker.h"
#include "journal/DiskLBAMetaDataTracker.h"
#include "journal/J2Manager.h"
#include "journal/J2io.h"
#include "journal/J2set.h"
#include "journal/NVRam.h"
#include "platform/Clock.h"
#include "platform/Fatal.h"
#include "platform/Io.h"
#include "platform/Process.h"
#include "platform/Syscalls.h"
#include "platform/Tasks.h"
#include "services/CalServ.h"
#include "services/Debug.h"
#include "services/EventLog.h"
#include "services/EventManager.h"
#include "services/FlashConfigData.h"
#include "services/IdleMonitor.h"
#include "services/Watchdog.h"
#include "snoop/BitmapBlockUpdatesMonitor.h"
#include "snoop/OnDiskMetaStore.h"
#include "system/HAManager.h"
#include "system/SystemPolicy.h"
#include "util/Assert.h"
#include "util/CRC.h"
#include "util/DataBlock.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/StatusCode.h"
#include "util/TimeBase.h"
#include "util/Trace.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

constexpr size_t kReasonBytes = 256;
constexpr int kLogFlush = 0x3000;
constexpr uint32_t kRunStateOverTemperature = 2;

// The time base's requests go to the register device this manager keeps open.
[[maybe_unused]] bool const timeBaseDeviceHandedOver =
    (timeBaseDeviceSourceSet([] { return SystemManager::GetInstance()->GetRegisterDevice(); }), true);

}  // namespace

SystemManager* SystemManager::GetInstance() {
    static SystemManager instance;
    return &instance;
}

SystemManager::SystemManager() {
    mRegisterFd = os::open("/KOV_REGISTER", O_RDWR);
    mUptimeString.reserve(80);
}

SystemManager::~SystemManager() {
    if (mRegisterFd >= 0) {
        os::close(mRegisterFd);
    }
}

bool SystemManager::Initialize(bool clearDisk, bool /*redirect*/, bool /*noOutput*/) {
    enableOnProcTime();
    ReportDateAndFeatures();
    startDebugAccess();
    AllocateObjectPools();
    IdleMonitor::GetInstance()->Initialize();
    if (!startEventLog()) {
        return false;
    }
    postLastRebootReason();
    SetLastRebootReason("Unexpected reboot - possible OS crash during bootup");
    if (!initializeJournal(clearDisk) || !initializeDiskLayer() || !initializeZone0Services() ||
        !initializeStep("Host App Manager", HAManager::GetInstance()->Initialize())) {
        return false;
    }
    pEventManager->AddHandlerStart(eSysMgr, this, doSmEvent);
    // The host write monitor with its update bitmaps' container and console commands, from start-up.
    pBitmapBlockUpdatesMonitor = BitmapBlockUpdatesMonitor::GetInstance();
    createCaches();
    LoadDiskPack(clearDisk);
    pSystemPolicy->SystemInitialized();
    if (!mDiskPackLoaded && !mNoHost && mPowerState != kRunStateOverTemperature) {
        enableHost();
        std::cout << "DISK PACK FAILED TO LOAD! USB IS UP BUT YOU CAN'T WRITE UNTIL PROBLEMS RECTIFIED!"
                  << std::endl;
    }
    return true;
}

// "NVRAM" (the regions mapped and their headers checked, zeroed for clear-disk) and "J2" (the
// journal found or built in NVRAM, its tasks started); then the start-up task runs at priority 120.
bool SystemManager::initializeJournal(bool clearDisk) {
    initializeStep("NVRAM", nvram::GetInstance()->Initialize(clearDisk));
    pJ2Manager = J2Manager::GetInstance();
    if (!initializeStep("J2", pJ2Manager->Initialize())) {
        return false;
    }
    taskPrioritySet(0, 120);
    return true;
}

void SystemManager::enableHost() {
    if (!mNoHost && mPowerState != kRunStateOverTemperature) {
        USBTransport::GetInstance()->transportEnable(true);
    }
}

// The system policy (its LED manager, tasks and the disk error limits), then the "HRManager" (host
// transport and its receivers), "EPM", "DiskManager" (slot tasks, power manager, hot-plug monitor)
// and "DiskPackManager" steps.
bool SystemManager::initializeDiskLayer() {
    pDiskManager = DiskManager::GetInstance();
    pSystemPolicy = SystemPolicy::GetInstance();
    pHRManager = HRManager::GetInstance();
    pSystemPolicy->Initialize();
    return initializeStep("HRManager", pHRManager->Initialize()) &&
           initializeStep("EPM", ErrorPolicy::GetInstance()->Initialize()) &&
           initializeStep("DiskManager", pDiskManager->Initialize()) &&
           initializeStep("DiskPackManager", DiskPackManager::GetInstance()->Initialize());
}

// The disk stage with event handling held back (only "eHotplugDisk" goes on), then the power
// manager's inactivity watch; then the journal is loaded for the disks that came up, as the pack's
// cold start will load it once the pack is chosen.
StatusCode SystemManager::LoadDiskPack(bool) {
    std::cout << "disabling event handling" << std::endl;
    pEventManager->DisableEventHandling();
    StatusCode status = DiskManager::GetInstance()->LoadDiskPack(true);
    pEventManager->EnableEventHandling();
    DiskPowerManager::GetInstance()->ResumeMonitor();
    if (status == StatusCode::Success) {
        status = prepForPackLoad();
    }
    return status;
}

StatusCode SystemManager::prepForPackLoad() {
    return J2Manager::GetInstance()->LoadDiskPack();
}

bool SystemManager::overTempHalt() {
    mPowerState = kRunStateOverTemperature;
    std::cout << "******** HALTING SYSTEM DUE TO OVERTEMP CONDITION ********" << std::endl;
    DiskManager::GetInstance()->FlushAllDrives();
    mHotPlugIgnore = true;
    DiskPowerManager::GetInstance()->SetSystemState(DiskPowerManager::STANDBY);
    DiskPowerManager::GetInstance()->SetSystemState(DiskPowerManager::POWERED_DOWN);
    return true;
}

// The 17 event tasks (unless they run already), then the event log, which joins the "eELMPost"
// handlers.
bool SystemManager::startEventLog() {
    if (pEventManager == nullptr) {
        pEventManager = EventManager::GetInstance();
        pEventManager->Initialize();
    }
    pEventLogManager = new EventLogManager;
    if (pEventLogManager->Initialize(4, ELSignature, ELFlashFile) != StatusCode::Success) {
        coutTrace << "EventLogManager Initialize failed" << std::endl;
        return false;
    }
    coutTrace << "EventLogManager Initialize passed" << std::endl;
    return true;
}

// The start-up steps of the zone-0 directory and the calendar server, in their places.
bool SystemManager::initializeZone0Services() {
    pZone0InfoTable = Zone0InfoTable::GetInstance();
    return initializeStep("Zone0InfoTable", pZone0InfoTable->Initialize()) &&
           initializeStep("Calendar Server", CalServ::GetInstance()->Initialize());
}

bool SystemManager::initializeStep(char const* name, StatusCode status) {
    coutTrace << name << (status == StatusCode::Success ? " Initialize passed" : " Initialize failed")
              << std::endl;
    return status == StatusCode::Success;
}

void SystemManager::createCaches() {
    if (pMetaDataTracker == nullptr) {
        pMetaDataTracker = new ZoneMetaDataTracker;
    }
    if (pDiskLBAMetaDataTracker == nullptr) {
        pDiskLBAMetaDataTracker = new DiskLBAMetaDataTracker;
    }
}

bool SystemManager::loadStep(char const* name, StatusCode status) {
    coutTrace << name << (status == StatusCode::Success ? " LoadDiskPack passed" : " LoadDiskPack failed")
              << std::endl;
    return status == StatusCode::Success;
}

// The managers in their load order; each announces itself, and the first failure ends the stage.
bool SystemManager::secondStageLoadDiskPack2() {
    if (mDiskPackLoaded || mReadOnlyLoaded) {
        return false;
    }
    if (J2Manager::GetInstance()->psramSuspect) {
        J2Manager::GetInstance()->nvramCorruptMessage();
    }
    coutTrace << "Zone0InfoTable LoadDiskPack called" << std::endl;
    if (!loadStep("Zone0InfoTable", Zone0InfoTable::GetInstance()->LoadDiskPack())) {
        return false;
    }
    coutTrace << "CalServ LoadDiskPack called" << std::endl;
    if (!loadStep("CalServ", CalServ::GetInstance()->LoadDiskPack())) {
        return false;
    }
    coutTrace << "EventLogManager LoadDiskPack called" << std::endl;
    if (!loadStep("EventLogManager", pEventLogManager->LoadDiskPack(false))) {
        return false;
    }
    coutTrace << "EPM LoadDiskPack called" << std::endl;
    if (!loadStep("EPM", ErrorPolicy::GetInstance()->LoadDiskPack())) {
        return false;
    }
    coutTrace << "CS OnDiskStore LoadDiskPack called" << std::endl;
    pOnDiskStore = OnDiskStore::GetInstance();
    if (!loadStep("CS OnDiskStore", pOnDiskStore->LoadDiskPack())) {
        return false;
    }
    coutTrace << "BitmapBlockUpdatesMonitor LoadDiskPack called" << std::endl;
    if (!loadStep("BitmapBlockUpdatesMonitor", BitmapBlockUpdatesMonitor::GetInstance()->LoadDiskPack())) {
        return false;
    }
    coutTrace << "HRManager LoadDiskPack called" << std::endl;
    if (!loadStep("HRManager", HRManager::GetInstance()->LoadDiskPack())) {
        return false;
    }
    mDiskPackLoaded = true;
    enableHost();
    return true;
}

bool SystemManager::unloadStep(char const* name, StatusCode status) {
    if (status != StatusCode::Success) {
        coutTrace << name << " UnloadDiskPack failed" << std::endl;
    }
    return status == StatusCode::Success;
}

// The managers in their unload order; the first failure leaves the pack marked loaded.
bool SystemManager::UnloadDiskPack() {
    if (!mDiskPackLoaded) {
        unloadJournalAndDisks();  // the disks and the journal come up even when no pack loads
        return false;
    }
    if (!unloadStep("HRManager", HRManager::GetInstance()->UnloadDiskPack())) {
        return false;
    }
    // No host write reaches a bitmap from here on.
    BitmapBlockUpdatesMonitor::GetInstance()->UnloadDiskPack();
    if (!unloadStep("EPM", ErrorPolicy::GetInstance()->UnloadDiskPack()) ||
        !unloadStep("EventLogManager", pEventLogManager->UnloadDiskPack()) ||
        !unloadStep("CalServ", CalServ::GetInstance()->UnloadDiskPack()) ||
        !unloadStep("Zone0InfoTable", Zone0InfoTable::GetInstance()->UnloadDiskPack()) ||
        !unloadStep("DiskPackManager", DiskPackManager::GetInstance()->UnloadDiskPack())) {
        return false;
    }
    mDiskPackLoaded = false;
    unloadJournalAndDisks();
    coutTrace << "UnloadDiskPack completed" << std::endl;
    return true;
}

// The journal's final spill while the disks are still up, then the disk manager.
void SystemManager::unloadJournalAndDisks() {
    if (J2Manager::GetInstance()->loaded) {
        unloadStep("J2Manager", J2Manager::GetInstance()->UnloadDiskPack());
    }
    if (DiskManager::GetInstance()->IsLoaded()) {
        unloadStep("DiskManager", DiskManager::GetInstance()->UnloadDiskPack());
    }
}

// The debug request server and the watchdog first; "tDebug" once the managers' singletons exist.
void SystemManager::startDebugAccess() {
    DebugClass::GetInstance();
    Watchdog::GetInstance();
    readModeKeys();
    DebugClass::GetInstance()->Initialize();
    InitCRC();
}

// The flash configuration as it stands, and the mode switches it holds.
void SystemManager::readModeKeys() {
    FlashConfigData* config = FlashConfigData::GetInstance();
    config->DisplayConfigData(std::cout);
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
        if (config->GetValueUint32(mode.key, value) == StatusCode::Success && value != 0) {
            mode.flag = mode.setWhenOn;
            std::cout << mode.message << std::endl;
        }
    }
}

void SystemManager::postLastRebootReason() {
    char reason[kReasonBytes] = {};
    int rc = os::syscall(sysno::kRebootReasonRead, reason);
    if (rc != 0) {
        std::printf("System call error, code = %d\n", rc);
        std::snprintf(reason, sizeof reason, "System call error - unable to retrieve");
    }
    reason[kReasonBytes - 1] = '\0';
    pEventLogManager->PostEvent(reason);
}

bool SystemManager::Shutdown() {
    taskPrioritySet(0, 120);
    UnloadDiskPack();
    std::cout << "System shutdown, it is now safe to power off" << std::endl;
    return true;
}

void SystemManager::Reboot(char const* reason) {
    taskPrioritySet(0, 90);
    std::cout << "System reboot initiated by RTP, rebootReason='" << reason << "'" << std::endl;
    char record[kReasonBytes] = {};
    time_t now = os::time(nullptr);
    struct tm tm;
    os::localtime_r(&now, &tm);
    size_t stamp = std::strftime(record, sizeof record, "%Y%m%d %H:%M ", &tm);
    std::snprintf(record + stamp, sizeof record - stamp, "RebootReason=%s", reason);
    SetLastRebootReason(record);
    DiskManager::GetInstance()->FlushAllDisksBypassQueue();
    int log = os::open("diagLog0", O_RDWR);
    if (log >= 0) {
        os::ioctl(log, kLogFlush, intptr_t(0));
        os::close(log);
    } else {
        const char* stars = "*****************************************************************";
        std::printf("%s: %s\n", "**SystemManager**", stars);
        std::printf("%s: %s\n", "**SystemManager**",
                    "SM::Reboot Failed to clear PM output buffer prior to clean reboot");
        std::printf("%s: %s\n", "**SystemManager**", stars);
    }
    os::syscall(sysno::kReboot);
    reportUnaryAssertion(__FILE__, __LINE__, __func__, "false");
}

void SystemManager::SetLastRebootReason(char const* text) const {
    char record[kReasonBytes] = {};
    std::memcpy(record, text, strnlen(text, kReasonBytes));
    record[kReasonBytes - 1] = '\0';
    int rc = os::syscall(sysno::kRebootReasonStore, record);
    if (rc != 0) {
        std::printf("System call error, code = %d\n", rc);
    }
}

bool SystemManager::transportStateChange(int state) {
    return EventManager::GetInstance()->NewEvent(eSysMgr, true, (unsigned long)state);
}

void SystemManager::doSmEvent(EVENT_TYPE type, void*, unsigned long argument, void*) {
    if (type != eSysMgr) {
        reportBinaryAssertion(__FILE__, __LINE__, "doSmEvent", "event", (unsigned long long)type,
                              "asserted to be ", "==", "SYSTEM_MANAGER_INTERNAL", eSysMgr);
    }
    SystemManager* const system = GetInstance();
    if (system->mDeferLinkEvents) {
        std::cout << "doSmEvent: USB event messages deferred ..." << std::endl;
        return;
    }
    if (argument <= 1) {
        system->transportStateChangeEventHandler(int(argument));
    }
}

void SystemManager::transportStateChangeEventHandler(int state) {
    if (state == 1) {
        ScavengerTicker::GetInstance()->HostLinkHasGoneDown();
    } else {
        ScavengerTicker::GetInstance()->HostLinkHasComeUp();
    }
}

int SystemManager::ControlWvLogging(unsigned long on) {
    return os::syscall(sysno::kKernelEventLog, on);
}

const std::string& SystemManager::getUptimeString() {
    int seconds = getTimeSecond();
    int parts[4] = {seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60, seconds % 60};
    const char* formats[4] = {"%d days, ", "%d hrs, ", "%d mins, ", "%d secs"};
    char text[80];
    size_t used = 0;
    for (int i = 0; i < 4; ++i) {
        if (used > 0 || parts[i] != 0 || i == 3) {
            used += size_t(std::snprintf(text + used, sizeof text - used, formats[i], parts[i]));
        }
    }
    mUptimeString.assign(text, used);
    return mUptimeString;
}

int SystemManager::GetRegisterDevice() {
    if (mRegisterFd < 0) {
        mRegisterFd = os::open("/KOV_REGISTER", O_RDWR);
    }
    return mRegisterFd;
}

void SystemManager::AllocateObjectPools() {
    if (mObjectPoolsAllocated) {
        return;
    }
    mObjectPoolsAllocated = true;
    // The object pools, set up once right after the CRC table, in this order, each slot the size of
    // its type. Each pooled type takes its line here, in its place, when it is built (with its
    // header included above):
    ObjectPool<CacheRangeTracker::CacheRangeObject>::Allocate(8000);
    ObjectPool<CacheTrackerObject>::Allocate(4000);
    ObjectPool<USBHostRequest>::Allocate(4000);
    ObjectPool<DataStore>::Allocate(10000);
    ObjectPool<DiskSGL>::Allocate(32);
    ObjectPool<clidTracker::elem>::Allocate(3500);
    ObjectPool<J2subTran>::Allocate(450);
    ObjectPool<J2set>::Allocate(15);
    ObjectPool<J2io::elem>::Allocate(1500);
    ObjectPool<DataWindow::DataPane>::Allocate(10000);
    ObjectPool<MemoryBlock>::Allocate(300);
    // The Mutex pool is set up by the first Mutex; the Binary pool never is.
}
