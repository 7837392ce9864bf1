// The parity engines, in software on the system's own processor: XOR of flat buffers (the block
// layer) and of data windows (the window layer, which walks the windows' segments together and
// hands each run that is contiguous in every operand to the block layer, so parity is computed in
// place over the zero-copy buffers), P and Q of double-parity lines, and the
// "XOR timings" statistic with the "xorPerf" measurement. Every operation is reentrant and takes
// no lock: the buffers are the caller's, and the zone paths hold their stripe locks around every
// parity computation. The statistic is read and cleared without a lock.
#pragma once

#include <iosfwd>

#include "util/DataWindow.h"
#include "util/StatusCode.h"

// ---- The block layer: flat buffers of `length` bytes. Each answers Success, the counted form
// also InternalError. An operand may be the destination itself, never a shifted overlap of it.

// b = b ^ a.
StatusCode XORBlock(unsigned char* a, unsigned char* b, unsigned long length);
// dest = a ^ b.
StatusCode XORBlock(unsigned char* a, unsigned char* b, unsigned char* dest, unsigned long length);
// dest = a ^ b ^ c.
StatusCode XORBlock(unsigned char* a, unsigned char* b, unsigned char* c, unsigned char* dest,
                    unsigned long length);
// dest = the XOR of the first count sources. Only 2 and 3 are accepted: any other count prints
// "Unsupported source count for XOR = <count>" on the debug stream and answers InternalError,
// writing nothing.
StatusCode XORBlock(unsigned char** sources, unsigned int count, unsigned char* dest, unsigned long length);

// ---- The window layer. The reference length is the source's, a's or sources[0]'s; the
// destination and every other operand must be at least that long (a fatal assertion otherwise).
// A failure prints "XOR failed" on the debug stream after the block layer's line, and answers its
// code; a failure at the first step leaves the destination unchanged.

// dest ^= source.
StatusCode XORWindow(DataWindow& dest, DataWindow& source);
// dest = a ^ b, or with accumulate dest ^= a ^ b (a plain word loop, for the read-modify-write of
// one stripe block).
StatusCode XORWindow(DataWindow& dest, DataWindow& a, DataWindow& b, bool accumulate);
// The same with three sources.
StatusCode XORWindow(DataWindow& dest, DataWindow& a, DataWindow& b, DataWindow& c, bool accumulate);
// dest = the XOR of count sources, 2 or 3 as the counted block form: any other count fails at the
// first step, leaving the destination unchanged (with an empty first source of 1 to 16 there is no
// step, and the answer is Success).
StatusCode XORWindow(DataWindow& dest, DataWindow** sources, unsigned int count);

// p = the XOR of count sources (1 to 16), q = their Q parity over GF(2^8) (polynomial 0x11D,
// generator 2, source i weighted by 2^i), over p's length; q and the sources must be as long.
// Success. The same computation as XOR2DWindow.
StatusCode PQWindow(DataWindow& p, DataWindow& q, DataWindow** sources, unsigned int count);

// The parity of double-parity lines of count data windows (1 to 16, one block of every data window
// per line), over the first data window's length: horizontal = P, their XOR; diagonal = Q, their
// sum over GF(2^8) with data window i weighted by 2^i (PQWindow's Q). Both are computed byte
// position by byte position, so each line's P and Q depend on that line's data alone, whatever the
// number of lines given together. Any other count prints "Unsupported source count for XOR =
// <count>" and "XOR2DWindow failed to generate horizontal parity - StatusCode=..." on the debug
// stream and answers InternalError, both windows unwritten. blockSize is not used.
StatusCode XOR2DWindow(DataWindow& horizontal, DataWindow& diagonal, DataWindow** sources, unsigned int count,
                       unsigned long blockSize);

// With reset, clears the "XOR timings" statistic and prints nothing; otherwise prints "XOR timings:"
// and the statistic (its graph unless summary). The engines record no samples into it.
void XORPerfInfo(std::ostream& out, bool summary, bool reset);

// One "xorPerf" run: 50,000 XORs of sourceCount new 32,768-byte windows into a new one, reported on
// the console trace (the stream is not written); "XOR test failed, error = " and the code when the
// engine refuses the count.
void measureXORPerf(unsigned long sourceCount, std::ostream& out);
// "xorPerf": the heading on out, then the runs of 2 and 3 sources. Arguments are ignored; 0.
int xorPerfCommandHandler(int argc, char** argv, std::ostream& out);
