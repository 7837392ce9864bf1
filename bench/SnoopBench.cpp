// Host write snooping's cost: 256 MiB of host sequential writes (512 KiB requests on the fast path,
// 16 in flight, a SYNC CACHE at the end) through the whole stack in one process (the in-process
// transport port, the receivers, the request handler, the J1 journal, the write dispatchers, the
// CAT, the disks of a default box: four sparse 32 GiB images), onto a LUN that carries an MBR
// with a FAT32 volume at block 63, with the host write monitor on and with it passing everything
// through unchanged (the baseline), rounds taken in turn. The baseline writes one block further on,
// so that both write the same internal blocks. Prints each round, the best of each side and the
// ratio; goal: snooping costs under 5 %. Not a test. Needs mkfs.fat (dosfstools).
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/BoxLayout.h"
#include "platform/Clock.h"
#include "platform/Kernel.h"
#include "platform/Signals.h"
#include "platform/Tasks.h"
#include "platform/TransportDriver.h"
#include "platform/TransportWire.h"
#include "snoop/AlignmentManager.h"
#include "snoop/BitmapBlockUpdatesMonitor.h"
#include "system/Main.h"

namespace {

constexpr uint64_t kBenchBytes = 256ull << 20;
constexpr uint32_t kRequestBlocks = 1024;
constexpr size_t kInFlight = 16;
constexpr int kRounds = 7;
constexpr uint64_t kPartitionStart = 63;
constexpr uint64_t kVolumeBytes = 1ull << 30;
constexpr uint64_t kVolumeHeadBytes = 4ull << 20;                      // boot sectors and both FATs
constexpr uint64_t kDataStart = kPartitionStart + (8ull << 20) / 512;  // in the volume's data area
constexpr int kWait = WAIT_FOREVER;

std::string gDir;
FILE* gOut = stderr;  // a copy of the standard error taken before the start-up quiets the output

[[noreturn]] void fail(char const* what) {
    std::fprintf(gOut, "snoop bench: %s\n", what);
    std::filesystem::remove_all(gDir);
    std::_Exit(1);
}

bool answeredWell(TransportAnswer const& answer) {
    return answer.outcome == TransportAnswer::Answered && answer.response.status == 0;
}

TransportCommand writeCommand(uint64_t lba, uint8_t const* data, uint32_t blocks) {
    TransportCommand command;
    command.path = TransportPath::Fast;
    command.flags = kTdWrite;
    command.lba = lba;
    command.length = blocks;
    command.data.assign(data, data + size_t(blocks) * 512);
    return command;
}

void flush() {
    TransportCommand command;
    command.path = TransportPath::Normal;
    command.flags = kTdSyncCache;
    if (!answeredWell(transportExecute(command, kWait))) {
        fail("a SYNC CACHE failed");
    }
}

// Writes `bytes` from `lba` on, up to kInFlight requests outstanding.
void writeRun(uint64_t lba, uint8_t const* bytes, uint64_t length) {
    std::deque<uint32_t> pending;
    auto const awaitOldest = [&] {
        TransportAnswer answer;
        if (!transportAwait(pending.front(), &answer, kWait) || !answeredWell(answer)) {
            fail("a write failed");
        }
        pending.pop_front();
    };
    for (uint64_t done = 0; done < length;) {
        uint32_t const blocks = uint32_t(std::min<uint64_t>(kRequestBlocks, (length - done) / 512));
        uint32_t const id = transportSubmit(writeCommand(lba + done / 512, bytes + done, blocks));
        if (id == 0) {
            fail("a write could not be sent");
        }
        pending.push_back(id);
        done += uint64_t(blocks) * 512;
        if (pending.size() == kInFlight) {
            awaitOldest();
        }
    }
    while (!pending.empty()) {
        awaitOldest();
    }
}

// Waits for LUN 0 to answer a read: the start-up is done and the pack loaded.
void awaitLun() {
    TransportCommand read;
    read.flags = kTdRead;
    read.length = 1;
    for (int i = 0; i < 600; ++i) {
        if (answeredWell(transportExecute(read, 5 * sysClkRateGet()))) {
            return;
        }
        taskDelay(sysClkRateGet() / 2);
    }
    fail("LUN 0 never answered");
}

// Block 0: one FAT32 (LBA) entry from block 63 over the volume.
std::vector<uint8_t> mbr() {
    std::vector<uint8_t> block(512, 0);
    uint8_t* const entry = block.data() + 446;
    entry[4] = 0x0C;
    uint32_t const start = uint32_t(kPartitionStart);
    uint32_t const count = uint32_t(kVolumeBytes / 512);
    std::memcpy(entry + 8, &start, 4);
    std::memcpy(entry + 12, &count, 4);
    block[510] = 0x55;
    block[511] = 0xAA;
    return block;
}

// The head of a fresh FAT32 volume as mkfs.fat lays it out.
std::vector<uint8_t> volumeHead() {
    std::string const image = gDir + "/volume.img";
    std::string const command = "truncate -s " + std::to_string(kVolumeBytes) + " '" + image +
                                "' && mkfs.fat -F 32 -S 512 -s 8 '" + image + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        fail("mkfs.fat (dosfstools) did not make the volume");
    }
    std::vector<uint8_t> head(kVolumeHeadBytes);
    std::ifstream(image, std::ios::binary)
        .read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
    std::filesystem::remove(image);
    return head;
}

// The host's data lives on the host: mapped outside the controller's heap, whose peak the disk
// utilisation daemon bounds at 60 MiB on each pass: a run slow enough to meet a pass would stop.
class HostBuffer {
  public:
    explicit HostBuffer(size_t bytes)
        : mBytes(bytes),
          mData(static_cast<uint8_t*>(
              ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {
        if (mData == MAP_FAILED) {
            fail("the host data buffer was not mapped");
        }
    }
    ~HostBuffer() { ::munmap(mData, mBytes); }
    HostBuffer(HostBuffer const&) = delete;
    HostBuffer& operator=(HostBuffer const&) = delete;
    uint8_t* data() const { return mData; }
    size_t size() const { return mBytes; }

  private:
    size_t mBytes;
    uint8_t* mData;
};

double timedRound(bool snooping, HostBuffer const& data) {
    BitmapBlockUpdatesMonitor::GetInstance()->SetPassThrough(!snooping);
    uint64_t const lba =
        snooping ? kDataStart : AlignmentManager::GetInstance()->GetAdjustedLba(0, kDataStart);
    auto const start = std::chrono::steady_clock::now();
    writeRun(lba, data.data(), data.size());
    flush();
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    BitmapBlockUpdatesMonitor::GetInstance()->SetPassThrough(false);
    return seconds;
}

int benchTask(TASK_ARG) {
    awaitLun();
    std::vector<uint8_t> const table = mbr();
    writeRun(0, table.data(), table.size());
    flush();
    std::vector<uint8_t> const head = volumeHead();
    writeRun(kPartitionStart, head.data(), head.size());
    flush();
    uint64_t const moved = AlignmentManager::GetInstance()->GetAdjustedLba(0, kPartitionStart);
    if (moved == kPartitionStart) {
        fail("the monitor did not follow the MBR");
    }
    std::fprintf(gOut, "snoop bench: the partition at %llu sits at internal LBA %llu\n",
                 static_cast<unsigned long long>(kPartitionStart), static_cast<unsigned long long>(moved));

    HostBuffer const data(kBenchBytes);
    for (size_t i = 0; i < data.size(); i += 8) {
        uint64_t const word = i * 0x9E3779B97F4A7C15ull;
        std::memcpy(data.data() + i, &word, 8);
    }
    (void)timedRound(true, data);  // the clusters allocated once, for both sides
    (void)timedRound(false, data);
    std::vector<double> times[2];  // snooping on, off
    for (int round = 0; round < kRounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            double const seconds = timedRound(side == 0, data);
            times[side].push_back(seconds);
            std::fprintf(gOut, "round %d  snooping %-3s  %7.3f s  %7.1f MiB/s\n", round,
                         side == 0 ? "on" : "off", seconds, double(kBenchBytes >> 20) / seconds);
        }
    }
    double const mib = double(kBenchBytes >> 20);
    for (auto [name, pick] : {std::pair{"best", 0}, std::pair{"median", kRounds / 2}}) {
        double on = 0;
        double off = 0;
        for (int side = 0; side < 2; ++side) {
            std::vector<double> sorted = times[side];
            std::sort(sorted.begin(), sorted.end());
            (side == 0 ? on : off) = sorted[size_t(pick)];
        }
        std::fprintf(gOut,
                     "256 MiB sequential host writes, %s of %d: snooping on %.1f MiB/s, off %.1f MiB/s; "
                     "time ratio on/off %.3f: snooping costs %+.1f %% (goal: under 5 %%)\n",
                     name, kRounds, mib / on, mib / off, on / off, (on / off - 1) * 100);
    }
    std::filesystem::remove_all(gDir);
    std::_Exit(0);
}

}  // namespace

int main() {
    signalsStart();  // before any task exists, as kovd does
    if (FILE* const out = ::fdopen(::dup(2), "w")) {
        gOut = out;
        std::setvbuf(gOut, nullptr, _IOLBF, 0);
    }
    std::string pattern = "/tmp/kov-snoop-bench-XXXXXX";
    gDir = ::mkdtemp(pattern.data());
    std::string error;
    if (!box::create(gDir + "/box", 4, 32ull << 30, &error)) {
        fail(error.c_str());
    }
    if (kernelBoot((gDir + "/box").c_str()) != OK) {
        fail("the platform did not boot on the box");
    }
    if (taskSpawn("tSnoopBench", 200, 0, 1 << 20, benchTask) == TASK_ID(ERROR)) {
        fail("the benchmark's task was not started");
    }
    char program[] = "kovd";
    char quiet[] = "-n";
    char* argv[] = {program, quiet, nullptr};
    return kovMain(2, argv);  // the start-up; it parks its task for good
}
