// Zone relayout through the scratch zone 1, beside a raw copy of the same bytes, on a box in a
// temporary directory (a demo-mode pack of four sparse 256 MiB images that the cold start made). One
// iteration relays a Mirrored zone out as Mirrored (its every section copied by the four copy
// tasks, then the records switched in one transaction), or a degraded one, its data copy's first
// region retired, whose lost section is read from the other copy. The baseline copies the zone's
// bytes by hand: a pread of each source byte from the data copy's image, a pwrite of each of the
// two destination copies, one fdatasync per destination image, the page cache hot.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "PackRig.h"
#include "RatioReporter.h"
#include "layout/LayoutManager.h"
#include "platform/BoxLayout.h"
#include "platform/Clock.h"
#include "platform/FileUtil.h"
#include "platform/Tasks.h"
#include "region/RegionMetaDataTracker.h"
#include "services/FlashConfigData.h"
#include "services/IOTracker.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/DrivePackInfo.h"
#include "util/ExtendingLockObject.h"
#include "zone/ZoneManager.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;

constexpr unsigned long kChunk = 256 * 1024;

struct Rig {
    Rig() {
        benchrig::bringUpZonePack("kov-relayoutbench", dir, rmdt, dlbat);
        if (LayoutManager::GetInstance()->Initialize() != StatusCode::Success) {
            std::fprintf(stderr, "bench: the layout manager did not start\n");
            std::exit(1);
        }
        taskDelay(150);  // the copy tasks start 120 ticks after their creation
        zone = build();
        fill(zone);
        for (int slot = 0; slot < 4; ++slot) {
            fds[slot] = ::open(box::slotImage(dir + "/box", slot).c_str(), O_RDWR);
        }
    }

    // A Mirrored zone, copy 0 on LD 0 and copy 1 on LD 1.
    unsigned long build() {
        ZoneManager* const zm = ZoneManager::GetInstance();
        IOTracker iot(IOTracker::ReadWrite);
        Entry entry;
        entry.Redundancy = Entry::Mirrored;
        entry.StateFlags = Entry::InUse | Entry::InitializationComplete;
        {
            ExtendingLockObject::ExtendingExclusiveLockInstance hold(&zm->TableLock(), iot);
            for (unsigned s = 0; s < 48; ++s) {
                unsigned long region = 0;
                if (RegionManager::GetInstance()->AllocateRegions(uint16_t(s / 24), 1, &region, false, iot) !=
                    StatusCode::Success) {
                    std::fprintf(stderr, "bench: no region\n");
                    std::exit(1);
                }
                entry.LogicalDisk[s] = uint16_t(s / 24);
                entry.Region[s] = uint32_t(region);
            }
            if (zm->InsertZoneHeld(entry, iot) != StatusCode::Success) {
                std::fprintf(stderr, "bench: zone record not inserted\n");
                std::exit(1);
            }
            unsigned long number = entry.ZoneNumber;
            if (zm->UpdateZoneHeld(number, entry, iot) != StatusCode::Success) {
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

    void fill(unsigned long number) {
        std::vector<unsigned char> bytes(kChunk);
        DataStore store(bytes.data(), kChunk);
        DataWindow window(store, 0, kChunk);
        for (unsigned long o = 0; o < SystemDrivePackInfo.mZoneSize; o += kChunk) {
            for (size_t i = 0; i < bytes.size(); ++i) {
                bytes[i] = (unsigned char)(o / kChunk * 31 + i);
            }
            IOTracker iot(IOTracker::ReadOnly);
            if (ZoneManager::GetInstance()->WriteData(number, o, window, iot) != StatusCode::Success) {
                std::fprintf(stderr, "bench: zone data not written\n");
                std::exit(1);
            }
        }
    }

    Entry record() {
        Entry entry;
        unsigned long number = zone;
        if (ZoneManager::GetInstance()->Table().LookupZone(number, entry) != StatusCode::Success) {
            std::fprintf(stderr, "bench: zone record not found\n");
            std::exit(1);
        }
        return entry;
    }

    std::string dir;
    DiskLBAMetaDataTracker dlbat;
    RegionMetaDataTracker rmdt;
    unsigned long zone = 0;
    int fds[4] = {-1, -1, -1, -1};
};

Rig& rig() {
    static Rig* const instance = new Rig;  // the system's tasks use it until the process ends
    return *instance;
}

void relayout(benchmark::State& state, bool degraded) {
    Rig& r = rig();
    LayoutManager* const lm = LayoutManager::GetInstance();
    for (auto _ : state) {
        if (degraded) {
            state.PauseTiming();
            IOTracker iot(IOTracker::ReadWrite);
            StatusCode marked = ZoneManager::GetInstance()->MarkRegionUnusable(r.zone, 0, 0, iot);
            marked = firstFailure(marked, iot.commitIfDirty());
            if (marked != StatusCode::Success) {
                state.SkipWithError("the data copy's region could not be retired");
                return;
            }
            state.ResumeTiming();
        }
        lm->ClearRestartRequest();
        unsigned long zone = r.zone;
        lm->RelayoutZone(zone, false, 4, false);
        Entry const entry = r.record();
        for (unsigned s = 0; s < 48; ++s) {
            if (uint32_t(entry.Region[s]) == 0) {
                state.SkipWithError("the relayout did not complete");
                return;
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SystemDrivePackInfo.mZoneSize));
}

void BM_RelayoutMirrored(benchmark::State& state) {
    relayout(state, false);
}
void BM_RelayoutDegradedMirrored(benchmark::State& state) {
    relayout(state, true);
}

// The same bytes by hand: the zone's data copy read, both destination copies written (to the
// regions at the end of the images of LD 2 and LD 3), each destination image synced once.
void BM_BaselineRawCopy(benchmark::State& state) {
    Rig& r = rig();
    unsigned long const regionBytes = SystemDrivePackInfo.GetRegionSize();
    uint64_t const stride = regionBytes + 512;  // a region and its recovery sector
    Entry const entry = r.record();
    std::vector<unsigned char> buffer(kChunk);
    uint64_t const destBase = (256ull << 20) - 30 * stride;
    auto copyOnce = [&](bool writing) {
        for (unsigned s = 0; s < 24; ++s) {
            uint64_t const from = uint64_t(uint32_t(entry.Region[s])) * stride;
            for (unsigned long o = 0; o < regionBytes; o += kChunk) {
                size_t const n = std::min<unsigned long>(kChunk, regionBytes - o);
                if (::pread(r.fds[uint16_t(entry.LogicalDisk[s])], buffer.data(), n, off_t(from + o)) !=
                    ssize_t(n)) {
                    return false;
                }
                if (writing) {
                    for (int dest : {2, 3}) {
                        if (::pwrite(r.fds[dest], buffer.data(), n, off_t(destBase + s * stride + o)) !=
                            ssize_t(n)) {
                            return false;
                        }
                    }
                }
            }
        }
        return !writing || (::fdatasync(r.fds[2]) == 0 && ::fdatasync(r.fds[3]) == 0);
    };
    copyOnce(false);  // the page cache hot
    for (auto _ : state) {
        if (!copyOnce(true)) {
            state.SkipWithError("raw copy failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SystemDrivePackInfo.mZoneSize));
}

}  // namespace

BENCHMARK(BM_RelayoutMirrored)->UseRealTime()->Iterations(6);
BENCHMARK(BM_RelayoutDegradedMirrored)->UseRealTime()->Iterations(6);
BENCHMARK(BM_BaselineRawCopy)->UseRealTime()->Iterations(6);

int main(int argc, char** argv) {
    RatioReporter reporter({
        {"BM_RelayoutMirrored/iterations:6/real_time", "BM_BaselineRawCopy/iterations:6/real_time", false},
        {"BM_RelayoutDegradedMirrored/iterations:6/real_time", "BM_BaselineRawCopy/iterations:6/real_time",
         false},
    });
    int const status = runWithRatios(argc, argv, reporter);
    // The figures are taken: the unload's waits of the system's own (the host side's media bounce)
    // pass twenty times faster, and the shutdown after it runs at real time as before.
    timeScaleSet(20);
    SystemManager::GetInstance()->UnloadDiskPack();  // the journal and the disks last
    timeScaleSet(1);
    J2Manager::GetInstance()->Shutdown();
    platform::removeTree(rig().dir);
    return status;
}
