#include "zone/XORBlockEngine.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace xor_engine {
namespace {

constexpr unsigned long kPassBytes = 128;

// A tail shorter than a pass: 32-bit words, then bytes, each loaded from every operand before it is
// stored. Inlined into each unit's routines: a routine that left wide vector state dirty and called
// code built for narrower vectors would pay for the switch on every call.
template <typename Word>
inline Word get(unsigned char const* p) {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

template <typename Word>
inline void put(unsigned char* p, Word w) {
    std::memcpy(p, &w, sizeof w);
}

// dest = a ^ b ^ c over the tail; c may be null (two sources).
inline void tail(unsigned char const* a, unsigned char const* b, unsigned char const* c, unsigned char* dest,
                 unsigned long length) {
    unsigned long at = 0;
    for (; at + sizeof(uint32_t) <= length; at += sizeof(uint32_t)) {
        uint32_t w = get<uint32_t>(a + at) ^ get<uint32_t>(b + at);
        if (c != nullptr) {
            w ^= get<uint32_t>(c + at);
        }
        put<uint32_t>(dest + at, w);
    }
    for (; at < length; ++at) {
        dest[at] = static_cast<unsigned char>(a[at] ^ b[at] ^ (c != nullptr ? c[at] : 0));
    }
}

// GF(2^8) doubling modulo 0x11D of each byte of a 64-bit word: shift every byte left, and reduce
// the bytes whose top bit fell out.
inline uint64_t times2(uint64_t v) {
    constexpr uint64_t kLow = 0x0101010101010101ull;
    uint64_t const carried = (v >> 7) & kLow;
    return ((v << 1) & ~kLow) ^ (carried * 0x1D);
}

// P and Q over the tail, from `at` to `length`: 64-bit words, then bytes, by Horner's rule from the
// highest source down (q = q * 2 ^ d).
inline void pqTail(unsigned char const* const* sources, unsigned int count, unsigned char* p,
                   unsigned char* q, unsigned long at, unsigned long length) {
    for (; at + sizeof(uint64_t) <= length; at += sizeof(uint64_t)) {
        uint64_t pv = get<uint64_t>(sources[count - 1] + at);
        uint64_t qv = pv;
        for (unsigned int i = count - 1; i-- > 0;) {
            uint64_t const d = get<uint64_t>(sources[i] + at);
            pv ^= d;
            qv = times2(qv) ^ d;
        }
        put<uint64_t>(p + at, pv);
        put<uint64_t>(q + at, qv);
    }
    for (; at < length; ++at) {
        uint64_t pv = sources[count - 1][at];
        uint64_t qv = pv;
        for (unsigned int i = count - 1; i-- > 0;) {
            pv ^= sources[i][at];
            qv = times2(qv) ^ sources[i][at];
        }
        p[at] = static_cast<unsigned char>(pv);
        q[at] = static_cast<unsigned char>(qv);
    }
}

}  // namespace

// The wider units' functions carry their target as an attribute, which both compilers honour, so
// each is built at its own width while the rest of the file stays at the base one.
#define XOR_BLOCK_TARGET

namespace portable {
namespace {
using Vec = uint64_t;
#define XOR_BLOCK_PORTABLE_WORD
#include "zone/XORBlockPasses.inc"
#undef XOR_BLOCK_PORTABLE_WORD
}  // namespace
}  // namespace portable

#if defined(__x86_64__)

namespace sse2 {
namespace {
using Vec = uint64_t __attribute__((vector_size(16)));
using Bytes = unsigned char __attribute__((vector_size(16)));
using SignedBytes = signed char __attribute__((vector_size(16)));
#include "zone/XORBlockPasses.inc"
}  // namespace
}  // namespace sse2

#undef XOR_BLOCK_TARGET
#define XOR_BLOCK_TARGET __attribute__((target("avx2")))
namespace avx2 {
namespace {
using Vec = uint64_t __attribute__((vector_size(32)));
using Bytes = unsigned char __attribute__((vector_size(32)));
using SignedBytes = signed char __attribute__((vector_size(32)));
#include "zone/XORBlockPasses.inc"
}  // namespace
}  // namespace avx2

#undef XOR_BLOCK_TARGET
#define XOR_BLOCK_TARGET __attribute__((target("avx512f,avx512bw")))
namespace avx512 {
namespace {
using Vec = uint64_t __attribute__((vector_size(64)));
using Bytes = unsigned char __attribute__((vector_size(64)));
using SignedBytes = signed char __attribute__((vector_size(64)));
#include "zone/XORBlockPasses.inc"
}  // namespace
}  // namespace avx512

#endif  // __x86_64__
#undef XOR_BLOCK_TARGET

bool Available(Unit unit) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    switch (unit) {
        case Unit::Portable:
        case Unit::SSE2:
            return true;
        case Unit::AVX2:
            return __builtin_cpu_supports("avx2") != 0;
        case Unit::AVX512:
            return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
    }
    return false;
#else
    return unit == Unit::Portable;
#endif
}

Routines const& RoutinesOf(Unit unit) {
    switch (unit) {
#if defined(__x86_64__)
        case Unit::SSE2:
            return sse2::kRoutines;
        case Unit::AVX2:
            return avx2::kRoutines;
        case Unit::AVX512:
            return avx512::kRoutines;
#endif
        default:
            return portable::kRoutines;
    }
}

Unit Selected() {
    static Unit const selected = [] {
        for (Unit unit : {Unit::AVX512, Unit::AVX2, Unit::SSE2}) {
            if (Available(unit)) {
                return unit;
            }
        }
        return Unit::Portable;
    }();
    return selected;
}

Routines const& SelectedRoutines() {
    static Routines const& routines = RoutinesOf(Selected());
    return routines;
}

char const* Name(Unit unit) {
    switch (unit) {
        case Unit::Portable:
            return "portable";
        case Unit::SSE2:
            return "sse2";
        case Unit::AVX2:
            return "avx2";
        case Unit::AVX512:
            return "avx512";
    }
    return "?";
}

}  // namespace xor_engine
