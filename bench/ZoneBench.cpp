// Zone reads and writes of 256 KiB (host runs of whole clusters) through the zone data path, on a
// box in a temporary directory: a Mirrored and an HStripe3 zone of a demo-mode pack (four sparse
// 256 MiB images, regions of 2,688 sectors) that the cold start made, each write answered by the
// disks before the call returns. What is measured is the zone layer with the disk layer under it.
// No baseline: the figures are the path's own throughput.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "PackRig.h"
#include "disk/DiskManager.h"
#include "disk/DiskPowerManager.h"
#include "diskpack/DiskPackManager.h"
#include "journal/DiskLBAMetaDataTracker.h"
#include "journal/J2Manager.h"
#include "journal/NVRam.h"
#include "platform/BoxLayout.h"
#include "platform/Clock.h"
#include "platform/FileUtil.h"
#include "platform/Kernel.h"
#include "region/RegionManager.h"
#include "region/RegionMetaDataTracker.h"
#include "services/CalServ.h"
#include "services/EventLog.h"
#include "services/EventManager.h"
#include "services/FlashConfigData.h"
#include "services/IOTracker.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "util/DataWindow.h"
#include "util/DrivePackInfo.h"
#include "util/ExtendingLockObject.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;

constexpr unsigned long kRun = 256 * 1024;

struct Rig {
    Rig() {
        benchrig::bringUpZonePack("kov-zonebench", dir, rmdt, dlbat);
        mirrored = build(Entry::Mirrored);
        hstripe = build(Entry::HStripe3);
    }

    // A zone of the kind, one disk per copy or column (the parity column after them), by logical
    // disk as the cold start numbered them.
    unsigned long build(Entry::RedundancyType kind) {
        ZoneManager* const zm = ZoneManager::GetInstance();
        IOTracker iot(IOTracker::ReadWrite);
        Entry entry;
        entry.Redundancy = kind;
        entry.StateFlags = Entry::InUse | Entry::InitializationComplete;
        unsigned const slots = unsigned(entry.GetRegionCount());
        unsigned const groups = 24 / entry.GetStripeDataWidth();
        {
            ExtendingLockObject::ExtendingExclusiveLockInstance hold(&zm->TableLock(), iot);
            for (unsigned s = 0; s < slots; ++s) {
                unsigned short const ld = kind == Entry::Mirrored
                                              ? uint16_t(s / 24)
                                              : uint16_t(s < 24 ? s / groups : 2 + (s - 24) / groups);
                unsigned long region = 0;
                if (RegionManager::GetInstance()->AllocateRegions(ld, 1, &region, false, iot) !=
                    StatusCode::Success) {
                    std::fprintf(stderr, "bench: no region on LD %u\n", unsigned(ld));
                    std::exit(1);
                }
                entry.LogicalDisk[s] = ld;
                entry.Region[s] = uint32_t(region);
            }
            if (zm->InsertZoneHeld(entry, iot) != StatusCode::Success) {
                std::fprintf(stderr, "bench: zone record not inserted\n");
                std::exit(1);
            }
            unsigned long zone = entry.ZoneNumber;
            if (zm->UpdateZoneHeld(zone, entry, iot) != StatusCode::Success) {
                std::fprintf(stderr, "bench: zone record not stored\n");
                std::exit(1);
            }
        }
        if (iot.commit() != StatusCode::Success) {
            std::fprintf(stderr, "bench: zone record not committed\n");
            std::exit(1);
        }
        return entry.ZoneNumber;
    }

    std::string dir;
    DiskLBAMetaDataTracker dlbat;
    RegionMetaDataTracker rmdt;
    unsigned long mirrored = 0;
    unsigned long hstripe = 0;
};

Rig& rig() {
    static Rig* const instance = new Rig;  // the system's tasks use it until the process ends
    return *instance;
}

// 256 KiB runs over the zone's first 64 MiB worth of offsets (wrapping inside the zone).
void run(benchmark::State& state, unsigned long zone, bool writing) {
    DataWindow window(kRun, 0, kRun);
    unsigned long const span =
        std::min<unsigned long>(SystemDrivePackInfo.mZoneSize, 64ul << 20) / kRun * kRun;
    unsigned long offset = 0;
    for (auto _ : state) {
        IOTracker iot(IOTracker::ReadOnly);
        StatusCode const status = writing ? ZoneManager::GetInstance()->WriteData(zone, offset, window, iot)
                                          : ZoneManager::GetInstance()->ReadData(zone, offset, window, iot);
        if (status != StatusCode::Success) {
            state.SkipWithError("zone I/O failed");
            break;
        }
        offset = (offset + kRun) % span;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRun));
}

void BM_MirroredWrite(benchmark::State& state) {
    run(state, rig().mirrored, true);
}
void BM_MirroredRead(benchmark::State& state) {
    run(state, rig().mirrored, false);
}
void BM_HStripe3Write(benchmark::State& state) {
    run(state, rig().hstripe, true);
}
void BM_HStripe3Read(benchmark::State& state) {
    run(state, rig().hstripe, false);
}

}  // namespace

BENCHMARK(BM_MirroredWrite)->UseRealTime();
BENCHMARK(BM_MirroredRead)->UseRealTime();
BENCHMARK(BM_HStripe3Write)->UseRealTime();
BENCHMARK(BM_HStripe3Read)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The figures are taken: the unload's waits of the system's own (the host side's media bounce)
    // pass twenty times faster, and the shutdown after it runs at real time as before.
    timeScaleSet(20);
    SystemManager::GetInstance()->UnloadDiskPack();  // the journal and the disks last
    timeScaleSet(1);
    J2Manager::GetInstance()->Shutdown();
    platform::removeTree(rig().dir);
    return 0;
}
