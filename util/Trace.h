// Trace streams: named debug output streams. `coutTrace` is the console stream, the default sink of
// every subsystem's debug and error prints. Written from any task; lines from several tasks may
// interleave.
#pragma once

#include <iosfwd>

extern std::ostream& coutTrace;
