// Window copy and XOR over many panes against plain memcpy and a flat XOR of the same bytes, side
// by side. Each paned window holds 1 MiB in panes of the argument's size, so segments break at pane
// and block boundaries; the "Lent" forms are one pane over the flat buffers themselves.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/DataWindow.h"
#include "zone/XORWindow.h"

namespace {

constexpr unsigned long kBytes = 1 << 20;

// kBytes in panes of paneSize bytes over one store of 32 KiB blocks, with a gap of paneSize bytes
// between panes and the first at 512: every pane starts inside a block, and panes of a block's
// size cross a block boundary.
DataWindow paned(unsigned long paneSize) {
    auto* store = new DataStore(2 * kBytes + 512);
    DataWindow window;
    for (unsigned long at = 0; at < kBytes; at += paneSize) {
        window.add(*store, 512 + 2 * at, paneSize);
    }
    store->DecRef();
    std::vector<uint8_t> bytes(kBytes, 0x5A);
    DataBuffer fill{kBytes, bytes.data()};
    if (window.Write(fill) != StatusCode::Success) {
        std::fprintf(stderr, "bench: cannot fill a paned window\n");
        std::exit(1);
    }
    return window;
}

// One pane over one lent buffer: the window's cost alone over flat memory.
DataWindow lent(std::vector<uint8_t>& bytes) {
    auto* store = new DataStore(bytes.data(), bytes.size());
    DataWindow window(*store, 0, bytes.size());
    store->DecRef();
    return window;
}

void setBytes(benchmark::State& state, int passes = 1) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes * passes);
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<uint8_t> src(kBytes, 1), dst(kBytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kBytes);
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

void BM_WindowCopy(benchmark::State& state) {
    DataWindow src = paned(state.range(0));
    DataWindow dst = paned(state.range(0) == 32768 ? 4096 : 32768);  // different layouts on each side
    for (auto _ : state) {
        dst.Write(src);
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

void BM_WindowCopyLent(benchmark::State& state) {
    std::vector<uint8_t> src(kBytes, 1), dst(kBytes);
    DataWindow from = lent(src), to = lent(dst);
    for (auto _ : state) {
        to.Write(from);
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

void BM_WindowRead(benchmark::State& state) {
    DataWindow src = paned(state.range(0));
    std::vector<uint8_t> flat(kBytes);
    DataBuffer buffer{kBytes, flat.data()};
    for (auto _ : state) {
        if (src.Read(buffer) != StatusCode::Success) {
            state.SkipWithError("Read failed");
        }
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

void BM_FlatXor(benchmark::State& state) {
    std::vector<uint8_t> src(kBytes, 1), dst(kBytes);
    for (auto _ : state) {
        if (XORBlock(src.data(), dst.data(), kBytes) != StatusCode::Success) {
            state.SkipWithError("XORBlock failed");
        }
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

void BM_WindowXor(benchmark::State& state) {
    DataWindow src = paned(state.range(0));
    DataWindow dst = paned(state.range(0) == 32768 ? 4096 : 32768);
    for (auto _ : state) {
        if (XORWindow(dst, src) != StatusCode::Success) {
            state.SkipWithError("XORWindow failed");
        }
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

void BM_WindowXorLent(benchmark::State& state) {
    std::vector<uint8_t> src(kBytes, 1), dst(kBytes);
    DataWindow from = lent(src), to = lent(dst);
    for (auto _ : state) {
        if (XORWindow(to, from) != StatusCode::Success) {
            state.SkipWithError("XORWindow failed");
        }
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

// Three sources into one destination, the flat form in one pass over flat buffers.
void BM_FlatXor3(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> src(3, std::vector<uint8_t>(kBytes, 3));
    std::vector<uint8_t> dst(kBytes);
    for (auto _ : state) {
        if (XORBlock(src[0].data(), src[1].data(), src[2].data(), dst.data(), kBytes) !=
            StatusCode::Success) {
            state.SkipWithError("XORBlock failed");
        }
        benchmark::ClobberMemory();
    }
    setBytes(state, 3);
}

void BM_WindowXor3(benchmark::State& state) {
    std::vector<DataWindow> src;
    for (int s = 0; s < 3; ++s) {
        src.push_back(paned(state.range(0)));
    }
    DataWindow* sources[3] = {&src[0], &src[1], &src[2]};
    DataWindow dst = paned(32768);
    for (auto _ : state) {
        if (XORWindow(dst, sources, 3) != StatusCode::Success) {
            state.SkipWithError("XORWindow failed");
        }
        benchmark::ClobberMemory();
    }
    setBytes(state, 3);
}

void BM_WindowPQ4(benchmark::State& state) {
    std::vector<DataWindow> src;
    for (int s = 0; s < 4; ++s) {
        src.push_back(paned(state.range(0)));
    }
    DataWindow* sources[4] = {&src[0], &src[1], &src[2], &src[3]};
    DataWindow p = paned(32768), q = paned(32768);
    for (auto _ : state) {
        if (PQWindow(p, q, sources, 4) != StatusCode::Success) {
            state.SkipWithError("PQWindow failed");
        }
        benchmark::ClobberMemory();
    }
    setBytes(state, 4);
}

}  // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_WindowCopyLent);
BENCHMARK(BM_WindowCopy)->Arg(512)->Arg(4096)->Arg(32768);
BENCHMARK(BM_WindowRead)->Arg(512)->Arg(4096)->Arg(32768);
BENCHMARK(BM_FlatXor);
BENCHMARK(BM_WindowXorLent);
BENCHMARK(BM_WindowXor)->Arg(512)->Arg(4096)->Arg(32768);
BENCHMARK(BM_FlatXor3);
BENCHMARK(BM_WindowXor3)->Arg(512)->Arg(4096)->Arg(32768);
BENCHMARK(BM_WindowPQ4)->Arg(512)->Arg(4096)->Arg(32768);

BENCHMARK_MAIN();
