// Sequential 1 MiB transfers through a disk object (its queue, its slot task and the simulated
// SATA driver), side by side with pread/pwrite of the same image file, on a box in a temporary
// directory. The image lives in the page cache for all of them, so the differences are the disk
// layer's own cost per request; the driver called directly and a pwritev of the list's 256 pieces
// split that cost into the queue's hand-over to the slot task and the driver's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "disk/DiskObject.h"
#include "disk/SataDriverCalls.h"
#include "platform/BoxLayout.h"
#include "platform/FileUtil.h"
#include "platform/Kernel.h"
#include "platform/Memory.h"
#include "platform/Tasks.h"
#include "util/OsWrappers.h"

namespace {

constexpr uint64_t kImageBytes = 256ull << 20;
constexpr size_t kTransferBytes = 1 << 20;
constexpr uint32_t kPieceBytes = 4096;
constexpr uint32_t kPieces = kTransferBytes / kPieceBytes;  // 256: one full list
constexpr uint32_t kTransferSectors = kTransferBytes / 512;

// One box with one disk, its disk object and slot task, for the whole run.
struct Rig {
    Rig() {
        char pattern[] = "/tmp/kov-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        std::string error;
        if (!box::create(dir + "/box", 1, kImageBytes, &error) || kernelBind((dir + "/box").c_str()) != OK) {
            std::fprintf(stderr, "bench: cannot make a box: %s\n", error.c_str());
            std::exit(1);
        }
        uint16_t word = 0;
        vxworks_thread_create(&task, "tDiskQ0", RequestHandlerThread, TASK_ARG(&word), 102);
        while (word != 255) {
            taskDelay(0);
        }
        disk = new DiskObject(0);
        if (!disk->Initialize()) {
            std::fprintf(stderr, "bench: the disk did not come up\n");
            std::exit(1);
        }
        taskResume(task);
        data = static_cast<unsigned char*>(os::memalign(32, kTransferBytes));
        std::memset(data, 0x5A, kTransferBytes);
        list.entryCount = kPieces;
        for (uint32_t i = 0; i < kPieces; ++i) {
            list.entries[i] = {kPieceBytes / 512, 0, uintptr_t(data + i * kPieceBytes)};
        }
        imageFd = ::open(box::slotImage(dir + "/box", 0).c_str(), O_RDWR);
    }
    ~Rig() {
        ::close(imageFd);
        disk->Shutdown();
        taskDelete(task);
        delete disk;
        InitDrives();
        kernelUnbind();
        os::free(data);
        platform::removeTree(dir);
    }
    // The next transfer's first sector: sequential, wrapping at the image's end.
    uint64_t nextLba() {
        uint64_t lba = position;
        position = (position + kTransferSectors) % (kImageBytes / 512);
        return lba;
    }

    std::string dir;
    TASK_ID task = ERROR;
    DiskObject* disk = nullptr;
    unsigned char* data = nullptr;
    SataSGList list{};
    int imageFd = -1;
    uint64_t position = 0;
};

Rig& rig() {
    static Rig r;
    return r;
}

// Runs `transfer` (1 MiB at the next LBA; true when it succeeded) for every iteration.
template <class Transfer>
void measure(benchmark::State& state, Transfer transfer) {
    Rig& r = rig();
    for (auto _ : state) {
        if (!transfer(r, r.nextLba())) {
            state.SkipWithError("the transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kTransferBytes);
}

void DiskObjectWrite(benchmark::State& state) {
    measure(state, [](Rig& r, uint64_t lba) {
        return r.disk->WriteSGLData(&r.list, lba, kTransferSectors) == StatusCode::Success;
    });
}

void DiskObjectRead(benchmark::State& state) {
    measure(state, [](Rig& r, uint64_t lba) {
        return r.disk->ReadSGLData(&r.list, lba, kTransferSectors) == StatusCode::Success;
    });
}

// The same list straight to the driver from the caller's task: the layer without its queue.
void DriverWrite(benchmark::State& state) {
    OpenDrive(0);
    measure(state,
            [](Rig& r, uint64_t lba) { return WriteSGLDrive(0, &r.list, lba, kTransferSectors, 20) == 0; });
}

void ImagePwrite(benchmark::State& state) {
    measure(state, [](Rig& r, uint64_t lba) {
        return ::pwrite(r.imageFd, r.data, kTransferBytes, off_t(lba * 512)) == ssize_t(kTransferBytes);
    });
}

// The image written in the list's 256 pieces by one system call, as the driver does.
void ImagePwritev(benchmark::State& state) {
    measure(state, [](Rig& r, uint64_t lba) {
        struct iovec iov[kPieces];
        for (uint32_t i = 0; i < kPieces; ++i) {
            iov[i] = {r.data + i * kPieceBytes, kPieceBytes};
        }
        return ::pwritev(r.imageFd, iov, int(kPieces), off_t(lba * 512)) == ssize_t(kTransferBytes);
    });
}

void ImagePread(benchmark::State& state) {
    measure(state, [](Rig& r, uint64_t lba) {
        return ::pread(r.imageFd, r.data, kTransferBytes, off_t(lba * 512)) == ssize_t(kTransferBytes);
    });
}

}  // namespace

BENCHMARK(DriverWrite)->UseRealTime();
BENCHMARK(ImagePwritev)->UseRealTime();
BENCHMARK(DiskObjectWrite)->UseRealTime();
BENCHMARK(ImagePwrite)->UseRealTime();
BENCHMARK(DiskObjectRead)->UseRealTime();
BENCHMARK(ImagePread)->UseRealTime();

BENCHMARK_MAIN();
