// The XOR block routines of the parity engines in each vector unit this build can use, and the one
// the processor runs: the widest it offers, chosen once at first use (a portable form runs
// anywhere and gives the same bytes). Each routine works in 128-byte passes and loads each vector
// word from every operand before storing it, so an operand may be the destination itself (the
// same bytes, not a shifted overlap); a tail shorter than a pass is finished word by word, then
// byte by byte. Pure functions on the caller's memory: callable from any task.
#pragma once

namespace xor_engine {

enum class Unit {
    Portable,  // 64-bit words, any processor
    SSE2,      // 16-byte vectors
    AVX2,      // 32-byte vectors
    AVX512,    // 64-byte vectors
};

struct Routines {
    // b ^= a
    void (*xorInto)(unsigned char const* a, unsigned char* b, unsigned long length);
    // dest = a ^ b
    void (*xor2)(unsigned char const* a, unsigned char const* b, unsigned char* dest, unsigned long length);
    // dest = a ^ b ^ c
    void (*xor3)(unsigned char const* a, unsigned char const* b, unsigned char const* c, unsigned char* dest,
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
