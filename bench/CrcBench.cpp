// The two checksums against zlib's CRC-32 over record-sized and large buffers, and the table engine
// alone (what runs where the processor cannot fold).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "util/CRC.h"

namespace {

// One random megabyte, shared by every run.
std::vector<unsigned char> const& randomMegabyte() {
    // Built once, on the first call, which run() makes before its timed loop, so filling the
    // buffer is not measured.
    static std::vector<unsigned char> const bytes = [] {
        // The fixed seed gives the same bytes in every process, so figures from separate runs
        // compare.
        std::mt19937 rng(1);
        std::vector<unsigned char> b(1 << 20);
        for (auto& c : b) {
            c = static_cast<unsigned char>(rng());
        }
        return b;
    }();
    return bytes;
}

template <typename Checksum>
void run(benchmark::State& state, Checksum checksum) {
    auto const length = static_cast<std::size_t>(state.range(0));
    // Nothing checks length against the buffer: an Arg above 1 << 20 would read past its end.
    unsigned char const* data = randomMegabyte().data();
    for (auto _ : state) {
        // Without this the unused checksum could be optimized away and the loop would time
        // nothing.
        benchmark::DoNotOptimize(checksum(data, length));
    }
    // Turns time into a byte rate: 1000 iterations of 4096 bytes count as 4,096,000.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
}

void BM_GetCRC(benchmark::State& state) {
    run(state, [](unsigned char const* p, std::size_t n) { return GetCRC(p, n); });
}
void BM_GetGPTCRC(benchmark::State& state) {
    run(state, [](unsigned char const* p, std::size_t n) { return GetGPTCRC(p, n); });
}
void BM_zlib_crc32(benchmark::State& state) {
    // zlib takes the length as uInt; the largest Arg, 1048576, fits.
    run(state, [](unsigned char const* p, std::size_t n) { return crc32(0, p, static_cast<uInt>(n)); });
}
void BM_SlicedEngine(benchmark::State& state) {
    run(state, [](unsigned char const* p, std::size_t n) { return crc_engine::updateSliced(0, p, n); });
}

}  // namespace

BENCHMARK(BM_GetCRC)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_GetGPTCRC)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_zlib_crc32)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_SlicedEngine)->Arg(4096)->Arg(1 << 20);

BENCHMARK_MAIN();
