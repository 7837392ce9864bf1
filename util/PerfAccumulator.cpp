/*
 * Collects samples into a count, a total, extremes and a power-of-two histogram, and prints them.
 * Both Dump methods go through DumpSummary, which scales the raw values and hands each to a
 * printer function, and then, if asked, through DumpGraphRows, which draws the histogram above the
 * labels it is given.
 */
#include "util/PerfAccumulator.h"

#include <algorithm>
#include <bit>
#include <iomanip>
#include <ostream>
#include <string>

#include "util/DrivePackInfo.h"
#include "util/TimeDumper.h"

namespace {

constexpr int kMaxGraphRows = 25;

char const* const kTimeLabels = "          1us 16u 256u 4m 65ms 1s 16s 268s\n";
char const* const kSizeLabels =
    "           1  16  256  4K 65K  1M 16M 268M\n"
    "                       Sectors\n"
    "\n";

void printTime(std::ostream& os, uint64_t microseconds, unsigned int units) {
    TimeDumper(microseconds).dump(os, units);
}

// The unit count is accepted only to match ValuePrinter; SizeDumper gets two decimals regardless.
void printSize(std::ostream& os, uint64_t bytes, unsigned int) {
    SizeDumper(bytes).dump(os, 2);
}

}  // namespace

void AccumulatorRecord::AddSample(uint32_t t) {
    ++mSamples;
    mTotal += t;
    mMin = std::min(mMin, t);
    mMax = std::max(mMax, t);
    // The index is that of the highest set bit: 1 goes to bucket 0 and 5 (binary 101) to bucket 2.
    // Zero has bit width 0, which would index before the array, so it is sent to bucket 0.
    ++mHistogram[t == 0 ? 0 : std::bit_width(t) - 1];
}

void AccumulatorRecord::Clear() {
    mSamples = 0;
    mTotal = 0;
    mMin = 0xFFFFFFFF;
    mMax = 0;
    std::fill(std::begin(mHistogram), std::end(mHistogram), 0);
}

void AccumulatorRecord::DumpGraphRows(std::ostream& os, char const* labels) const {
    os << "\n";
    // Raised to at least 1, so an empty histogram still draws one row, labelled 1, without marks.
    uint32_t const peak = std::max(*std::max_element(std::begin(mHistogram), std::end(mHistogram)), 1u);
    // A peak of 10 gives rows 10, 5, 2 and 1. From a peak of 2^25 on, the row limit ends the graph
    // above 1, and buckets with smaller counts than the last row show no mark.
    for (int row = 0; row < kMaxGraphRows && (peak >> row) != 0; ++row) {
        uint32_t const value = peak >> row;
        os << std::setw(10) << value << "|";
        for (uint32_t count : mHistogram) {
            os << (count >= value ? '#' : ' ');
        }
        os << "\n";
    }
    os << "          +" << std::string(kBuckets, '-') << "\n"
       << "           |   |   |   |   |   |   |   |  \n"
       << labels;
}

// Each value printer restores the field width it was given, so the width set for a value pads the
// text after it too.
std::ostream& AccumulatorRecord::DumpSummary(std::ostream& os, uint64_t scale, ValuePrinter print,
                                             unsigned int units, bool graph, char const* graphLabels) const {
    os << std::dec << std::setfill(' ');
    if (mSamples == 0) {
        return os << "(no samples)\n"
                  << "\n";
    }
    uint64_t const total = mTotal * scale;
    os << " Samples=" << std::setw(8) << mSamples << " Total=";
    os.width(10);
    print(os, total, units);
    os << " Min=";
    os.width(6);
    print(os, uint64_t{mMin} * scale, units);
    os << " Av=";
    os.width(6);
    // Integer division, so samples 1 and 2 at scale 1 average to 1. The early return above keeps
    // the divisor from being zero.
    print(os, total / mSamples, 1);
    os << " Max=";
    os.width(6);
    print(os, uint64_t{mMax} * scale, units);
    os << "\n";
    if (graph) {
        DumpGraphRows(os, graphLabels);
    }
    return os << "\n";
}

std::ostream& PerfAccumulator::Dump(std::ostream& os, bool graph, unsigned int units) const {
    return DumpSummary(os, 1, printTime, std::max(units, 1u), graph, kTimeLabels);
}

void PerfAccumulator::DumpAsciiGraph(std::ostream& os) const {
    DumpGraphRows(os, kTimeLabels);
}

std::ostream& DataAccumulator::Dump(std::ostream& os, bool graph) const {
    // Scale 512 turns sectors into bytes: a sample of 8 reaches printSize as 4096.
    return DumpSummary(os, 512, printSize, 1, graph, kSizeLabels);
}

void DataAccumulator::DumpAsciiGraph(std::ostream& os) const {
    DumpGraphRows(os, kSizeLabels);
}

void ReportTimings(std::ostream& os, std::initializer_list<PerfTiming> timings, bool brief, bool reset) {
    for (PerfTiming const& timing : timings) {
        if (reset) {
            timing.accumulator.Clear();
        } else {
            os << timing.heading << "\n";
            timing.accumulator.Dump(os, !brief, 1);
        }
    }
}
