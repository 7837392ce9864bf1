// The parity engines over data windows: XOR of one to sixteen sources, P+Q parity and the
// two-dimensional XOR parity. Each walks the segments of all its windows together and hands each
// common run of contiguous memory to a block routine: XOR in software, P+Q through the kernel
// side's engine (system call 0x690e). The windows belong to the calling task; no lock is taken.
#pragma once

#include <cstdint>

#include "util/DataWindow.h"
#include "util/StatusCode.h"

// dst ^= src over n bytes of flat memory, in 16-byte vector words; the two must not overlap. The
// routine every software XOR below hands its runs to.
void XORBytes(uint8_t* __restrict dst, uint8_t const* __restrict src, unsigned long n);

// dst ^= src over src's length (dst at least as long). Success, or the block routine's error after
// "XORWindow: XOR failed" on the debug stream.
StatusCode XORWindow(DataWindow& dst, DataWindow& src);
// Over a's length: dst = a ^ b, or with accumulate dst ^= a ^ b.
StatusCode XORWindow(DataWindow& dst, DataWindow& a, DataWindow& b, bool accumulate);
StatusCode XORWindow(DataWindow& dst, DataWindow& a, DataWindow& b, DataWindow& c, bool accumulate);
// Over dst's length: dst = the XOR of count sources (1 to 16), each at least as long as dst.
StatusCode XORWindow(DataWindow& dst, DataWindow** sources, unsigned int count);

// Over p's length: p = the XOR of count sources (1 to 16), q = their Q parity (GF(2^8), polynomial
// 0x11D, generator 2; source i weighted by 2^i). q and the sources must be at least as long as p.
// Success, or InternalError after "PQWindow: P+Q generation failed" on the debug stream.
StatusCode PQWindow(DataWindow& p, DataWindow& q, DataWindow** sources, unsigned int count);

// horizontal = the XOR of count sources (1 to 15); diagonal = the XOR of the count windows that
// buildXOR2DWindows cuts from the sources and horizontal in 4,096-byte stripe blocks. blockSize is
// not used. Success or the first engine error, reported on the debug stream.
StatusCode XOR2DWindow(DataWindow& horizontal, DataWindow& diagonal, DataWindow** sources, unsigned int count,
                       unsigned long blockSize);
