// The disk utilisation daemon's text: its formatted error-stream lines and the capacity figures as
// the event log and the console show them. Plain values and functions; no shared state.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

// A formatted line on the default error stream, after "DiskUtilizationDaemon:LINE ".
void dudf(unsigned line, char const* format, ...) __attribute__((format(printf, 2, 3)));

// Posts the text on the system manager's event log (nothing while there is none).
void dudPostEvent(std::string const& text);

// The used share in hundredths of a percent: used × 10000 / (free + used), 0 for an empty array.
uint64_t usedShare(uint64_t freeBytes, uint64_t usedBytes);

// A byte count with two decimals, as SizeDumper prints it.
struct SizeText {
    uint64_t bytes;
};
std::ostream& operator<<(std::ostream& out, SizeText size);

// Hundredths of a percent as "P.pp".
struct ShareText {
    uint64_t hundredths;
};
std::ostream& operator<<(std::ostream& out, ShareText share);

// "S(free)(A%), Used=S(used)(B%)": the event log's capacity figures.
struct CapacityFigure {
    uint64_t freeBytes;
    uint64_t usedBytes;
};
std::ostream& operator<<(std::ostream& out, CapacityFigure figure);
