#include "zone/XORWindow.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "util/ConsoleCommand.h"
#include "util/DataAssert.h"
#include "util/DataWindowCursor.h"
#include "util/PerfAccumulator.h"
#include "util/TimeBase.h"
#include "util/TimeDumper.h"
#include "util/Trace.h"
#include "zone/XORBlockEngine.h"

namespace {

constexpr char kModule[] = "XORWindow";  // the prefix of every debug-stream line
constexpr unsigned int kMaxSources = 16;
constexpr unsigned int kMaxWindows = kMaxSources + 2;  // P, Q and the sources

// "XOR timings": cleared at start-up; no engine samples into it.
PerfAccumulator xorTimings;

xor_engine::Routines const& routines() {
    return xor_engine::SelectedRoutines();
}

// ---- Walking several windows together

// Hands `block(runs, n)` each run common to the windows, over `length` bytes: the smallest
// remaining segment of all of them. Every window must hold `length` bytes. Answers Success or the
// first failing block's code.
template <typename Block>
StatusCode walkTogether(DataWindow* const* windows, unsigned int count, unsigned long length, Block&& block) {
    DataWindowCursor cursors[kMaxWindows];
    for (unsigned int i = 0; i < count; ++i) {
        cursors[i].Start(*windows[i]);
    }
    unsigned char* runs[kMaxWindows] = {};
    while (length > 0) {
        unsigned long n = length;
        for (unsigned int i = 0; i < count; ++i) {
            DATA_ASSERT(!cursors[i].AtEnd());
            n = std::min(n, cursors[i].Available());
            runs[i] = cursors[i].Data();
        }
        StatusCode const status = block(runs, n);
        if (status != StatusCode::Success) {
            return status;
        }
        for (unsigned int i = 0; i < count; ++i) {
            cursors[i].Advance(n);
        }
        length -= n;
    }
    return StatusCode::Success;
}

// The window forms' walk: windows[0] is the destination, the reference length is windows[1]'s.
template <typename Block>
StatusCode xorWindows(DataWindow* const* windows, unsigned int count, Block&& block) {
    StatusCode const status = walkTogether(windows, count, windows[1]->GetLength(), block);
    if (status != StatusCode::Success) {
        dbgPrintf(kModule, "XOR failed\n");
    }
    return status;
}

// dest ^= the sources, one 32-bit word at a time (then any bytes left), without passes.
void accumulateWords(unsigned char* dest, unsigned char** sources, unsigned int count, unsigned long n) {
    unsigned long at = 0;
    for (; at + sizeof(uint32_t) <= n; at += sizeof(uint32_t)) {
        uint32_t word;
        std::memcpy(&word, dest + at, sizeof word);
        for (unsigned int s = 0; s < count; ++s) {
            uint32_t source;
            std::memcpy(&source, sources[s] + at, sizeof source);
            word ^= source;
        }
        std::memcpy(dest + at, &word, sizeof word);
    }
    for (; at < n; ++at) {
        for (unsigned int s = 0; s < count; ++s) {
            dest[at] ^= sources[s][at];
        }
    }
}

StatusCode unsupportedCount(unsigned int count) {
    dbgPrintf(kModule, "Unsupported source count for XOR = %u\n", count);
    return StatusCode::InternalError;
}

// P and Q of count sources (1 to 16) over `length` bytes, in one walk: each run is handed to the
// block routine that computes both from one load of every source.
StatusCode pqWindows(DataWindow& p, DataWindow& q, DataWindow** sources, unsigned int count,
                     unsigned long length) {
    DataWindow* windows[kMaxWindows] = {&p, &q};
    std::copy(sources, sources + count, windows + 2);
    return walkTogether(windows, count + 2, length, [count](unsigned char** runs, unsigned long n) {
        routines().pq(runs + 2, count, runs[0], runs[1], n);
        return StatusCode(StatusCode::Success);
    });
}

}  // namespace

// ---- The block layer

StatusCode XORBlock(unsigned char* a, unsigned char* b, unsigned long length) {
    routines().xorInto(a, b, length);
    return StatusCode::Success;
}

StatusCode XORBlock(unsigned char* a, unsigned char* b, unsigned char* dest, unsigned long length) {
    routines().xor2(a, b, dest, length);
    return StatusCode::Success;
}

StatusCode XORBlock(unsigned char* a, unsigned char* b, unsigned char* c, unsigned char* dest,
                    unsigned long length) {
    routines().xor3(a, b, c, dest, length);
    return StatusCode::Success;
}

StatusCode XORBlock(unsigned char** sources, unsigned int count, unsigned char* dest, unsigned long length) {
    switch (count) {
        case 2:
            return XORBlock(sources[0], sources[1], dest, length);
        case 3:
            return XORBlock(sources[0], sources[1], sources[2], dest, length);
        default:
            return unsupportedCount(count);
    }
}

// ---- The window layer

StatusCode XORWindow(DataWindow& dest, DataWindow& source) {
    DataWindow* windows[] = {&dest, &source};
    return xorWindows(windows, 2,
                      [](unsigned char** runs, unsigned long n) { return XORBlock(runs[1], runs[0], n); });
}

StatusCode XORWindow(DataWindow& dest, DataWindow& a, DataWindow& b, bool accumulate) {
    DataWindow* windows[] = {&dest, &a, &b};
    return xorWindows(windows, 3, [accumulate](unsigned char** runs, unsigned long n) {
        if (!accumulate) {
            return XORBlock(runs[1], runs[2], runs[0], n);
        }
        accumulateWords(runs[0], runs + 1, 2, n);
        return StatusCode(StatusCode::Success);
    });
}

StatusCode XORWindow(DataWindow& dest, DataWindow& a, DataWindow& b, DataWindow& c, bool accumulate) {
    DataWindow* windows[] = {&dest, &a, &b, &c};
    return xorWindows(windows, 4, [accumulate](unsigned char** runs, unsigned long n) {
        if (!accumulate) {
            return XORBlock(runs[1], runs[2], runs[3], runs[0], n);
        }
        accumulateWords(runs[0], runs + 1, 3, n);
        return StatusCode(StatusCode::Success);
    });
}

StatusCode XORWindow(DataWindow& dest, DataWindow** sources, unsigned int count) {
    if (count == 0 || count > kMaxSources) {
        // No first source to walk, or more than the walk has cursors for.
        StatusCode const status = unsupportedCount(count);
        dbgPrintf(kModule, "XOR failed\n");
        return status;
    }
    DataWindow* windows[kMaxSources + 1] = {&dest};
    std::copy(sources, sources + count, windows + 1);
    return xorWindows(windows, count + 1, [count](unsigned char** runs, unsigned long n) {
        return XORBlock(runs + 1, count, runs[0], n);
    });
}

StatusCode PQWindow(DataWindow& p, DataWindow& q, DataWindow** sources, unsigned int count) {
    DATA_ASSERT_BINARY(count, >=, 1u);
    DATA_ASSERT_BINARY(count, <=, kMaxSources);
    return pqWindows(p, q, sources, count, p.GetLength());
}

StatusCode XOR2DWindow(DataWindow& horizontal, DataWindow& diagonal, DataWindow** sources, unsigned int count,
                       unsigned long /*blockSize*/) {
    // Both parities are functions of each byte position of the line alone, so a line's P and Q do
    // not depend on which other lines were written with it.
    if (count == 0 || count > kMaxSources) {
        StatusCode const status = unsupportedCount(count);
        dbgPrintf(kModule, "XOR2DWindow failed to generate horizontal parity - StatusCode=%s\n",
                  status.Dump().c_str());
        return status;
    }
    return pqWindows(horizontal, diagonal, sources, count, sources[0]->GetLength());
}

// ---- The statistic and its measurement

void XORPerfInfo(std::ostream& out, bool summary, bool reset) {
    if (reset) {
        xorTimings.Clear();
        return;
    }
    out << "XOR timings:" << std::endl;
    xorTimings.Dump(out, !summary, 1);
}

void measureXORPerf(unsigned long sourceCount, std::ostream&) {
    constexpr unsigned long kRuns = 50000;
    constexpr unsigned long kBytes = 32768;
    std::vector<DataWindow> sources;
    sources.reserve(sourceCount);
    std::vector<DataWindow*> list;
    for (unsigned long i = 0; i < sourceCount; ++i) {
        sources.emplace_back(kBytes, 0ul, kBytes);
        list.push_back(&sources.back());
    }
    DataWindow destination(kBytes, 0ul, kBytes);

    unsigned long long const start = getTimebase();
    for (unsigned long run = 0; run < kRuns; ++run) {
        StatusCode const status = XORWindow(destination, list.data(), static_cast<unsigned int>(sourceCount));
        if (status != StatusCode::Success) {
            coutTrace << "XOR test failed, error = " << status << std::endl;
            return;
        }
    }
    unsigned long long const end = getTimebase();
    // At least 1: a clock too coarse for the run must not divide by zero.
    uint64_t const elapsed = std::max<uint64_t>((end - start) / std::max(timebase_us(), 1ull), 1);
    uint64_t const rate = uint64_t(sourceCount) * kRuns * kBytes * 1000000 / elapsed / 1048576;

    coutTrace << "XOR test results for " << kRuns << " XORs of " << sourceCount << " source buffers of "
              << kBytes << " bytes each:" << std::endl;
    coutTrace << "Total run time = ";
    TimeDumper(elapsed).dump(coutTrace, 1);
    coutTrace << std::endl;
    coutTrace << "XOR rate = " << rate << "MiB/s" << std::endl;
}

int xorPerfCommandHandler(int, char**, std::ostream& out) {
    out << std::endl << "XOR speed test" << std::endl << "--------------" << std::endl;
    measureXORPerf(2, out);
    measureXORPerf(3, out);
    return 0;
}

static ConsoleCommand xorPerfCommand("xorPerf", "Measures XOR performance with multiple different parameters",
                                     xorPerfCommandHandler);
