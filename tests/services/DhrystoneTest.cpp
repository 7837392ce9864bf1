/*
 * Runs the benchmark loop directly and through the console, then compares its globals, its locals
 * and its printed text with fixed expectations. The loop and the report leave their results in
 * globals, so a test reads them after its own run and before another one. One helper holds the
 * expected end state for several pass counts, the report test feeds in chosen durations without
 * running the loop, and the console test works out the expected report from the duration just
 * measured.
 */
#include "services/Dhrystone.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "support/Helpers.h"
#include "util/ConsoleCommand.h"

namespace {

// The final values the published benchmark lists for a run of `runs` passes.
void expectPublishedFinalValues(int runs, DhrystoneLocals const& locals) {
    EXPECT_EQ(Int_Glob, 5);
    EXPECT_EQ(Bool_Glob, 1);
    EXPECT_EQ(Ch_1_Glob, 'A');
    EXPECT_EQ(Ch_2_Glob, 'B');
    EXPECT_EQ(Arr_1_Glob[8], 7);
    // The one value here that depends on the pass count: after 1000 passes the cell holds 1010.
    EXPECT_EQ(Arr_2_Glob[8][7], runs + 10);

    EXPECT_EQ(Ptr_Glob->Ptr_Comp, Next_Ptr_Glob);
    EXPECT_EQ(Ptr_Glob->Discr, Ident_1);
    EXPECT_EQ(Ptr_Glob->variant.var_1.Enum_Comp, Ident_3);
    EXPECT_EQ(Ptr_Glob->variant.var_1.Int_Comp, 17);
    EXPECT_STREQ(Ptr_Glob->variant.var_1.Str_Comp, "DHRYSTONE PROGRAM, SOME STRING");

    // Together with the check on Ptr_Glob above, this means that the second record points at
    // itself.
    EXPECT_EQ(Next_Ptr_Glob->Ptr_Comp, Ptr_Glob->Ptr_Comp);
    EXPECT_EQ(Next_Ptr_Glob->Discr, Ident_1);
    EXPECT_EQ(Next_Ptr_Glob->variant.var_1.Enum_Comp, Ident_2);
    EXPECT_EQ(Next_Ptr_Glob->variant.var_1.Int_Comp, 18);
    EXPECT_STREQ(Next_Ptr_Glob->variant.var_1.Str_Comp, "DHRYSTONE PROGRAM, SOME STRING");

    EXPECT_EQ(locals.Int_1_Loc, 5);
    EXPECT_EQ(locals.Int_2_Loc, 13);
    EXPECT_EQ(locals.Int_3_Loc, 7);
    EXPECT_EQ(locals.Enum_Loc, Ident_2);
    EXPECT_STREQ(locals.Str_1_Loc, "DHRYSTONE PROGRAM, 1'ST STRING");
    EXPECT_STREQ(locals.Str_2_Loc, "DHRYSTONE PROGRAM, 2'ND STRING");
}

TEST(Dhrystone, LoopEndsWithThePublishedFinalValues) {
    for (int runs : {1, 1000, kDhrystoneRuns}) {
        SCOPED_TRACE(runs);
        DhrystoneLocals locals;
        // Fills the locals with a nonzero pattern, so that a field left unwritten shows up as a
        // wrong value and cannot pass as a lucky zero.
        std::memset(&locals, 0x5a, sizeof locals);
        dhrySetUp(locals);
        dhryRun(runs, locals);
        expectPublishedFinalValues(runs, locals);
    }
}

// The durations lie on both sides of the two-second limit: 1999999 us is refused, 2000000 us is
// reported. The divisions truncate: 5000000 / 4000000 prints 1 and 2000000 / 4000000 prints 0. The
// rate for 5000000 us is 4000000 * 1000000 / 5000000 = 800000.
TEST(Dhrystone, ReportLines) {
    struct Case {
        uint64_t microseconds;
        std::string out;
    } cases[] = {
        {1999999,
         "Measured time (1999999 us) too small to obtain meaningful results\n"
         "Please increase number of runs from 4000000\n\n"},
        {5000000,
         "Register option selected?  NO\n"
         "Total runtime:                              5000000 us\n"
         "Microseconds for one run through Dhrystone: 1\n"
         "Dhrystones per Second:                      800000\n\n"},
        {2000000,
         "Register option selected?  NO\n"
         "Total runtime:                              2000000 us\n"
         "Microseconds for one run through Dhrystone: 0\n"
         "Dhrystones per Second:                      2000000\n\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        dhryReport(c.microseconds);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(Microseconds, c.microseconds);
    }
    // The global keeps the rate of the last case, so the 2000000 us entry has to stay at the end
    // of the table.
    EXPECT_EQ(Dhrystones_Per_Second, 2000000u);
}

class DhrystoneCommandTest : public kovtest::BoxTest {};

TEST_F(DhrystoneCommandTest, ConsoleCommandRunsOneTimedBenchmark) {
    char name[] = "dhrystone";
    char* argv[] = {name};
    std::ostringstream out;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ConsoleCommand::ExecuteCommand(1, argv, out), 0);
    std::string printed = testing::internal::GetCapturedStdout();

    std::string const head =
        "\nDhrystone Benchmark, Version 2.1 (Language: C)\n\n"
        "Execution starts, 4000000 runs through Dhrystone\n"
        "Execution ends\n\n";
    // The command prints its own notice ahead of the banner, so the output is split there: the
    // part before is searched, the part after must match exactly.
    size_t start = printed.find(head);
    ASSERT_NE(start, std::string::npos) << printed;
    EXPECT_NE(printed.substr(0, start).find("Dhrystone command run - please wait while tests execute...\n"),
              std::string::npos)
        << printed;
    std::string report = printed.substr(start + head.size());
    std::ostringstream expected;
    // The duration depends on the host, so either outcome is accepted. The constant 4000000000000
    // below is 4000000 runs times 1000000 us per second.
    if (Microseconds < 2000000) {
        expected << "Measured time (" << Microseconds << " us) too small to obtain meaningful results\n"
                 << "Please increase number of runs from 4000000\n\n";
    } else {
        expected << "Register option selected?  NO\n"
                 << "Total runtime:                              " << Microseconds << " us\n"
                 << "Microseconds for one run through Dhrystone: " << Microseconds / 4000000 << "\n"
                 << "Dhrystones per Second:                      " << 4000000000000ull / Microseconds
                 << "\n\n";
    }
    EXPECT_EQ(report, expected.str());

    EXPECT_GT(End_Time, Begin_Time);
    EXPECT_EQ(User_Time, End_Time - Begin_Time);
    EXPECT_EQ(Microseconds, User_Time / 100);  // the 100 MHz time base
    EXPECT_EQ(Arr_2_Glob[8][7], kDhrystoneRuns + 10);
    EXPECT_EQ(Int_Glob, 5);
}

}  // namespace
