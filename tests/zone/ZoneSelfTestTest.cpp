// The zone manager's self tests and console aids on real images in demo mode: each test zone is
// built, exercised and given back; "alloczones" stops at the first allocation that fails.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/RunCommand.h"
#include "support/TraceText.h"
#include "support/ZoneDataPathFixture.h"

namespace {

using namespace zonedata;

// Runs zone manager commands on the inherited `zm` and compares what they print and return with
// the state of the zone table. Each command goes through `run`, which keeps the command's own
// stream apart from the traces on standard output, so a test can match the two separately. The
// tests that borrow zones read `EntriesInUse` before the command and again after it, and an equal
// count shows that the test zone was given back. `allocateAll` fills the pack, so that the last
// test can set exactly how much room `alloczones` finds.
class ZoneSelfTest : public ZoneDataPathTest {
  protected:
    // Allocates zones until one fails: the zones allocated.
    std::vector<unsigned long> allocateAll() {
        std::vector<unsigned long> zones;
        testing::internal::CaptureStdout();
        for (;;) {
            // Each allocation has a tracker of its own, committed before the status is looked at,
            // so the zones already collected stay committed when a later allocation is refused.
            IOTracker one(IOTracker::ReadWrite);
            unsigned long zone = 0;
            StatusCode const status = zm->AllocateZone(zone, one);
            StatusCode const committed = one.commit();
            if (status != StatusCode::Success) {
                break;  // the refused allocation journalled nothing to commit
            }
            EXPECT_EQ(committed, StatusCode::Success);
            zones.push_back(zone);
        }
        testing::internal::GetCapturedStdout();
        return zones;
    }

    // The command's result, what it printed on its stream and what went to the traces.
    struct Ran {
        int result;
        std::string out;
        std::string traces;
    };
    // gtest allows one capture of standard output at a time, so the capture begun here must be
    // ended before the next `run` or `allocateAll`. `unstamped` is applied to the traces alone;
    // `out` is returned as the command wrote it.
    Ran run(std::string const& line) {
        testing::internal::CaptureStdout();
        auto [result, out] = kovtest::runCommand(line);
        return {result, out, unstamped(testing::internal::GetCapturedStdout())};
    }
};

TEST_F(ZoneSelfTest, ZMPerfMeasuresTheKindsThatFitAndLeavesNoTestZone) {
    uint32_t const inUse = zm->Table().EntriesInUse();
    Ran const ran = run("ZMPerf");
    EXPECT_EQ(ran.result, 0);
    // `rfind` with position 0 can match only at the start, so this demands that the line opens the
    // output.
    EXPECT_EQ(ran.out.rfind("Measuring read/write throughput to all available Zone types:\n", 0), 0u)
        << ran.out;
    EXPECT_NE(ran.out.find("Throughput for RedundancyType Mirrored:\n  Write = "), std::string::npos)
        << ran.out;
    EXPECT_EQ(countOf(ran.out, "Throughput for RedundancyType "), 6u) << ran.out;
    // A kind that does not fit prints its heading but completes no measurement: with two kinds
    // unavailable, four traces are due.
    EXPECT_EQ(countOf(ran.traces, "Measurement complete\n"),
              6u - countOf(ran.out, " unavailable, insufficient"))
        << ran.out;
    EXPECT_EQ(zm->Table().EntriesInUse(), inUse);
}

TEST_F(ZoneSelfTest, TheWriteReadAndPartialTestsPassAndGiveTheirZoneBack) {
    uint32_t const inUse = zm->Table().EntriesInUse();
    for (char const* line : {"writeReadTest", "partialReadTest"}) {
        Ran const ran = run(line);
        EXPECT_EQ(ran.result, 0) << line;
        EXPECT_NE(ran.traces.find("Test complete\n"), std::string::npos) << line << ran.traces;
        EXPECT_EQ(ran.traces.find("Miscompare"), std::string::npos) << line;
        // Compared after each command, so a zone kept by the first is not blamed on the second.
        EXPECT_EQ(zm->Table().EntriesInUse(), inUse) << line;
    }
}

TEST_F(ZoneSelfTest, DumpZoneTableEntryTakesARangeAndTheUsageLine) {
    struct Case {
        char const* line;
        int result;
        std::string out;
    } const cases[] = {
        {"dumpZoneTableEntry 9 3", 0, ""},
        {"dumpZoneTableEntry 0x400000", 0, "Lookup of zone failed\n"},
        {"dumpZoneTableEntry", -1, "dumpZoneTableEntry <first [last]>\n"},
        {"dumpZoneTableEntry 1 2 3", -1, "dumpZoneTableEntry <first [last]>\n"},
        {"alloczones 0", -1, "You must specify more than zero Zones to allocate\n"},
        {"alloczones none", -1, "You must specify more than zero Zones to allocate\n"},
        {"alloczones", -1, "alloczones <amount>\n"},
    };
    // The whole output is compared, so extra text fails too. A reversed range such as 9 to 3
    // succeeds and prints nothing, and a failed lookup still returns 0; only wrong arguments give
    // -1.
    for (Case const& c : cases) {
        Ran const ran = run(c.line);
        EXPECT_EQ(ran.result, c.result) << c.line;
        EXPECT_EQ(ran.out, c.out) << c.line;
    }
    Ran const zero = run("dumpZoneTableEntry 0");
    EXPECT_EQ(zero.out.rfind("TableEntry: Zone=  0 ", 0), 0u) << zero.out;
}

TEST_F(ZoneSelfTest, AllocZonesReportsHowManyItHadAllocatedWhenSpaceRunsOut) {
    // Fill the pack, then give two zones back: room for exactly two.
    std::vector<unsigned long> const zones = allocateAll();
    // Guards the unsigned `zones.size() - 2` below, which would wrap round with fewer than two
    // zones. With ten zones the loop returns indexes 8 and 9.
    ASSERT_GE(zones.size(), 2u);
    for (size_t i = zones.size() - 2; i < zones.size(); ++i) {
        IOTracker iot(IOTracker::ReadWrite);
        ASSERT_EQ(zm->DeallocateZone(zones[i], iot), StatusCode::Success);
        EXPECT_EQ(iot.commit(), StatusCode::Success);
    }
    Ran const ran = run("alloczones 3");
    EXPECT_EQ(ran.result, -1) << ran.out;
    EXPECT_NE(ran.out.find("Request to allocate 3 Zones\nError allocating Zones: "), std::string::npos)
        << ran.out;
    EXPECT_NE(ran.out.find("\nPrior to this error we had already allocated 2\n"), std::string::npos)
        << ran.out;
}

}  // namespace
