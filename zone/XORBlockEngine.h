// The block routines of the parity engines (XOR, and P with Q of a double-parity line) in each
// vector unit this build can use, and the one the processor runs: the widest it offers, chosen once
// at first use (a portable form runs anywhere and gives the same bytes). Each routine works in
// passes of whole vector words and loads each word from every operand before storing it, so an
// operand may be the destination itself (the same bytes, not a shifted overlap); a tail shorter
// than a pass is finished word by word, then byte by byte. Pure functions on the caller's memory:
// callable from any task.
#pragma once

namespace xor_engine {

enum class Unit {
    Portable,  // 64-bit words, any processor
    SSE2,      // 16-byte vectors
    AVX2,      // 32-byte vectors
    AVX512,    // 64-byte vectors (with byte operations)
};

struct Routines {
    // b ^= a
    void (*xorInto)(unsigned char const* a, unsigned char* b, unsigned long length);
    // dest = a ^ b
    void (*xor2)(unsigned char const* a, unsigned char const* b, unsigned char* dest, unsigned long length);
    // dest = a ^ b ^ c
    void (*xor3)(unsigned char const* a, unsigned char const* b, unsigned char const* c, unsigned char* dest,
                 unsigned long length);
    // p = the XOR of count sources (1 or more), q = their Q over GF(2^8) modulo 0x11D: the sum of
    // 2^i * sources[i], byte by byte.
    void (*pq)(unsigned char const* const* sources, unsigned int count, unsigned char* p, unsigned char* q,
               unsigned long length);
};

// Whether this build has the unit and the processor (and its operating system) runs it.
bool Available(Unit unit);
// The unit's routines; the unit must be available.
Routines const& RoutinesOf(Unit unit);
// The widest available unit, and its routines: what the engines run.
Unit Selected();
Routines const& SelectedRoutines();
char const* Name(Unit unit);

}  // namespace xor_engine
