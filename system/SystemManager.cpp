#include "system/SystemManager.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "disk/DiskManager.h"
#include "disk/DiskPowerManager.h"
#include "platform/Clock.h"
#include "platform/Fatal.h"
#include "platform/Io.h"
#include "platform/Process.h"
#include "platform/Syscalls.h"
#include "platform/Tasks.h"
#include "services/Debug.h"
#include "services/EventManager.h"
#include "services/FlashConfigData.h"
#include "services/IdleMonitor.h"
#include "services/Watchdog.h"
#include "system/SystemPolicy.h"
#include "util/Assert.h"
#include "util/CRC.h"
#include "util/DataBlock.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/StatusCode.h"
#include "util/TimeBase.h"

namespace {

constexpr size_t kReasonBytes = 256;
constexpr int kLogFlush = 0x3000;
constexpr uint32_t kRunStateOverTemperature = 2;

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
    postLastRebootReason();
    SetLastRebootReason("Unexpected reboot - possible OS crash during bootup");
    if (!initializeDiskLayer()) {
        return false;
    }
    LoadDiskPack(clearDisk);
    return true;
}

bool SystemManager::initializeDiskLayer() {
    pEventManager = EventManager::GetInstance();
    pEventManager->Initialize();
    pDiskManager = DiskManager::GetInstance();
    pSystemPolicy = SystemPolicy::GetInstance();
    pSystemPolicy->Initialize();
    bool passed = pDiskManager->Initialize() == StatusCode::Success;
    std::cout << "DiskManager" << (passed ? " Initialize passed" : " Initialize failed") << std::endl;
    return passed;
}

StatusCode SystemManager::LoadDiskPack(bool) {
    std::cout << "disabling event handling" << std::endl;
    EventManager::GetInstance()->DisableEventHandling();
    StatusCode status = DiskManager::GetInstance()->LoadDiskPack(true);
    EventManager::GetInstance()->EnableEventHandling();
    DiskPowerManager::GetInstance()->ResumeMonitor();
    return status;
}

StatusCode SystemManager::UnloadDiskPack() {
    return DiskManager::GetInstance()->UnloadDiskPack();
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

// The event log takes the reason over when it exists; until then it goes to the console.
void SystemManager::postLastRebootReason() {
    char reason[kReasonBytes] = {};
    int rc = os::syscall(sysno::kRebootReasonRead, reason);
    if (rc != 0) {
        std::printf("System call error, code = %d\n", rc);
        std::snprintf(reason, sizeof reason, "System call error - unable to retrieve");
    }
    reason[kReasonBytes - 1] = '\0';
    if (reason[0] != '\0') {
        std::printf("%s\n", reason);
    }
    std::fflush(stdout);
}

bool SystemManager::Shutdown() {
    taskPrioritySet(0, 120);
    if (DiskManager::GetInstance()->IsLoaded()) {
        UnloadDiskPack();
    }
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
    os::exit(kExitFatal);  // the reporter has handed over; nothing runs on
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
    //   ObjectPool<CacheRangeTracker::CacheRangeObject>::Allocate(8000);
    //   ObjectPool<CacheTrackerObject>::Allocate(4000);
    //   ObjectPool<USBHostRequest>::Allocate(4000);
    ObjectPool<DataStore>::Allocate(10000);
    ObjectPool<DiskSGL>::Allocate(32);
    //   ObjectPool<clidTracker::elem>::Allocate(3500);
    //   ObjectPool<J2subTran>::Allocate(450);
    //   ObjectPool<J2set>::Allocate(15);
    //   ObjectPool<J2io::elem>::Allocate(1500);
    ObjectPool<DataWindow::DataPane>::Allocate(10000);
    ObjectPool<MemoryBlock>::Allocate(300);
    // The Mutex pool is set up by the first Mutex; the Binary pool never is.
}
