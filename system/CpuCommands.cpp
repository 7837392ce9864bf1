// The processor and memory console commands. "speed" times an empty loop and reads, writes and
// copies of three buffer sizes; "dhrystone" runs the benchmark (services/Dhrystone.cpp). The cache
// and performance-counter commands act on the system control and performance monitor registers of
// the board's processor; this processor has no such registers, so they only say so. All of them
// write to the console trace, ignore their arguments and answer 0.
#include <cstdint>
#include <ostream>

#include "platform/Memory.h"
#include "system/DebugCommands.h"
#include "util/DrivePackInfo.h"
#include "util/Memory32.h"
#include "util/TimeBase.h"
#include "util/Trace.h"

namespace {

constexpr uint64_t kLoopIterations = 1000000000ull;
constexpr size_t kBufferAlignment = 32;

struct SpeedSize {
    char const* read;
    char const* write;
    char const* copy;
    uint32_t bytes;
    uint32_t passes;
};

SpeedSize const kSpeedSizes[] = {
    {"L1 (2K) memory read execution time (per dword) = ",
     "L1 (2K) memory write execution time (per dword) = ",
     "L1 (2K) memory copy execution time (per dword) = ", 2048, 1000000},
    {"L2 (128K) memory read execution time (per dword) = ",
     "L2 (128K) memory write execution time (per dword) = ",
     "L2 (128K) memory copy execution time (per dword) = ", 131072, 10000},
    {"16MB memory read execution time (per dword) = ", "16MB memory write execution time (per dword) = ",
     "16MB memory copy execution time (per dword) = ", 16777216, 100},
};

uint64_t ticksPerMicrosecond() {
    getTimebase();  // the frequency is known after the first reading
    uint64_t const perMicrosecond = timebase_us();
    return perMicrosecond != 0 ? perMicrosecond : 1;
}

void loopTest() {
    uint64_t const perMicrosecond = ticksPerMicrosecond();
    uint64_t const start = getTimebase();
    for (uint64_t i = 0; i < kLoopIterations; ++i) {
        asm volatile("");  // keeps the empty loop from being optimised away
    }
    uint64_t const elapsed = getTimebase() - start;
    coutTrace << "for loop execution time = " << elapsed / perMicrosecond << "us "
              << elapsed * 1000 / perMicrosecond / kLoopIterations << "ns each" << std::endl;
}

// One test's line: its time per 32-bit word and the bytes it moved per second.
void reportMemoryTest(char const* label, uint64_t elapsedTicks, SpeedSize const& size, uint64_t bytesMoved) {
    uint64_t const perMicrosecond = ticksPerMicrosecond();
    uint64_t const microseconds = elapsedTicks / perMicrosecond;
    uint64_t const words = uint64_t(size.passes) * size.bytes / 4;
    coutTrace << label << microseconds << "us " << elapsedTicks * 1000 / perMicrosecond / words << "ns each"
              << std::endl;
    coutTrace << "... memory access speed = ";
    SizeDumper(microseconds != 0 ? bytesMoved / microseconds * 1000000 : 0).dump(coutTrace, 2);
    coutTrace << "/s" << std::endl;
}

void memoryTests(SpeedSize const& size) {
    auto* const first = static_cast<uint32_t*>(os::memalign(kBufferAlignment, size.bytes));
    auto* const second = static_cast<uint32_t*>(os::memalign(kBufferAlignment, size.bytes));
    if (first == nullptr || second == nullptr) {
        coutTrace << "Cannot allocate " << size.bytes << " bytes; test skipped" << std::endl;
        os::free(first);
        os::free(second);
        return;
    }
    memset32(first, 0, size.bytes);
    memset32(second, 0, size.bytes);
    uint32_t const words = size.bytes / 4;
    volatile uint32_t* const target = first;
    uint64_t const moved = uint64_t(size.passes) * size.bytes;

    uint64_t start = getTimebase();
    uint32_t sum = 0;
    for (uint32_t pass = 0; pass < size.passes; ++pass) {
        for (uint32_t word = words; word-- > 0;) {
            sum += target[word];
        }
    }
    reportMemoryTest(size.read, getTimebase() - start, size, moved);

    start = getTimebase();
    for (uint32_t pass = 0; pass < size.passes; ++pass) {
        for (uint32_t word = words; word-- > 0;) {
            target[word] = sum;
        }
    }
    reportMemoryTest(size.write, getTimebase() - start, size, moved);

    start = getTimebase();
    for (uint32_t pass = 0; pass < size.passes; ++pass) {
        memcpy32(first, second, size.bytes);
    }
    reportMemoryTest(size.copy, getTimebase() - start, size, 2 * moved);
    os::free(first);
    os::free(second);
}

int noProcessorRegisters(char const* what) {
    coutTrace << what << ": this processor has no such registers" << std::endl;
    return 0;
}

}  // namespace

int SpeedCommandhandler(int, char**, std::ostream&) {
    coutTrace << "Speed command run - please wait while tests execute..." << std::endl
              << "CPU code speed test" << std::endl
              << "-------------------" << std::endl;
    loopTest();
    coutTrace << "Data access speed test" << std::endl << "----------------------" << std::endl;
    for (SpeedSize const& size : kSpeedSizes) {
        memoryTests(size);
    }
    return 0;
}

int CacheCommandhandler(int, char**, std::ostream&) {
    return noProcessorRegisters("cache");
}

int IcacheCommandhandler(int, char**, std::ostream&) {
    return noProcessorRegisters("icache");
}

int DcacheCommandhandler(int, char**, std::ostream&) {
    return noProcessorRegisters("dcache");
}

int dStreamCommandhandler(int, char**, std::ostream&) {
    return noProcessorRegisters("dstream");
}

int cacheReplacementCommandhandler(int, char**, std::ostream&) {
    return noProcessorRegisters("cacheReplacement");
}

int CPUPerfCommandhandler(int, char**, std::ostream&) {
    return noProcessorRegisters("cpuperf");
}
