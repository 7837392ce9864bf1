// The metadata journal on a box in a temporary directory, with the disk layer and the journal up as
// start-up brings them up. Commits of one-sector metadata transactions (a write filed in its set,
// the set copied into both copies of the image) beside the same bytes stored into both NVRAM files
// by pwrite without fdatasync, and, as the floor, by bare memory copies into a DRAM buffer and the
// mapped PSRAM file; and the spill of a journalette full of contiguous records
// beside pwrite of the same runs and one fdatasync on the same image. Through the disk-sector
// cache: commits of one-sector WriteThroughCache transactions beside the same NVRAM store path,
// and the spill of those writes beside a plain loop of one-sector pwrites and an fdatasync of the
// same bytes on the same image. On the pack the cold start makes over the box's blank disks: the
// same one-sector transactions by logical disk (DiskPackManager::writeThroughCache) beside the
// NVRAM store path, and their spill beside the plain pwrite loop. Spills are kept out of the commits' timing
// (the journal is emptied untimed when a journalette fills); the sustained rate with them is measured apart.
// After the table each pair is printed with its ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "PackRig.h"
#include "RatioReporter.h"
#include "disk/DiskManager.h"
#include "disk/DiskPowerManager.h"
#include "disk/ErrorMan.h"
#include "diskpack/DiskPackManager.h"
#include "journal/DiskLBAMetaDataTracker.h"
#include "journal/J2Manager.h"
#include "journal/NVRam.h"
#include "platform/BoxLayout.h"
#include "platform/Clock.h"
#include "platform/FileUtil.h"
#include "platform/Kernel.h"
#include "region/RegionManager.h"
#include "services/CalServ.h"
#include "services/EventLog.h"
#include "services/EventManager.h"
#include "services/IOTracker.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "util/DataWindow.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

constexpr uint32_t kSector = 512;
// The spill's journalette: records of 8 sectors, contiguous, as many as fill most of it.
constexpr uint32_t kSpillRecordSectors = 8;
constexpr uint32_t kSpillRecords = 100;
// The cache's commits cycle over more sectors than a journalette holds sets, so that no sector is
// written again before the spill that follows its commit, and fewer than the cache's pool holds.
constexpr uint32_t kCacheSectors = 1024;
// The cache's spill: one-sector transactions on contiguous sectors, as many as one journalette's
// control area takes.
constexpr uint32_t kCacheSpillSectors = 700;
constexpr unsigned long long kCacheSpillLba = 40000;

struct Rig {
    Rig() {
        benchrig::bringUpBox("kov-bench", dir);
        makePack();
        sector = DataWindow(1, kSector, 0, kSector);
        std::vector<uint8_t> bytes(kSector, 0x5A);
        DataBuffer buffer{kSector, bytes.data()};
        if (sector.Write(buffer) != StatusCode::Success) {
            std::fprintf(stderr, "bench: the sector window was not filled\n");
            std::exit(1);
        }
        record = DataWindow(kSpillRecordSectors, kSector, 0, kSpillRecordSectors * kSector);
        dram.assign(J2PARTITIONSZ, 0);
        psram = static_cast<unsigned char*>(GetNVRAMRegionStart(1)) + 0x200000 - J2PARTITIONSZ / 4;
        imageFd = ::open(box::slotImage(dir + "/box", 1).c_str(), O_RDWR);
        cacheImageFd = ::open(box::slotImage(dir + "/box", 3).c_str(), O_RDWR);
        dramFd = ::open((dir + "/box/nvram/dram.bin").c_str(), O_RDWR);
        psramFd = ::open((dir + "/box/nvram/psram.bin").c_str(), O_RDWR);
    }
    ~Rig() {
        ::close(imageFd);
        ::close(cacheImageFd);
        ::close(dramFd);
        ::close(psramFd);
        // The figures are taken: the unload's waits of the system's own (the host side's media bounce)
        // pass twenty times faster, and the shutdown after it runs at real time as before.
        timeScaleSet(20);
        SystemManager::GetInstance()->UnloadDiskPack();  // the journal and the disks last
        timeScaleSet(1);
        j2->Shutdown();
        platform::removeTree(dir);
    }

    // The pack the cold start makes; its LD 0 must be on slot 3.
    void makePack() {
        benchrig::makePack(dlbat);
        DiskPackManager* const pack = DiskPackManager::GetInstance();
        // The disks are absorbed last slot first: LD 0 is on slot 3, whose image the baselines write.
        if (pack->getSlotNum(0, packSlot) != StatusCode::Success || packSlot != 3) {
            std::fprintf(stderr, "bench: the cold start made no pack with LD 0 on slot 3\n");
            std::exit(1);
        }
    }

    // One metadata transaction writing `window` to the slot, committed.
    bool transaction(unsigned short slot, unsigned long long lba, DataWindow& window) {
        IOTracker t(IOTracker::ReadWrite);
        {
            IOTracker copy(t);
            copy.setMetaData();
            if (j2->writeData(slot, window, lba, copy) != StatusCode::Success) {
                return false;
            }
        }
        return t.commit() == StatusCode::Success;
    }

    // One transaction writing the sector through the disk-sector cache (no read first), committed.
    bool cacheTransaction(unsigned short slot, unsigned long long lba) {
        IOTracker t(IOTracker::ReadWrite);
        if (dlbat.WriteThroughCache(sectorBytes.data(), 1, slot, lba, true, t) != StatusCode::Success) {
            (void)t.commit();  // the failed write is the answer
            return false;
        }
        return t.commit() == StatusCode::Success;
    }

    // One transaction writing the sector to LD 0 of the pack through the cache, committed.
    bool packTransaction(unsigned long lba) {
        IOTracker t(IOTracker::ReadWrite);
        if (DiskPackManager::GetInstance()->writeThroughCache(sectorBytes.data(), 1, 0, lba, t) !=
            StatusCode::Success) {
            (void)t.commit();  // the failed write is the answer
            return false;
        }
        return t.commit() == StatusCode::Success;
    }

    // Before the next commit when the journalette cannot take another one-sector set.
    bool journaletteFull(unsigned j) const {
        return j2->freeSpace(j).payload < kSector || j2->freeSpace(j).ctrl < 48;
    }

    J2Manager* const j2 = J2Manager::GetInstance();
    DiskLBAMetaDataTracker dlbat;
    std::vector<unsigned char> sectorBytes = std::vector<unsigned char>(kSector, 0x5A);
    std::string dir;
    DataWindow sector, record;
    std::vector<unsigned char> dram;  // the baseline's DRAM copy
    unsigned char* psram = nullptr;   // the baseline's PSRAM copy: a quarter of the image's size, in
                                      // the battery-backed region past the journal's partition
    int imageFd = -1;
    int cacheImageFd = -1;        // slot 3's, which the cache's spill writes
    unsigned short packSlot = 0;  // the slot of the pack's LD 0
    int dramFd = -1;  // the baseline's files: both NVRAM files of the box, past the partitions in use
    int psramFd = -1;
};

Rig& rig() {
    static Rig r;
    return r;
}

void BM_J2CommitOneSector(benchmark::State& state) {
    Rig& r = rig();
    unsigned long long lba = 0;
    for (auto _ : state) {
        if (r.journaletteFull(0)) {
            state.PauseTiming();
            r.j2->forceFlush(false);
            state.ResumeTiming();
        }
        if (!r.transaction(0, lba++ % 4096, r.sector)) {
            state.SkipWithError("the commit failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    r.j2->forceFlush(false);
}

// The same transactions with the spills the room check starts when a journalette is full.
void BM_J2CommitOneSectorWithSpills(benchmark::State& state) {
    Rig& r = rig();
    unsigned long long lba = 0;
    for (auto _ : state) {
        if (!r.transaction(0, lba++ % 4096, r.sector)) {
            state.SkipWithError("the commit failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    r.j2->forceFlush(false);
}

// What a one-sector commit stores: the sector and its 30 control bytes (head, record, terminator)
// into both copies, then the 2-byte marker into both behind a fence: the floor, bare memory copies.
void BM_BaselineStoreBothCopies(benchmark::State& state) {
    Rig& r = rig();
    size_t const area = J2PARTITIONSZ / 4;
    size_t payload = 0x4400, ctrl = 0;
    unsigned char control[30] = {};
    std::vector<unsigned char> data(kSector, 0x5A);
    for (auto _ : state) {
        if (payload + kSector > area || ctrl + sizeof control > 0x43FA) {
            payload = 0x4400;
            ctrl = 0;
        }
        std::memcpy(&r.dram[payload], data.data(), kSector);
        std::memcpy(r.psram + payload, data.data(), kSector);
        std::memcpy(&r.dram[ctrl], control, sizeof control);
        std::memcpy(r.psram + ctrl, control, sizeof control);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        uint16_t const marker = 0x4A32;
        std::memcpy(&r.dram[ctrl], &marker, 2);
        std::memcpy(r.psram + ctrl, &marker, 2);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        payload += kSector;
        ctrl += 24;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The same stores made by writing the two NVRAM files, without fdatasync: the sector, the control
// bytes, then the marker, into each.
void BM_BaselinePwriteBothCopies(benchmark::State& state) {
    Rig& r = rig();
    off_t const dramBase = 0x980440, psramBase = 0x1A9240;  // behind the partitions this run uses
    size_t payload = 0x4400, ctrl = 0;
    unsigned char control[30] = {};
    std::vector<unsigned char> data(kSector, 0x5A);
    uint16_t const marker = 0x4A32;
    bool ok = true;
    for (auto _ : state) {
        if (payload + kSector > 0x40000 || ctrl + sizeof control > 0x43FA) {
            payload = 0x4400;
            ctrl = 0;
        }
        for (auto [fd, base] : {std::pair{r.dramFd, dramBase}, std::pair{r.psramFd, psramBase}}) {
            ok = ok && ::pwrite(fd, data.data(), kSector, base + off_t(payload)) == ssize_t(kSector);
            ok = ok && ::pwrite(fd, control, sizeof control, base + off_t(ctrl)) == ssize_t(sizeof control);
        }
        for (auto [fd, base] : {std::pair{r.dramFd, dramBase}, std::pair{r.psramFd, psramBase}}) {
            ok = ok && ::pwrite(fd, &marker, 2, base + off_t(ctrl)) == 2;
        }
        payload += kSector;
        ctrl += 24;
    }
    if (!ok) {
        state.SkipWithError("pwrite failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// A journalette of contiguous 8-sector records (merged 31 to a write) spilled to its disk.
void BM_J2Spill(benchmark::State& state) {
    Rig& r = rig();
    for (auto _ : state) {
        state.PauseTiming();
        for (uint32_t k = 0; k < kSpillRecords; ++k) {
            if (!r.transaction(1, 10000 + k * kSpillRecordSectors, r.record)) {
                state.SkipWithError("the commit failed");
            }
        }
        state.ResumeTiming();
        r.j2->forceFlush(false);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSpillRecords * kSpillRecordSectors * kSector);
}

// One-sector write-through transactions, one per iteration, with the journalette that takes them
// emptied untimed when full; `write(lba)` makes and commits one.
template <class Write>
void commitsOfOneSector(benchmark::State& state, unsigned journalette, unsigned long base, Write write) {
    Rig& r = rig();
    unsigned long n = 0;
    r.j2->forceFlush(false);
    for (auto _ : state) {
        if (r.journaletteFull(journalette)) {
            state.PauseTiming();
            r.j2->forceFlush(false);
            state.ResumeTiming();
        }
        if (!write(base + n++ % kCacheSectors)) {
            state.SkipWithError("the write-through failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    r.j2->forceFlush(false);
}

// The timed spill of a journalette of one-sector write-throughs on contiguous sectors, made untimed.
template <class Write>
void spillOfOneSectorCommits(benchmark::State& state, Write write) {
    Rig& r = rig();
    r.j2->forceFlush(false);
    for (auto _ : state) {
        state.PauseTiming();
        for (uint32_t k = 0; k < kCacheSpillSectors; ++k) {
            if (!write(kCacheSpillLba + k)) {
                state.SkipWithError("the write-through failed");
            }
        }
        state.ResumeTiming();
        r.j2->forceFlush(false);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kCacheSpillSectors * kSector);
}

// One-sector transactions through the disk-sector cache: the sector locked, copied into the cache
// and written back into the transaction's set, which the commit copies into both copies.
void BM_DLBATWriteThroughOneSector(benchmark::State& state) {
    commitsOfOneSector(state, 2, 0, [](unsigned long lba) { return rig().cacheTransaction(2, lba); });
}

// The spill of a journalette of one-sector write-throughs on contiguous sectors.
void BM_DLBATSpill(benchmark::State& state) {
    spillOfOneSectorCommits(state, [](unsigned long lba) { return rig().cacheTransaction(3, lba); });
}

// The same transactions by logical disk on the pack the cold start made: LD 0's slot found, then
// the cache's write-through.
void BM_PackWriteThroughOneSector(benchmark::State& state) {
    commitsOfOneSector(state, rig().packSlot, kCacheSpillLba,
                       [](unsigned long lba) { return rig().packTransaction(lba); });
}

// Their spill, on contiguous sectors of LD 0's disk.
void BM_PackSpill(benchmark::State& state) {
    spillOfOneSectorCommits(state, [](unsigned long lba) { return rig().packTransaction(lba); });
}

// The same sectors written one pwrite each, then one fdatasync, on the same image.
void BM_BaselineSectorPwriteFdatasync(benchmark::State& state) {
    Rig& r = rig();
    std::vector<unsigned char> data(kSector, 0x5A);
    for (auto _ : state) {
        for (uint32_t k = 0; k < kCacheSpillSectors; ++k) {
            if (::pwrite(r.cacheImageFd, data.data(), kSector, off_t(kCacheSpillLba + k) * kSector) !=
                ssize_t(kSector)) {
                state.SkipWithError("pwrite failed");
            }
        }
        ::fdatasync(r.cacheImageFd);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kCacheSpillSectors * kSector);
}

// The same bytes in writes of the same runs, then one fdatasync, on the same image.
void BM_BaselinePwriteFdatasync(benchmark::State& state) {
    Rig& r = rig();
    constexpr uint32_t kRunRecords = 31;
    std::vector<unsigned char> data(kRunRecords * kSpillRecordSectors * kSector, 0x5A);
    for (auto _ : state) {
        for (uint32_t k = 0; k < kSpillRecords; k += kRunRecords) {
            uint32_t const records = std::min(kRunRecords, kSpillRecords - k);
            size_t const bytes = records * kSpillRecordSectors * kSector;
            off_t const at = off_t(10000 + k * kSpillRecordSectors) * kSector;
            if (::pwrite(r.imageFd, data.data(), bytes, at) != ssize_t(bytes)) {
                state.SkipWithError("pwrite failed");
            }
        }
        ::fdatasync(r.imageFd);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSpillRecords * kSpillRecordSectors * kSector);
}

}  // namespace

BENCHMARK(BM_J2CommitOneSector)->UseRealTime();
BENCHMARK(BM_J2CommitOneSectorWithSpills)->UseRealTime();
BENCHMARK(BM_BaselinePwriteBothCopies)->UseRealTime();
BENCHMARK(BM_BaselineStoreBothCopies)->UseRealTime();
BENCHMARK(BM_J2Spill)->UseRealTime();
BENCHMARK(BM_BaselinePwriteFdatasync)->UseRealTime();
BENCHMARK(BM_DLBATWriteThroughOneSector)->UseRealTime();
BENCHMARK(BM_DLBATSpill)->UseRealTime();
BENCHMARK(BM_BaselineSectorPwriteFdatasync)->UseRealTime();
BENCHMARK(BM_PackWriteThroughOneSector)->UseRealTime();
BENCHMARK(BM_PackSpill)->UseRealTime();

int main(int argc, char** argv) {
    RatioReporter reporter({
        {"BM_J2CommitOneSector/real_time", "BM_BaselinePwriteBothCopies/real_time", true},
        {"BM_J2CommitOneSector/real_time", "BM_BaselineStoreBothCopies/real_time", true},
        {"BM_J2CommitOneSectorWithSpills/real_time", "BM_BaselinePwriteBothCopies/real_time", true},
        {"BM_J2Spill/real_time", "BM_BaselinePwriteFdatasync/real_time", false},
        {"BM_DLBATWriteThroughOneSector/real_time", "BM_BaselinePwriteBothCopies/real_time", true},
        {"BM_DLBATSpill/real_time", "BM_BaselineSectorPwriteFdatasync/real_time", false},
        {"BM_PackWriteThroughOneSector/real_time", "BM_BaselinePwriteBothCopies/real_time", true},
        {"BM_PackSpill/real_time", "BM_BaselineSectorPwriteFdatasync/real_time", false},
    });
    return runWithRatios(argc, argv, reporter);
}
