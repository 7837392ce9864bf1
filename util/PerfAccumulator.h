// Histograms for the managers' "perf" printouts: PerfAccumulator of latencies in microseconds and
// DataAccumulator of sizes in 512-byte sectors, each with a one-line summary and a logarithmic ASCII
// graph. Plain records updated by one task at a time under their owner's serialisation; printing
// reads them unguarded.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>

#include "platform/Clock.h"

// What both accumulators hold: bucket i counts samples t with 2^i <= t < 2^(i+1); bucket 0 also
// counts 0 and bucket 31 everything from 2^31 on.
struct AccumulatorRecord {
    static constexpr int kBuckets = 32;

    AccumulatorRecord() { Clear(); }

    void AddSample(uint32_t t);
    // Count, total and maximum 0, minimum 0xFFFFFFFF, every bucket 0.
    void Clear();

    uint32_t mSamples;
    uint64_t mTotal;
    uint32_t mMin;  // 0xFFFFFFFF while there is no sample
    uint32_t mMax;
    uint32_t mHistogram[kBuckets];

  protected:
    using ValuePrinter = void (*)(std::ostream& os, uint64_t value, unsigned int units);

    // The summary line, with each value multiplied by `scale` and printed by `print` into the field
    // width set before it; then the graph with `graphLabels` when `graph`, then an empty line.
    std::ostream& DumpSummary(std::ostream& os, uint64_t scale, ValuePrinter print, unsigned int units,
                              bool graph, char const* graphLabels) const;

    // The graph's rows (at most 25, each half the value of the one above) and its axis, ending with
    // `labels`.
    void DumpGraphRows(std::ostream& os, char const* labels) const;
};

struct PerfAccumulator : AccumulatorRecord {
    // Prints the summary line (count, total, minimum, average and maximum as TimeDumpers of `units`
    // units, the average of 1), then the graph when asked, then an empty line; or "(no samples)"
    // and an empty line. Leaves the stream in decimal with fill ' '.
    std::ostream& Dump(std::ostream& os, bool graph, unsigned int units) const;
    void DumpAsciiGraph(std::ostream& os) const;
};

struct DataAccumulator : AccumulatorRecord {
    // As PerfAccumulator::Dump, the sizes in bytes by SizeDumper with 2 decimals.
    std::ostream& Dump(std::ostream& os, bool graph) const;
    void DumpAsciiGraph(std::ostream& os) const;
};

// One heading and its timings, for a manager's "perf" report.
struct PerfTiming {
    char const* heading;
    PerfAccumulator& accumulator;
};

// A manager's "perf" report of several timings: each heading and its timings (their graphs too
// unless `brief`, in microseconds); with `reset` clears them all and prints nothing.
void ReportTimings(std::ostream& os, std::initializer_list<PerfTiming> timings, bool brief, bool reset);

// Adds the microseconds its scope took (on the 100 MHz time base) to an accumulator.
class ScopedTiming {
  public:
    explicit ScopedTiming(PerfAccumulator& accumulator) : mAccumulator(accumulator), mStart(timeBaseGet()) {}
    ~ScopedTiming() {
        uint64_t const us = (timeBaseGet() - mStart) / 100;
        mAccumulator.AddSample(us > UINT32_MAX ? UINT32_MAX : uint32_t(us));
    }
    ScopedTiming(ScopedTiming const&) = delete;
    ScopedTiming& operator=(ScopedTiming const&) = delete;

  private:
    PerfAccumulator& mAccumulator;
    uint64_t mStart;
};
