#include "system/SystemManager.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "disk/DiskManager.h"
#include "disk/DiskPowerManager.h"
#include "disk/ErrorMan.h"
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
#include "snoop/ScavengerTicker.h"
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

// The time base's requests go to the register device this manager keeps open.
[[maybe_unused]] bool const timeBaseDeviceHandedOver =
    (timeBaseDeviceSourceSet([] { return SystemManager::GetInstance()->GetRegisterDevice(); }), true);

}  // namespace

SystemManager* SystemManager::GetInstance() {
    static SystemManager instance;
    return &instance;
}

SystemContext* SystemContext::GetInstance() {
    return SystemManager::GetInstance();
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

void SystemManager::enableHost() {
    if (!mNoHost && powerState() != kPowerOverTemperature) {
        if (StatusCode const status = USBTransport::GetInstance()->transportEnable(true);
            status != StatusCode::Success) {
            coutTrace << "SM: unable to enable the host transport: " << status << std::endl;
        }
    }
}

int SystemManager::GetRegisterDevice() {
    if (mRegisterFd < 0) {
        mRegisterFd = os::open("/KOV_REGISTER", O_RDWR);
    }
    return mRegisterFd;
}

namespace {

template <class T>
constexpr bool arenaRecords() {
    if constexpr (requires { T::kArenaRecords; }) {
        return T::kArenaRecords;
    } else {
        return false;
    }
}

// A pool's objects still allocated, with a line on standard error (the exit's leak check). They
// include the records the host's receiving tasks hold ready for their next command.
template <class T>
inline char const* gPoolName = "";
template <class T>
unsigned long poolObjectsHeld() {
    taskRtpLock();
    uint32_t const held = ObjectPool<T>::mAllocated;
    taskRtpUnlock();
    std::fprintf(stderr, "kovd leak check: %u %s objects held at exit\n", unsigned(held), gPoolName<T>);
    return held;
}

// One pool set up; false, with the line printed, when its block cannot be had. With the exit's
// leak check asked for, a type whose records may lie anywhere gets no pool: each of its objects
// is then a heap block of its own, which the sanitizer follows and reports once nothing points to
// it. Arena records keep their pool, which the sanitizer cannot see into: the exit tells how
// many are held instead.
template <class T>
bool allocatePool(char const* type, uint32_t entries) {
    if (exitLeakCheckAsked() && !arenaRecords<T>()) {
        return true;
    }
    if (ObjectPool<T>::Allocate(entries)) {
        if (exitLeakCheckAsked()) {
            gPoolName<T> = type;
            exitLeakCountAdd(poolObjectsHeld<T>);
        }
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
