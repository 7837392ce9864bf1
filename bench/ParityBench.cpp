// The parity engines beside ISA-L's (a benchmark baseline only, linked into this program alone),
// in one run on the same hot buffers: XOR of three sources into P through XORWindow over one-pane
// windows and over windows of 4 KiB panes against xor_gen, and XOR2DWindow of three sources (P and
// Q) against pq_gen. Rates count the source bytes; after the table, each of ours is printed as a
// ratio of its baseline, with whether the double-parity bytes are the same.
#include <benchmark/benchmark.h>
#include <isa-l/raid.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "RatioReporter.h"
#include "util/DataWindow.h"
#include "zone/XORBlockEngine.h"
#include "zone/XORWindow.h"

namespace {

constexpr unsigned long kBytes = 1 << 20;
constexpr unsigned long kPane = 4096;
constexpr int kSources = 3;
// The double-parity runs keep the length of whole 4 KiB lines that three sources share evenly, which
// the engine once needed, so that their figures compare with earlier runs.
constexpr unsigned long kLineBytes = (kBytes / kPane / kSources) * kSources * kPane;

// Three sources, P and Q, 64-byte aligned, random, shared by every benchmark.
struct Buffers {
    Buffers() {
        std::mt19937_64 rng(1);
        for (auto& b : buffer) {
            b = static_cast<unsigned char*>(std::aligned_alloc(64, kBytes));
            for (unsigned long i = 0; i < kBytes; i += 8) {
                uint64_t const v = rng();
                std::memcpy(b + i, &v, 8);
            }
        }
    }
    unsigned char* buffer[kSources + 2];
    unsigned char* p() { return buffer[kSources]; }
    unsigned char* q() { return buffer[kSources + 1]; }
};

Buffers& buffers() {
    static Buffers b;
    return b;
}

// A window over the first `length` bytes of a buffer, in one pane or in panes of kPane bytes.
DataWindow windowOver(unsigned char* bytes, unsigned long length, bool paned) {
    auto* store = new DataStore(bytes, kBytes);
    DataWindow window;
    for (unsigned long at = 0; at < length; at += paned ? kPane : length) {
        window.add(*store, at, paned ? kPane : length);
    }
    store->DecRef();
    return window;
}

void setSourceBytes(benchmark::State& state, unsigned long length) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSources *
                            static_cast<int64_t>(length));
}

void xorWindows(benchmark::State& state, bool paned) {
    Buffers& b = buffers();
    std::vector<DataWindow> sources;
    for (int s = 0; s < kSources; ++s) {
        sources.push_back(windowOver(b.buffer[s], kBytes, paned));
    }
    DataWindow* list[kSources] = {&sources[0], &sources[1], &sources[2]};
    DataWindow p = windowOver(b.p(), kBytes, paned);
    for (auto _ : state) {
        if (XORWindow(p, list, kSources) != StatusCode::Success) {
            state.SkipWithError("XORWindow failed");
        }
        benchmark::ClobberMemory();
    }
    setSourceBytes(state, kBytes);
}

void BM_XORWindow_OnePane(benchmark::State& state) {
    xorWindows(state, false);
}

void BM_XORWindow_4KiBPanes(benchmark::State& state) {
    xorWindows(state, true);
}

void BM_isal_xor_gen(benchmark::State& state) {
    Buffers& b = buffers();
    void* array[kSources + 1] = {b.buffer[0], b.buffer[1], b.buffer[2], b.p()};
    for (auto _ : state) {
        if (xor_gen(kSources + 1, kBytes, array) != 0) {
            state.SkipWithError("xor_gen failed");
        }
        benchmark::ClobberMemory();
    }
    setSourceBytes(state, kBytes);
}

// The three sources, P and Q of the double-parity runs as windows, in one pane or in 4 KiB panes.
struct LineWindows {
    explicit LineWindows(bool paned) {
        Buffers& b = buffers();
        for (int s = 0; s < kSources; ++s) {
            sources.push_back(windowOver(b.buffer[s], kLineBytes, paned));
        }
        for (int s = 0; s < kSources; ++s) {
            list[s] = &sources[s];
        }
        p = windowOver(b.p(), kLineBytes, paned);
        q = windowOver(b.q(), kLineBytes, paned);
    }
    StatusCode compute() { return XOR2DWindow(p, q, list, kSources, kPane); }
    std::vector<DataWindow> sources;
    DataWindow* list[kSources] = {};
    DataWindow p;
    DataWindow q;
};

void BM_XOR2DWindow(benchmark::State& state) {
    LineWindows windows(false);
    for (auto _ : state) {
        if (windows.compute() != StatusCode::Success) {
            state.SkipWithError("XOR2DWindow failed");
        }
        benchmark::ClobberMemory();
    }
    setSourceBytes(state, kLineBytes);
}

void BM_isal_pq_gen(benchmark::State& state) {
    Buffers& b = buffers();
    void* array[kSources + 2] = {b.buffer[0], b.buffer[1], b.buffer[2], b.p(), b.q()};
    for (auto _ : state) {
        if (pq_gen(kSources + 2, kLineBytes, array) != 0) {
            state.SkipWithError("pq_gen failed");
        }
        benchmark::ClobberMemory();
    }
    setSourceBytes(state, kLineBytes);
}

// Whether XOR2DWindow writes the bytes pq_gen writes for the same sources (both P and Q).
bool sameBytesAsBaseline() {
    Buffers& b = buffers();
    LineWindows windows(true);
    if (windows.compute() != StatusCode::Success) {
        return false;
    }
    std::vector<unsigned char> const p(b.p(), b.p() + kLineBytes);
    std::vector<unsigned char> const q(b.q(), b.q() + kLineBytes);
    void* array[kSources + 2] = {b.buffer[0], b.buffer[1], b.buffer[2], b.p(), b.q()};
    return pq_gen(kSources + 2, kLineBytes, array) == 0 && std::memcmp(p.data(), b.p(), kLineBytes) == 0 &&
           std::memcmp(q.data(), b.q(), kLineBytes) == 0;
}

}  // namespace

BENCHMARK(BM_XORWindow_OnePane);
BENCHMARK(BM_XORWindow_4KiBPanes);
BENCHMARK(BM_isal_xor_gen);
BENCHMARK(BM_XOR2DWindow);
BENCHMARK(BM_isal_pq_gen);

int main(int argc, char** argv) {
    RatioReporter reporter(
        {
            {"BM_XORWindow_OnePane", "BM_isal_xor_gen", false},
            {"BM_XORWindow_4KiBPanes", "BM_isal_xor_gen", false},
            {"BM_XOR2DWindow", "BM_isal_pq_gen", false},
        },
        [] {
            std::printf("XOR block unit: %s\n", xor_engine::Name(xor_engine::Selected()));
            std::printf("XOR2DWindow's P and Q are pq_gen's: %s\n", sameBytesAsBaseline() ? "yes" : "NO");
        });
    return runWithRatios(argc, argv, reporter);
}
