// What the benchmarks that measure ours beside a baseline in one run print after the console
// table: each pair the program names, with both figures and the ratio ours / baseline, either of
// their rates (bytes per second) or of their times per iteration. With repetitions the figures are
// the medians of the repetitions (a shared machine's one slow run does not decide the ratio), and
// the line says so; otherwise the last run's. Used from the benchmark's main thread only.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    struct Pair {
        std::string ours;
        std::string baseline;
        bool byTime;  // per-iteration times instead of rates
    };

    // `preface` prints whatever belongs above the pairs.
    explicit RatioReporter(std::vector<Pair> pairs, std::function<void()> preface = {})
        : mPairs(std::move(pairs)), mPreface(std::move(preface)) {}

    void ReportRuns(std::vector<Run> const& runs) override {
        for (Run const& run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                record(mLast, run.benchmark_name(), run);
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                // Under the benchmark's own name, which the pairs use.
                record(mMedian, run.run_name.str(), run);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n");
        if (mPreface) {
            mPreface();
        }
        for (Pair const& pair : mPairs) {
            // Both figures of a pair come from the same kind of figure, medians when both have them.
            bool const medians = has(mMedian, pair);
            Figures const& source = medians ? mMedian : mLast;
            std::map<std::string, double> const& figures = pair.byTime ? source.seconds : source.rates;
            auto const a = figures.find(pair.ours);
            auto const b = figures.find(pair.baseline);
            if (a == figures.end() || b == figures.end() || b->second <= 0) {
                continue;
            }
            char const* const kind = medians ? "  (medians)" : "";
            if (pair.byTime) {
                std::printf("%-40s %10.3f us  %-38s %10.3f us  ratio %.2f%s\n", pair.ours.c_str(),
                            a->second * 1e6, pair.baseline.c_str(), b->second * 1e6, a->second / b->second,
                            kind);
            } else {
                std::printf("%-40s %8.1f MiB/s  %-38s %8.1f MiB/s  ratio %.2f%s\n", pair.ours.c_str(),
                            a->second / (1 << 20), pair.baseline.c_str(), b->second / (1 << 20),
                            a->second / b->second, kind);
            }
        }
    }

  private:
    struct Figures {
        std::map<std::string, double> seconds;  // per iteration
        std::map<std::string, double> rates;
    };

    static void record(Figures& figures, std::string const& name, Run const& run) {
        figures.seconds[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        if (auto const rate = run.counters.find("bytes_per_second"); rate != run.counters.end()) {
            figures.rates[name] = rate->second.value;
        }
    }

    static bool has(Figures const& figures, Pair const& pair) {
        return figures.seconds.count(pair.ours) != 0 && figures.seconds.count(pair.baseline) != 0;
    }

    std::vector<Pair> mPairs;
    std::function<void()> mPreface;
    Figures mLast;    // each benchmark's last run
    Figures mMedian;  // each benchmark's median over its repetitions
};

// The benchmark program's main: its arguments, every registered benchmark, then the pairs.
inline int runWithRatios(int argc, char** argv, RatioReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
