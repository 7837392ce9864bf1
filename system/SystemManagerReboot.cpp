// The ends of a run: the clean shutdown, the reboot with its reason kept by the kernel side, the
// safe reboot that quiesces the array first, and the uptime text the reports use.
#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "cat/HostLbaTracker.h"
#include "disk/DiskManager.h"
#include "host/USBHostRequest.h"
#include "host/USBTransport.h"
#include "journal/CacheRangeTracker.h"
#include "journal/DiskLBAMetaDataTracker.h"
#include "journal/J2Manager.h"
#include "journal/J2io.h"
#include "journal/J2set.h"
#include "platform/Clock.h"
#include "platform/Fatal.h"
#include "platform/Io.h"
#include "platform/LogDevice.h"
#include "platform/Process.h"
#include "platform/Readiness.h"
#include "platform/Syscalls.h"
#include "platform/Tasks.h"
#include "region/RegionMetaDataTracker.h"
#include "system/SystemManager.h"
#include "util/Assert.h"
#include "util/DataBlock.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/Mutex.h"
#include "util/TimeBase.h"
#include "util/Trace.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

constexpr size_t kReasonBytes = 256;
constexpr int kShutdownPriority = 120;
constexpr int kRebootPriority = 90;  // only the deadlock watchdog's monitor is more urgent

template <class T>
void dumpPool(char const* heading) {
    coutTrace << heading << "\n";
    ObjectPool<T>::DumpPoolInfo(coutTrace);
}

void dumpObjectPools() {
    dumpPool<CacheRangeTracker::CacheRangeObject>("CRO ObjectPool");
    dumpPool<CacheTrackerObject>("CTO ObjectPool");
    dumpPool<Mutex>("Mutex ObjectPool");
    dumpPool<Binary>("Binary ObjectPool");
    dumpPool<USBHostRequest>("USBHostRequest ObjectPool");
    dumpPool<DataStore>("DataStore ObjectPool");
    dumpPool<DiskSGL>("DiskSGL info");
    dumpPool<clidTracker::elem>("J2 clidtracker ObjectPool");
    dumpPool<J2subTran>("J2subTran ObjectPool");
    dumpPool<J2set>("J2set ObjectPool");
    dumpPool<J2io::elem>("J2io ObjectPool");
    dumpPool<DataWindow::DataPane>("DataPane info");
    dumpPool<MemoryBlock>("MemoryBlock ObjectPool");
    coutTrace.flush();
}

// The log device's buffered output written out before the process ends.
void flushLogDevice() {
    int const log = os::open("diagLog0", O_RDWR);
    if (log >= 0) {
        os::ioctl(log, kLogFlush, intptr_t(0));
        os::close(log);
        return;
    }
    char const* const stars = "*****************************************************************";
    std::printf("%s: %s\n", "**SystemManager**", stars);
    std::printf("%s: %s\n", "**SystemManager**",
                "SM::Reboot Failed to clear PM output buffer prior to clean reboot");
    std::printf("%s: %s\n", "**SystemManager**", stars);
    std::fflush(stdout);
}

}  // namespace

bool SystemManager::Shutdown() {
    readinessStopping();  // the first step of every orderly stop (a signal's, the console's, a debug
                          // request's)
    taskPrioritySet(0, kShutdownPriority);
    dumpObjectPools();
    if (powerState() == kPowerOverTemperature) {
        // The halt flushed the journal and the disks and keeps the locks an unload would wait for;
        // the managers keep their caches until the process ends.
        std::cout << "System shutdown, it is now safe to power off" << std::endl;
        return true;
    }
    leaveStandbyForStop();
    UnloadDiskPack();
    std::cout << "System shutdown, it is now safe to power off" << std::endl;
    // The transport keeps the last read it answered, and with it blocks of the host-data cache's
    // pool, which must all be back before the cache goes.
    USBTransport* const transport = USBTransport::GetInstance();
    transport->TakeIoHoldoff();
    transport->DropLastRead();
    transport->GiveIoHoldoff();
    delete pHostLbaCacheTracker;
    setHostLbaCacheTracker(nullptr);
    delete pMetaDataTracker;
    setMetaDataTracker(nullptr);
    delete pRegionMetaDataTracker;
    setRegionMetaDataTracker(nullptr);
    delete pDiskLBAMetaDataTracker;
    setDiskLBAMetaDataTracker(nullptr);
    return true;
}

void SystemManager::Reboot(char const* reason) {
    taskPrioritySet(0, kRebootPriority);
    coutTrace << "System reboot initiated by RTP, rebootReason='" << reason << "'" << std::endl;
    // "%Y%m%d %H:%M " and "RebootReason=" with the reason, cut so that byte 255 stays NUL.
    char record[kReasonBytes] = {};
    time_t const now = os::time(nullptr);
    struct tm local;
    os::localtime_r(&now, &local);
    size_t const stamp = std::strftime(record, sizeof record, "%Y%m%d %H:%M ", &local);
    std::snprintf(record + stamp, sizeof record - stamp, "RebootReason=%s", reason);
    storeRebootReason(record, true);
    DiskManager::GetInstance()->FlushAllDisksBypassQueue();
    flushLogDevice();
    os::syscall(sysno::kReboot);
    reportUnaryAssertion(__FILE__, __LINE__, __func__, "false");
}

void SystemManager::rebootSystem(char const* reason) {
    Reboot(reason);
}

void SystemManager::safeReboot() {
    std::cout << "SAFE REBOOT OF KOV INITIATED ... disabling transports" << std::endl;
    if (StatusCode const status = USBTransport::GetInstance()->transportEnable(false);
        status != StatusCode::Success) {
        // The reboot goes on: the standby below drains what the host still sends.
        std::cout << "... unable to disable transports: " << status << std::endl;
    }
    std::cout << "... forcing standby" << std::endl;
    // A standby another task runs is let finish: this one, refused as a second, would reboot while
    // that one still drains staged writes the host was told were done.
    { PlainMutexHold running(mStandbyGuard); }
    standby(false, true);
    std::cout << "REBOOTING ... see you on the other side ... " << std::endl;
    Reboot("SystemManager::safeReboot called");
}

void SystemManager::SetLastRebootReason(char const* text) const {
    storeRebootReason(text, false);
}

void SystemManager::storeRebootReason(char const* text, bool final) const {
    PlainMutexHold hold(mRebootReasonLock);
    if (mRebootReasonFinal) {
        return;
    }
    mRebootReasonFinal = final;
    char record[kReasonBytes] = {};
    std::memcpy(record, text, strnlen(text, kReasonBytes));
    record[kReasonBytes - 1] = '\0';
    int const rc = os::syscall(sysno::kRebootReasonStore, record);
    if (rc != 0) {
        std::printf("System call error, code = %d\n", rc);
    }
}

int SystemManager::ControlWvLogging(unsigned long on) {
    return os::syscall(sysno::kKernelEventLog, on);
}

std::string SystemManager::uptimeText(int seconds) {
    int const parts[4] = {seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60, seconds % 60};
    char const* const formats[4] = {"%d days, ", "%d hrs, ", "%d mins, ", "%d secs"};
    char text[80];
    size_t used = 0;
    for (int i = 0; i < 4; ++i) {
        if (used > 0 || parts[i] != 0) {
            used += size_t(std::snprintf(text + used, sizeof text - used, formats[i], parts[i]));
        }
    }
    return std::string(text, used);
}

const std::string& SystemManager::getUptimeString() {
    mUptimeString = uptimeText(getTimeSecond());
    return mUptimeString;
}
