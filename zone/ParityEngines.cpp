/*
 * Computes parity across data windows whose memory may be split at different places. The window
 * functions put destinations first and sources after them in one array, and walkTogether cuts that
 * array into runs contiguous in every window. XOR runs go through xorBlock to XORBytes, while P+Q
 * runs go to a system call. XOR2DWindow builds on the plain XOR twice, the second time over
 * windows that include its first result. Nothing is kept between calls.
 */
#include "zone/ParityEngines.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>

#include "platform/Syscalls.h"
#include "util/DataAssert.h"
#include "util/DataWindowCursor.h"
#include "util/Trace.h"

namespace {

// Sizes the fixed arrays below, so a count has to be checked against it before sources are copied
// in.
constexpr unsigned int kMaxSources = 16;
constexpr unsigned int kMaxWindows = kMaxSources + 2;  // P, Q and the sources
constexpr unsigned long kStripeBlockSize = 4096;

// ---- the software XOR block routine

// Runs are combined a chunk at a time, so the destination's chunk stays in the first-level cache
// while every source passes over it. Words are 16 bytes of the compiler's vector type, loaded and
// stored through memcpy (any alignment); the operands must not overlap.
constexpr unsigned long kChunk = 4096;

// The size in bytes, 16, is also written out as the literal offsets 16, 32 and 48 in XORBytes; the
// two must change together.
typedef uint64_t Word __attribute__((vector_size(16)));

inline Word load(uint8_t const* p) {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

inline void store(uint8_t* p, Word w) {
    std::memcpy(p, &w, sizeof w);
}

// Treats both ranges as half-open: with n = 4096, blocks starting at 0 and 4096 only touch and do
// not overlap, while 0 and 4095 do.
bool overlaps(uint8_t const* a, uint8_t const* b, unsigned long n) {
    return a < b + n && b < a + n;
}

// dst = (accumulate ? dst : 0) ^ sources[0] ^ ... ^ sources[count - 1] over n bytes.
void combineChunk(uint8_t* dst, uint8_t* const* sources, unsigned int count, unsigned long n,
                  bool accumulate) {
    // The first source either joins the old contents or replaces them, so a destination need not
    // be cleared beforehand.
    if (accumulate) {
        XORBytes(dst, sources[0], n);
    } else {
        std::memcpy(dst, sources[0], n);
    }
    for (unsigned int s = 1; s < count; ++s) {
        XORBytes(dst, sources[s], n);
    }
}

// Expects the destination in runs[0] and the sources from runs[1] on.
StatusCode xorBlock(unsigned char* const* runs, unsigned int sources, unsigned long n, bool accumulate) {
    uint8_t* const dst = runs[0];
    uint8_t* const* const src = runs + 1;
    bool aliased = false;
    for (unsigned int s = 0; s < sources; ++s) {
        aliased = aliased || overlaps(dst, src[s], n);
    }
    if (!aliased && sources == 1 && accumulate) {
        XORBytes(dst, src[0], n);  // one pass: nothing to keep in the cache between passes
        return StatusCode::Success;
    }
    uint8_t* from[kMaxSources];
    // For n = 10000 the chunks are 4096, 4096 and 1808 bytes.
    for (unsigned long at = 0; at < n; at += kChunk) {
        unsigned long const length = std::min(kChunk, n - at);
        for (unsigned int s = 0; s < sources; ++s) {
            from[s] = src[s] + at;
        }
        if (!aliased) {
            combineChunk(dst + at, from, sources, length, accumulate);
            continue;
        }
        // The destination is also a source: combine aside, then store.
        alignas(16) uint8_t aside[kChunk];
        // With dst = a and sources b, a, copying b straight into dst would destroy a before its
        // own pass. The old destination is therefore left untouched here and joined afterwards if
        // accumulating.
        combineChunk(aside, from, sources, length, false);
        if (accumulate) {
            XORBytes(aside, dst + at, length);
        }
        std::memcpy(dst + at, aside, length);
    }
    return StatusCode::Success;
}

// ---- walking several windows together

// Hands `block(runs, n)` each run common to the windows, over `length` bytes. Every window must
// hold `length` bytes. Answers Success or the first failing block's code.
template <typename Block>
StatusCode walkTogether(DataWindow* const* windows, unsigned int count, unsigned long length, Block&& block) {
    // Each cursor keeps its own place, since segment boundaries need not line up between windows.
    DataWindowCursor cursors[kMaxWindows];
    for (unsigned int i = 0; i < count; ++i) {
        cursors[i].Start(*windows[i]);
    }
    unsigned char* runs[kMaxWindows];
    while (length > 0) {
        unsigned long n = length;
        for (unsigned int i = 0; i < count; ++i) {
            // An exhausted window offering 0 bytes would make n zero, and the loop would no longer
            // make progress.
            DATA_ASSERT(!cursors[i].AtEnd());
            // The shortest remaining segment decides: with 8192, 4096 and 6144 bytes available,
            // this run is 4096 and the second window alone moves to a new segment.
            n = std::min(n, cursors[i].Available());
            runs[i] = cursors[i].Data();
        }
        StatusCode const status = block(runs, n);
        // Runs already processed stay written, so after a failure the destination may be partly
        // updated.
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

StatusCode xorWindows(DataWindow* const* windows, unsigned int sources, unsigned long length,
                      bool accumulate) {
    StatusCode const status = walkTogether(
        windows, sources + 1, length,
        [&](unsigned char* const* runs, unsigned long n) { return xorBlock(runs, sources, n, accumulate); });
    if (status != StatusCode::Success) {
        dbgPrintf("XORWindow", "XOR failed\n");
    }
    return status;
}

void checkSourceCount(unsigned int count, unsigned int most) {
    DATA_ASSERT_BINARY(count, >=, 1u);
    DATA_ASSERT_BINARY(count, <=, most);
}

}  // namespace

// Steps down in width: for n = 100, one pass of 64 bytes, two of 16, then 4 single bytes.
void XORBytes(uint8_t* __restrict dst, uint8_t const* __restrict src, unsigned long n) {
    unsigned long i = 0;
    for (; i + 4 * sizeof(Word) <= n; i += 4 * sizeof(Word)) {
        Word const a0 = load(dst + i) ^ load(src + i);
        Word const a1 = load(dst + i + 16) ^ load(src + i + 16);
        Word const a2 = load(dst + i + 32) ^ load(src + i + 32);
        Word const a3 = load(dst + i + 48) ^ load(src + i + 48);
        store(dst + i, a0);
        store(dst + i + 16, a1);
        store(dst + i + 32, a2);
        store(dst + i + 48, a3);
    }
    for (; i + sizeof(Word) <= n; i += sizeof(Word)) {
        store(dst + i, load(dst + i) ^ load(src + i));
    }
    for (; i < n; ++i) {
        dst[i] ^= src[i];
    }
}

StatusCode XORWindow(DataWindow& dst, DataWindow& src) {
    DataWindow* windows[] = {&dst, &src};
    // The source sets the length, so bytes of dst beyond it keep their value.
    return xorWindows(windows, 1, src.GetLength(), true);
}

StatusCode XORWindow(DataWindow& dst, DataWindow& a, DataWindow& b, bool accumulate) {
    DataWindow* windows[] = {&dst, &a, &b};
    return xorWindows(windows, 2, a.GetLength(), accumulate);
}

StatusCode XORWindow(DataWindow& dst, DataWindow& a, DataWindow& b, DataWindow& c, bool accumulate) {
    DataWindow* windows[] = {&dst, &a, &b, &c};
    return xorWindows(windows, 3, a.GetLength(), accumulate);
}

StatusCode XORWindow(DataWindow& dst, DataWindow** sources, unsigned int count) {
    checkSourceCount(count, kMaxSources);
    // One slot more than the sources, for the destination in front.
    DataWindow* windows[kMaxSources + 1] = {&dst};
    std::copy(sources, sources + count, windows + 1);
    return xorWindows(windows, count, dst.GetLength(), false);
}

StatusCode PQWindow(DataWindow& p, DataWindow& q, DataWindow** sources, unsigned int count) {
    checkSourceCount(count, kMaxSources);
    DataWindow* windows[kMaxWindows] = {&p, &q};
    std::copy(sources, sources + count, windows + 2);
    // The engine takes (sources, count, p, q, length).
    StatusCode const status =
        walkTogether(windows, count + 2, p.GetLength(), [&](unsigned char* const* runs, unsigned long n) {
            // Matches the array order above: runs[0] is P, runs[1] is Q and the sources start at
            // runs[2]. Any nonzero answer becomes InternalError.
            int const answer = os::syscall(sysno::kParityPQ, runs + 2, count, runs[0], runs[1], n);
            return answer == 0 ? StatusCode(StatusCode::Success) : StatusCode(StatusCode::InternalError);
        });
    if (status != StatusCode::Success) {
        dbgPrintf("PQWindow", "P+Q generation failed\n");
    }
    return status;
}

StatusCode XOR2DWindow(DataWindow& horizontal, DataWindow& diagonal, DataWindow** sources, unsigned int count,
                       unsigned long /*blockSize*/) {
    // One fewer than the usual limit, because horizontal joins the sources as an extra line below.
    checkSourceCount(count, kMaxSources - 1);
    // Has to finish first, since the diagonal windows also cover horizontal's contents.
    StatusCode status = XORWindow(horizontal, sources, count);
    if (status != StatusCode::Success) {
        dbgPrintf("XOR2DWindow", "XOR2DWindow failed to generate horizontal parity - StatusCode=%s\n",
                  status.Dump().c_str());
        return status;
    }
    DataWindow temporaries[kMaxSources];
    DataWindow* diagonals[kMaxSources];
    DataWindow* lines[kMaxSources];
    for (unsigned int i = 0; i < kMaxSources; ++i) {
        diagonals[i] = &temporaries[i];
    }
    std::copy(sources, sources + count, lines);
    lines[count] = &horizontal;
    // With 4 sources, 5 lines go in and 5 windows are requested, but only the first 4 enter the
    // diagonal parity.
    DataWindow::buildXOR2DWindows(kStripeBlockSize, lines, diagonals, count + 1);
    status = XORWindow(diagonal, diagonals, count);
    if (status != StatusCode::Success) {
        dbgPrintf("XOR2DWindow", "XOR2DWindow failed to generate diagonal parity - StatusCode=%s\n",
                  status.Dump().c_str());
    }
    return status;
}
