/*
 * Pins the printed text and the bookkeeping of the latency and size accumulators. AddSample feeds
 * a count, a total, a minimum, a maximum and a histogram of 32 buckets; Dump prints a summary line
 * from them and, if asked, a graph of the histogram. The helpers build the expected text space by
 * space, so a change to one field width shows up in several tests.
 */
#include "util/PerfAccumulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

namespace {

std::string blanks(int n) {
    return std::string(n, ' ');
}

// Builds one expected graph row: the value right-aligned in ten columns, a bar, then one column
// per bucket. For value 6 with bucket 0 marked, that is nine spaces, "6|#" and 31 spaces.
std::string graphRow(uint32_t value, std::initializer_list<int> marked) {
    std::string row(32, ' ');
    for (int bucket : marked) {
        row[bucket] = '#';
    }
    std::ostringstream label;
    label.width(10);
    label << value;
    return label.str() + "|" + row + "\n";
}

// The ticks start in the column of bucket 0 and stand under every fourth bucket, 0 to 28.
std::string const kAxis = "          +" + std::string(32, '-') +
                          "\n"
                          "           |   |   |   |   |   |   |   |  \n";

// The samples are microseconds: 250 us, 500 ms and 1 s. They total 1,500,250 us and average
// 500,083 us, which prints as 500ms.
PerfAccumulator threeLatencies() {
    PerfAccumulator perf;
    perf.AddSample(250);
    perf.AddSample(500'000);
    perf.AddSample(1'000'000);
    return perf;
}

// Forwards whatever arguments follow the accumulator, because one Dump takes a graph flag and a
// unit count and the other is called with the flag alone.
template <typename Accumulator, typename... Args>
std::string dumped(Accumulator const& a, Args... args) {
    std::ostringstream out;
    a.Dump(out, args...);
    return out.str();
}

}  // namespace

TEST(PerfAccumulator, SummaryLineCarriesFieldWidthsPastEachValue) {
    std::string const expected = " Samples=" + blanks(7) + "3 Total=" + blanks(9) + "1Secs" + blanks(6) +
                                 "Min=" + blanks(3) + "250us" + blanks(3) + "Av=" + blanks(3) + "500ms" +
                                 blanks(2) + "Max=" + blanks(5) + "1Secs" + blanks(5) + "\n\n";
    EXPECT_EQ(dumped(threeLatencies(), false, 1), expected);
    EXPECT_EQ(dumped(threeLatencies(), false, 0), expected);  // units below 2 count as 1
}

TEST(PerfAccumulator, MoreUnitsForTotalMinimumAndMaximumOnly) {
    // A second unit turns the total of 1,500,250 us from 1Secs into 1Secs:500ms, while the average
    // keeps its single unit.
    std::string const line = dumped(threeLatencies(), false, 2);
    EXPECT_NE(line.find("Total=" + blanks(9) + "1Secs:500ms"), std::string::npos) << line;
    EXPECT_NE(line.find("Av=" + blanks(3) + "500ms" + blanks(2) + "Max="), std::string::npos) << line;
}

TEST(PerfAccumulator, GraphAndNoSamples) {
    PerfAccumulator perf = threeLatencies();
    std::string const summary = dumped(perf, false, 1);
    // 250 lies in 128..255, which is bucket 7; 500,000 lies in 262,144..524,287, bucket 18;
    // 1,000,000 lies in 524,288..1,048,575, bucket 19.
    std::string const graph =
        "\n" + graphRow(1, {7, 18, 19}) + kAxis + "          1us 16u 256u 4m 65ms 1s 16s 268s\n";
    // The graph goes in before the blank line that ends the dump, so one newline is cut from the
    // summary and added back at the end.
    EXPECT_EQ(dumped(perf, true, 1), summary.substr(0, summary.size() - 1) + graph + "\n");

    perf.Clear();
    EXPECT_EQ(dumped(perf, true, 1), "(no samples)\n\n");
    // An empty accumulator holds the largest 32-bit value as its minimum, so a first sample can't
    // be above it.
    EXPECT_EQ(perf.mMin, 0xFFFFFFFFu);
}

TEST(PerfAccumulator, SamplesLandInLogarithmicBuckets) {
    // The bucket is the position of the sample's highest set bit, so 1023 goes to 9 and 1024 to
    // 10. Zero has no set bit and shares bucket 0 with 1.
    struct Case {
        uint32_t sample;
        int bucket;
    } const cases[] = {{0, 0},    {1, 0},     {2, 1},           {3, 1},           {4, 2},
                       {1023, 9}, {1024, 10}, {0x7FFFFFFF, 30}, {0x80000000, 31}, {0xFFFFFFFF, 31}};
    PerfAccumulator perf;
    uint64_t total = 0;
    for (auto const& c : cases) {
        uint32_t const before = perf.mHistogram[c.bucket];
        perf.AddSample(c.sample);
        total += c.sample;
        EXPECT_EQ(perf.mHistogram[c.bucket], before + 1) << c.sample;
    }
    EXPECT_EQ(perf.mSamples, 10u);
    EXPECT_EQ(perf.mTotal, total);  // beyond 32 bits
    EXPECT_EQ(perf.mMin, 0u);
    EXPECT_EQ(perf.mMax, 0xFFFFFFFFu);
}

TEST(PerfAccumulator, GraphRowsHalveDownToOneAtMostTwentyFiveOfThem) {
    PerfAccumulator perf;
    std::ostringstream out;
    perf.DumpAsciiGraph(out);  // no samples: one row of value 1, nothing marked
    EXPECT_EQ(out.str(), "\n" + graphRow(1, {}) + kAxis + "          1us 16u 256u 4m 65ms 1s 16s 268s\n");

    // The counts are written straight into the histogram. The peak of 6 gives rows 6, 3 and 1, and
    // a bucket is marked in the rows its count reaches: bucket 5, with 3, appears from row 3 down.
    perf.mHistogram[0] = 6;
    perf.mHistogram[5] = 3;
    perf.mHistogram[31] = 1;
    out.str("");
    perf.DumpAsciiGraph(out);
    EXPECT_EQ(out.str(), "\n" + graphRow(6, {0}) + graphRow(3, {0, 5}) + graphRow(1, {0, 5, 31}) + kAxis +
                             "          1us 16u 256u 4m 65ms 1s 16s 268s\n");

    auto rows = [&perf](uint32_t peak) {
        perf.mHistogram[3] = peak;
        std::ostringstream graph;
        perf.DumpAsciiGraph(graph);
        std::string const text = graph.str();
        return std::count(text.begin(), text.end(), '|') - 8;  // less the axis's 8 ticks
    };
    // Halving 2^23 down to 1 gives 24 rows and 2^24 gives 25. The largest 32-bit count would need
    // 32 rows, but the graph stops at 25.
    EXPECT_EQ(rows(1u << 23), 24);
    EXPECT_EQ(rows(1u << 24), 25);
    EXPECT_EQ(rows(0xFFFFFFFF), 25);
}

TEST(DataAccumulator, PrintsSizesInBytes) {
    // Samples are sectors of 512 bytes. 1 + 3 + 8 = 12 sectors print as 6.00KiB, the average of 4
    // as 2.00KiB and the maximum of 8 as 4.00KiB.
    DataAccumulator seeks;
    seeks.AddSample(1);
    seeks.AddSample(3);
    seeks.AddSample(8);
    std::string const line = " Samples=" + blanks(7) + "3 Total=" + blanks(9) + "6.00KiB" + blanks(5) +
                             " Min=" + blanks(3) + "512B" + blanks(2) + " Av=" + blanks(5) + "2.00KiB" +
                             blanks(1) + " Max=" + blanks(5) + "4.00KiB" + blanks(5) + "\n";
    EXPECT_EQ(dumped(seeks, false), line + "\n");
    // The graph stays in sectors, not bytes: 1, 3 and 8 fall in buckets 0, 1 and 3.
    std::string const graph = "\n" + graphRow(1, {0, 1, 3}) + kAxis +
                              "           1  16  256  4K 65K  1M 16M 268M\n"
                              "                       Sectors\n"
                              "\n";
    EXPECT_EQ(dumped(seeks, true), line + graph + "\n");

    seeks.Clear();
    EXPECT_EQ(dumped(seeks, true), "(no samples)\n\n");
}
