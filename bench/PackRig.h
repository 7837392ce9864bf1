// The bring-up the benchmarks that need a loaded pack share: a box of four 256 MiB images in a new
// temporary directory bound to the process, the disk layer and the journal up as start-up brings
// them up, then what a pack load loads and the cold start over the blank disks, which makes the
// pack and loads the journal. Exits with a line on standard error when a step fails. For one
// benchmark binary: the system's singletons are the process's.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <string>

#include "cat/HostLbaTracker.h"
#include "disk/DiskManager.h"
#include "disk/DiskPowerManager.h"
#include "disk/ErrorMan.h"
#include "diskpack/DiskPackManager.h"
#include "journal/DiskLBAMetaDataTracker.h"
#include "journal/J2Manager.h"
#include "journal/NVRam.h"
#include "platform/BoxLayout.h"
#include "platform/Kernel.h"
#include "region/RegionManager.h"
#include "region/RegionMetaDataTracker.h"
#include "services/CalServ.h"
#include "services/EventLog.h"
#include "services/EventManager.h"
#include "services/FlashConfigData.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneMetaDataTracker.h"

namespace benchrig {

// Makes and binds the box (its directory, named after `tag`, into dir) and starts the disks and the
// journal.
inline void bringUpBox(char const* tag, std::string& dir) {
    std::string pattern = std::string("/tmp/") + tag + "-XXXXXX";
    dir = ::mkdtemp(pattern.data());
    std::string error;
    if (!box::create(dir + "/box", 4, 256ull << 20, &error) || kernelBind((dir + "/box").c_str()) != OK) {
        std::fprintf(stderr, "bench: cannot make a box: %s\n", error.c_str());
        std::exit(1);
    }
    SystemManager::GetInstance()->AllocateObjectPools();
    EventManager::GetInstance()->Initialize();
    EventManager::GetInstance()->EnableEventHandling();
    if (DiskManager::GetInstance()->Initialize() != StatusCode::Success ||
        nvram::GetInstance()->Initialize(false) != StatusCode::Success ||
        J2Manager::GetInstance()->Initialize() != StatusCode::Success ||
        DiskManager::GetInstance()->LoadDiskPack(true) != StatusCode::Success) {
        std::fprintf(stderr, "bench: the journal did not come up\n");
        std::exit(1);
    }
}

// What a pack load loads, then the cold start over the blank disks, which loads the journal. The
// box is in demo mode (small regions, set before the regions are sized), or its small disks would
// not hold a pack's first zones.
inline void makePack(DiskLBAMetaDataTracker& dlbat) {
    if (FlashConfigData::GetInstance()->SetValueUint32(FlashConfigData::DemoMode, 1) != StatusCode::Success) {
        std::fprintf(stderr, "bench: demo mode not set\n");
        std::exit(1);
    }
    SystemManager* const system = SystemManager::GetInstance();
    system->setDiskLBAMetaDataTracker(&dlbat);
    if (!system->allocateZone0Buffer()) {
        std::exit(1);
    }
    system->setMetaDataTracker(new ZoneMetaDataTracker);
    // The pack load reads the zone table through the region cache and flushes the host-data
    // cache: start-up makes both before any load.
    if (system->regionMetaDataTracker() == nullptr) {
        system->setRegionMetaDataTracker(new RegionMetaDataTracker);
    }
    if (system->hostLbaCacheTracker() == nullptr) {
        system->setHostLbaCacheTracker(new HostLbaTracker);
    }
    system->setEventLogManager(new EventLogManager);
    if (system->eventLogManager()->Initialize(4, ELSignature, ELFlashFile) != StatusCode::Success ||
        CalServ::GetInstance()->Initialize() != StatusCode::Success ||
        SystemPolicy::GetInstance()->Initialize() != StatusCode::Success ||
        ErrorPolicy::GetInstance()->Initialize() != StatusCode::Success ||
        RegionManager::GetInstance()->Initialize() != StatusCode::Success) {
        std::fprintf(stderr, "bench: a manager did not start\n");
        std::exit(1);
    }
    DiskPowerManager::GetInstance()->SetSystemState(DiskPowerManager::ACTIVE);
    DiskPackManager::GetInstance()->doColdStart(false);
    if (!DiskPackManager::GetInstance()->IsLoaded()) {
        std::fprintf(stderr, "bench: the cold start made no pack\n");
        std::exit(1);
    }
}

// The pack made and the zone table loaded: what the zone benchmarks stand on.
inline void bringUpZonePack(char const* tag, std::string& dir, RegionMetaDataTracker& rmdt,
                            DiskLBAMetaDataTracker& dlbat) {
    bringUpBox(tag, dir);
    SystemManager::GetInstance()->setRegionMetaDataTracker(&rmdt);  // the cold start's pack load flushes it
    makePack(dlbat);
    if (!ZoneManager::GetInstance()->PackLoaded() &&
        ZoneManager::GetInstance()->LoadDiskPack() != StatusCode::Success) {
        std::fprintf(stderr, "bench: the zone table did not load\n");
        std::exit(1);
    }
}

}  // namespace benchrig
