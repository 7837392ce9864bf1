// The kernel side's parity engines, done in software: 0x690e P+Q over up to 16 sources and 0x6910
// chained XOR. Both are pure computations on the caller's memory, registered at static
// initialisation, so they need no box; thread-safe (no state).
//
//   0x690e (u8 const* const* sources, u32 count, u8* p, u8* q, u32 length)
//       p = XOR of the sources, q = sum of g^i * source[i] over GF(2^8) with the polynomial 0x11D
//       and the generator g = 2; p and q must not overlap a source.
//   0x6910 (u8* dst, u8 const* const* sources, u32 count, u32 length)
//       dst = XOR of the sources; dst may be one of the sources.
//
// Both answer 0, or -1 with errno EFAULT (a null pointer) or EINVAL (count not 1 to 16).
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/Syscalls.h"

namespace platform {
namespace {

constexpr uint32_t kMaxSources = 16;
constexpr uint64_t kLowBits = 0x0101010101010101ull;

// Sixteen bytes at a time in the compiler's vector type, through memcpy (any alignment).
typedef uint64_t Lanes __attribute__((vector_size(16)));
constexpr uint32_t kLanes = sizeof(Lanes);

Lanes load(unsigned char const* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store(unsigned char* p, Lanes v) {
    std::memcpy(p, &v, sizeof v);
}

// Multiplies each of the sixteen bytes by 2 in GF(2^8) mod 0x11D.
Lanes times2(Lanes v) {
    Lanes const high = (v >> 7) & kLowBits;
    return ((v << 1) & ~kLowBits) ^ (high * 0x1D);
}

unsigned char times2(unsigned char v) {
    return static_cast<unsigned char>((v << 1) ^ ((v & 0x80) ? 0x1D : 0));
}

bool validSources(unsigned char const* const* sources, uint32_t count) {
    if (sources == nullptr) {
        errno = EFAULT;
        return false;
    }
    if (count == 0 || count > kMaxSources) {
        errno = EINVAL;
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (sources[i] == nullptr) {
            errno = EFAULT;
            return false;
        }
    }
    return true;
}

void xorSources(unsigned char* dst, unsigned char const* const* sources, uint32_t count, uint32_t length) {
    uint32_t at = 0;
    for (; at + kLanes <= length; at += kLanes) {
        Lanes v = load(sources[0] + at);
        for (uint32_t i = 1; i < count; ++i) {
            v ^= load(sources[i] + at);
        }
        store(dst + at, v);
    }
    for (; at < length; ++at) {
        unsigned char v = sources[0][at];
        for (uint32_t i = 1; i < count; ++i) {
            v ^= sources[i][at];
        }
        dst[at] = v;
    }
}

// Q by Horner's rule from the highest source down: q = (..(s[n-1] * 2 + s[n-2]) * 2 ..) + s[0].
void pqSources(unsigned char* p, unsigned char* q, unsigned char const* const* sources, uint32_t count,
               uint32_t length) {
    uint32_t at = 0;
    for (; at + kLanes <= length; at += kLanes) {
        Lanes pv = load(sources[count - 1] + at);
        Lanes qv = pv;
        for (uint32_t i = count - 1; i-- > 0;) {
            Lanes const d = load(sources[i] + at);
            pv ^= d;
            qv = times2(qv) ^ d;
        }
        store(p + at, pv);
        store(q + at, qv);
    }
    for (; at < length; ++at) {
        unsigned char pv = sources[count - 1][at];
        unsigned char qv = pv;
        for (uint32_t i = count - 1; i-- > 0;) {
            unsigned char const d = sources[i][at];
            pv ^= d;
            qv = times2(qv) ^ d;
        }
        p[at] = pv;
        q[at] = qv;
    }
}

int sysParityPQ(SyscallArgs const& a) {
    auto const* const* sources = a.a[0].ptr<unsigned char const* const>();
    auto const count = static_cast<uint32_t>(a.a[1].value);
    auto* p = a.a[2].ptr<unsigned char>();
    auto* q = a.a[3].ptr<unsigned char>();
    auto const length = static_cast<uint32_t>(a.a[4].value);
    if (!validSources(sources, count)) {
        return -1;
    }
    if (p == nullptr || q == nullptr) {
        errno = EFAULT;
        return -1;
    }
    pqSources(p, q, sources, count, length);
    return 0;
}

int sysParityXor(SyscallArgs const& a) {
    auto* dst = a.a[0].ptr<unsigned char>();
    auto const* const* sources = a.a[1].ptr<unsigned char const* const>();
    auto const count = static_cast<uint32_t>(a.a[2].value);
    auto const length = static_cast<uint32_t>(a.a[3].value);
    if (!validSources(sources, count)) {
        return -1;
    }
    if (dst == nullptr) {
        errno = EFAULT;
        return -1;
    }
    xorSources(dst, sources, count, length);
    return 0;
}

struct ParityEnginesRegistration {
    ParityEnginesRegistration() {
        syscallRegister(sysno::kParityPQ, sysParityPQ);
        syscallRegister(sysno::kParityXor, sysParityXor);
    }
} const registration;

}  // namespace
}  // namespace platform
