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
#include "journal/J2Manager.h"
#include "journal/J2io.h"
#include "journal/J2set.h"
#include "platform/Clock.h"
#include "platform/Fatal.h"
#include "platform/Io.h"
#include "platform/Process.h"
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
#include "snoop/DiskUtilizationDaemon.h"
#include "snoop/OnDiskMetaStore.h"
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
// The guard alarm of a pack load ("SMLD").
constexpr unsigned long kLoadAlarm = 0x534D4C44;
constexpr unsigned long kLoadAlarmSeconds = 600;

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

// The disk stage with event handling held back (only "eHotplugDisk" goes on), then the power
// manager's inactivity watch, then the pack's cold start under the load alarm.
StatusCode SystemManager::LoadDiskPack(bool clearDisk) {
    bootCheckpoint("disabling event handling", false);
    pEventManager->DisableEventHandling();
    coutTrace << "DiskManager LoadDiskPack called" << std::endl;
    StatusCode status = DiskManager::GetInstance()->LoadDiskPack(clearDisk);
    if (status != StatusCode::Success) {
        coutTrace << "DiskManager LoadDiskPack failed" << std::endl;
        coutTrace << "enabling event handling\n" << std::endl;
        pEventManager->EnableEventHandling();
        return status;
    }
    coutTrace << "DiskManager LoadDiskPack passed" << std::endl;
    bootCheckpoint("enabling event handling", false);
    pEventManager->EnableEventHandling();
    DiskPowerManager::GetInstance()->ResumeMonitor();
    coldStartUnderAlarm(clearDisk);
    return StatusCode::Success;
}

// A load that has not ended when the alarm expires is reported by the alarm's handler.
void SystemManager::coldStartUnderAlarm(bool clearDisk) {
    CalServ* const calendar = CalServ::GetInstance();
    calendar->registerAlarm(kLoadAlarm, CalServ::ONE_SHOT, kLoadAlarmSeconds);
    DiskPackManager::GetInstance()->doColdStart(clearDisk);
    while (calendar->cancelAlarm(kLoadAlarm) != StatusCode::BadAlarm) {
    }
}

StatusCode SystemManager::prepForPackLoad() {
    return J2Manager::GetInstance()->LoadDiskPack();
}

void SystemManager::enableHost() {
    if (!mNoHost && mPowerState != kRunStateOverTemperature) {
        USBTransport::GetInstance()->transportEnable(true);
    }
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

bool SystemManager::LoadDiskPack2() {
    bool const loaded = secondStageLoadDiskPack2();
    if (loaded) {
        SystemPolicy::GetInstance()->DiskSetLoaded();
    }
    DiskPackManager::GetInstance()->diskPackLoadStatus(loaded ? StatusCode::Success
                                                              : StatusCode::DiskPackNotLoaded);
    return loaded;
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
    coutTrace << "RegionManager LoadDiskPack called" << std::endl;
    if (!loadStep("RegionManager", RegionManager::GetInstance()->LoadDiskPack())) {
        return false;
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
    coutTrace << "DiskUtilizationDaemon LoadDiskPack called" << std::endl;
    if (!loadStep("DiskUtilizationDaemon", DiskUtilizationDaemon::GetInstance()->LoadDiskPack())) {
        return false;
    }
    mDiskPackLoaded = true;
    enableHost();
    return true;
}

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
    mReadOnlyLoaded = true;
    return StatusCode::Success;
}

StatusCode SystemManager::UnloadDiskPackReadOnly() {
    if (mDiskPackLoaded) {
        return StatusCode::InternalError;
    }
    if (!mReadOnlyLoaded) {
        return StatusCode::DiskPackNotLoaded;
    }
    coutTrace << "RegionManager UnloadDiskPackReadOnly called" << std::endl;
    bool const unloaded = RegionManager::GetInstance()->UnloadDiskPack() == StatusCode::Success;
    coutTrace << (unloaded ? "RegionManager UnloadDiskPackReadOnly passed"
                           : "RegionManager UnloadDiskPackReadOnly failed")
              << std::endl;
    mReadOnlyLoaded = false;
    return StatusCode::Success;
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
    if (!unloadStep("HRManager", HRManager::GetInstance()->UnloadDiskPack()) ||
        !unloadStep("DiskUtilizationDaemon", DiskUtilizationDaemon::GetInstance()->UnloadDiskPack()) ||
        !unloadStep("EPM", ErrorPolicy::GetInstance()->UnloadDiskPack()) ||
        !unloadStep("EventLogManager", pEventLogManager->UnloadDiskPack()) ||
        !unloadStep("CalServ", CalServ::GetInstance()->UnloadDiskPack()) ||
        !unloadStep("Zone0InfoTable", Zone0InfoTable::GetInstance()->UnloadDiskPack()) ||
        !unloadStep("RegionManager", RegionManager::GetInstance()->UnloadDiskPack()) ||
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

namespace {

// One pool set up; false, with the line printed, when its block cannot be had.
template <class T>
bool allocatePool(char const* type, uint32_t entries) {
    if (ObjectPool<T>::Allocate(entries)) {
        return true;
    }
    std::cout << "SM::Initialize: CAN'T MALLOC OBJECT POOL " << type << std::endl;
    return false;
}

}  // namespace

bool SystemManager::AllocateObjectPools() {
    if (mObjectPoolsAllocated) {
        return true;
    }
    // The object pools, set up once right after the CRC table, in this order, each slot the size of
    // its type.
    mObjectPoolsAllocated =
        allocatePool<CacheRangeTracker::CacheRangeObject>("CacheRangeTracker::CacheRangeObject", 8000) &&
        allocatePool<CacheTrackerObject>("CacheTrackerObject", 4000) &&
        allocatePool<USBHostRequest>("USBHostRequest", 4000) && allocatePool<DataStore>("DataStore", 10000) &&
        allocatePool<DiskSGL>("DiskSGL", 32) && allocatePool<clidTracker::elem>("clidTracker::elem", 3500) &&
        allocatePool<J2subTran>("J2subTran", 450) && allocatePool<J2set>("J2set", 15) &&
        allocatePool<J2io::elem>("J2io::elem", 1500) &&
        allocatePool<DataWindow::DataPane>("DataWindow::DataPane", 10000) &&
        allocatePool<MemoryBlock>("MemoryBlock", 300);
    // The Mutex pool is set up by the first Mutex; the Binary pool never is.
    return mObjectPoolsAllocated;
}
