/*
 * Checks trace streams from two sides: text written to them is caught from stdout, and console
 * commands go through run(), whose result and printed text are compared. The tests share the
 * streams below, the static switch Trace::m_enabled and each stream's memory of whether its line
 * is still open. A test that changes one of these puts it back before it ends, because others
 * expect the creation states, the switch on and a fresh line. Commands here switch only the ttest
 * and ttwin groups.
 */
#include "util/Trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/RunCommand.h"
#include "util/Traces.h"

using testing::HasSubstr;
using testing::MatchesRegex;

namespace {

// MatchesRegex must match the whole captured text, so a stamp too many or too few fails a test
// just as wrong text does.
std::string const kStamp = "[0-9]{4}-[0-9]{2}-[0-9]{2},[0-9]{2}:[0-9]{2}:[0-9]{2}: ";

// Runs one console line; answers its result, with what it printed in `printed`.
int run(std::string const& line, std::string* printed) {
    auto const [result, text] = kovtest::runCommand(line);
    *printed = text;
    return result;
}

// Counts newline characters, so text after the last newline is left out: "a\nb" gives 1.
size_t countLines(std::string const& text) {
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

// Traces of their own, so the commands below change nothing the system's traces hold.
Trace testTraceOn("ttest", "error", "flow", true);
Trace testTraceOff("ttest", "vrbl", "flow", false);
// The twins agree in all three fields, so no pattern can select one without the other.
Trace testTwinA("ttwin", "info", "flow", false);
Trace testTwinB("ttwin", "info", "flow", false);

}  // namespace

TEST(Trace, EachLineIsStampedWhenItsFirstCharacterIsWritten) {
    testing::internal::CaptureStdout();
    testTraceOn << "ab" << std::endl << "cd" << std::endl;
    testTraceOn << "ef\n";
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                MatchesRegex(kStamp + "ab\n" + kStamp + "cd\n" + kStamp + "ef\n"));

    // A newline stamps nothing itself: the line that follows gets the stamp when it begins.
    testing::internal::CaptureStdout();
    // The capture is cut right after the newline. Were the next stamp written together with the
    // newline, it would land in `first` and both matches below would fail.
    testTraceOn << "gh\n";
    std::string const first = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    testTraceOn << "ij\n";
    EXPECT_THAT(first, MatchesRegex(kStamp + "gh\n"));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), MatchesRegex(kStamp + "ij\n"));
}

TEST(Trace, AnEchoGetsWhatItsOwnTaskTracesWithoutStamps) {
    testing::internal::CaptureStdout();
    std::ostringstream echoed;
    {
        // The echo lasts as long as this block; its destruction is what keeps "after" out of
        // `echoed`.
        TraceEcho echo(echoed);
        testTraceOn << "mine" << std::endl;
        testTraceOff << "silent\n";
        // Joining at once fixes the order of the lines on stdout and makes sure the other thread
        // has written before the comparison.
        std::thread([] { testTraceOn << "another task's\n"; }).join();
        tracef(testTraceOn, "%d\n", 42);
    }
    testTraceOn << "after\n";
    EXPECT_EQ(echoed.str(), "mine\n42\n");
    EXPECT_THAT(
        testing::internal::GetCapturedStdout(),
        MatchesRegex(kStamp + "mine\n" + kStamp + "another task's\n" + kStamp + "42\n" + kStamp + "after\n"));
}

TEST(Trace, DisabledTracesAndTheGlobalSwitchSilenceOutput) {
    testing::internal::CaptureStdout();
    testTraceOff << "never" << std::endl;
    tracef(testTraceOff, "%s", "never");
    EXPECT_FALSE(testTraceOff.IsTracing());

    // The switch governs the other streams too, so it must be true again before "shown" is written
    // and before later tests run.
    Trace::m_enabled = false;
    testTraceOn << "dropped";  // reported written; the stamp waits for the next visible line
    EXPECT_TRUE(testTraceOn.good());
    Trace::m_enabled = true;
    testTraceOn << "shown\n";
    // A single stamp directly before "shown" proves that "dropped" was not printed and did not use
    // up the stamp.
    EXPECT_THAT(testing::internal::GetCapturedStdout(), MatchesRegex(kStamp + "shown\n"));
}

TEST(Trace, TracefCutsTextAt4095Characters) {
    std::string const longText(5000, 'x');
    testing::internal::CaptureStdout();
    // The format yields 5000 characters, of which 4095 are printed. No newline is among them, so
    // the line stays open and the "\n" written next closes it without a second stamp.
    tracef(testTraceOn, "%s", longText.c_str());
    testTraceOn << "\n";
    EXPECT_THAT(testing::internal::GetCapturedStdout(), MatchesRegex(kStamp + "x{4095}\n"));
    testing::internal::CaptureStdout();
    tracef(testTraceOn, "%d:%s\n", 42, "y");
    EXPECT_THAT(testing::internal::GetCapturedStdout(), MatchesRegex(kStamp + "42:y\n"));
}

TEST(Trace, EveryModuleStreamIsRegisteredWithItsCreationState) {
    std::string listing;
    ASSERT_EQ(run("listTraces", &listing), 0);
    for (char const* line :
         {"std:cout:data is enabled", "memorypool:error:flow is enabled",
          "memorypool:vrbh:dealloc is disabled", "dm:info:all is enabled", "Sched:vrbl:flow is enabled",
          "J2Manager:warn:flow is disabled", "ErrorInjection:error:flow is enabled",
          "hlbatracker:vrbm:zeros is disabled", "zonemanager:vrbh:data is disabled"}) {
        // The newlines on both sides force a whole-line match, so a longer group name ending in
        // "dm" could not pass for dm. The first stream line can match too, because header lines
        // precede it.
        EXPECT_THAT(listing, HasSubstr(std::string("\n") + line + "\n"));
    }
    EXPECT_EQ(MPTraceError.GetGroupName(), "memorypool");
    EXPECT_EQ(spmmTraceVRBLFlow.GetTraceName(), "vrbl");
    EXPECT_EQ(j2TraceAllError.GetTraceType(), "flow");
}

TEST(Trace, ListingSortsGroupsCaseInsensitively) {
    std::string listing;
    ASSERT_EQ(run("listTraces", &listing), 0);
    EXPECT_EQ(listing.rfind("Debug tracing is globally enabled\nTraces defined:\n", 0), 0u);
    EXPECT_THAT(listing, testing::EndsWith("End of Traces list\n"));
    std::istringstream lines(listing);
    std::string line, previous;
    std::getline(lines, line);
    std::getline(lines, line);
    while (std::getline(lines, line) && line != "End of Traces list") {
        std::string group = line.substr(0, line.find(':'));
        std::transform(group.begin(), group.end(), group.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        // Equal neighbours are allowed, as a group can own several streams; `previous` starts
        // empty, so the first line passes.
        EXPECT_LE(previous, group) << line;
        previous = group;
    }
}

TEST(TraceCommand, UsageErrorsAnswerMinusOneAndChangeNothing) {
    // Each row pairs a command with its exact output. An extra colon or a group in the wrong case
    // is no format error and simply finds no stream, so matching minds case where the listing
    // order does not.
    struct Case {
        char const* line;
        char const* printed;
    } const cases[] = {
        {"trace",
         "Too many or too few parameters\ntrace list - list all traces\n"
         "trace <GroupName:TraceName:TraceType> on|off\n"},
        {"trace a b c",
         "Too many or too few parameters\ntrace list - list all traces\n"
         "trace <GroupName:TraceName:TraceType> on|off\n"},
        {"trace ttest:vrbl",
         "Missing colon, use format GroupName:TraceName:TraceType (where the colons are "
         "required even if a given field is empty)\n"},
        {"trace ttest:vrbl on",
         "Missing colon, use format GroupName:TraceName:TraceType (where the colons are "
         "required even if a given field is empty)\n"},
        {"trace ttest:vrbl:flow maybe", "Unknown parameter maybe\n"},
        {"trace ttest:vrbl:flow:x on", "No matching streams found\n"},
        {"trace TTEST:vrbl:flow on", "No matching streams found\n"},
        {"tracing a b", "Too many parameters\n"},
        {"tracing sideways", "Unknown parameter sideways\n"},
    };
    for (Case const& c : cases) {
        std::string printed;
        EXPECT_EQ(run(c.line, &printed), -1) << c.line;
        EXPECT_EQ(printed, c.printed) << c.line;
    }
    EXPECT_FALSE(testTraceOff.IsTracing());
    EXPECT_TRUE(Trace::IsEnabled());
}

TEST(TraceCommand, SwitchesMatchingStreamsByTheirFields) {
    std::string printed;
    // Only the beginning of the last word counts: "onward" acts as on, and "offset" below acts as
    // off.
    EXPECT_EQ(run("trace ttest:vrbl:flow onward", &printed), 0);
    EXPECT_EQ(printed, "ttest:vrbl:flow is enabled\n");
    EXPECT_TRUE(testTraceOff.IsTracing());
    EXPECT_EQ(run("trace ttest:vrbl:flow offset", &printed), 0);
    EXPECT_EQ(printed, "ttest:vrbl:flow is disabled\n");
    EXPECT_FALSE(testTraceOff.IsTracing());

    // Empty fields match anything; both of two identical streams switch and show.
    EXPECT_EQ(run("trace ttwin:: on", &printed), 0);
    EXPECT_EQ(printed, "ttwin:info:flow is enabled\nttwin:info:flow is enabled\n");
    EXPECT_TRUE(testTwinA.IsTracing() && testTwinB.IsTracing());
    EXPECT_EQ(run("trace ttwin:info: off", &printed), 0);
    EXPECT_FALSE(testTwinA.IsTracing() || testTwinB.IsTracing());

    // Without on or off the matching streams are only shown; "::" matches every stream.
    EXPECT_EQ(run("trace ttest::", &printed), 0);
    EXPECT_EQ(printed, "ttest:error:flow is enabled\nttest:vrbl:flow is disabled\n");
    std::string all, listing;
    EXPECT_EQ(run("trace ::", &all), 0);
    EXPECT_EQ(run("trace listing", &listing), 0) << "only four characters of list are compared";
    // The listing adds two header lines and a closing line to the one line per stream, hence the
    // 3.
    EXPECT_EQ(countLines(all) + 3, countLines(listing));
}

TEST(TraceCommand, TracingShowsAndSetsTheGlobalSwitch) {
    std::string printed;
    EXPECT_EQ(run("tracing", &printed), 0);
    EXPECT_EQ(printed, "Debug tracing is globally enabled\n");
    EXPECT_EQ(run("tracing on", &printed), 0);
    EXPECT_EQ(printed, "Debug tracing is now globally enabled\n");
    EXPECT_EQ(run("tracing offline", &printed), 0);
    EXPECT_EQ(printed, "Debug tracing is now globally disabled\n");
    EXPECT_FALSE(Trace::IsEnabled());
    EXPECT_EQ(run("tracing", &printed), 0);
    EXPECT_EQ(printed, "Debug tracing is globally disabled\n");
    // Leaves the switch on for the tests that run later.
    EXPECT_EQ(run("tracing on", &printed), 0);
    EXPECT_TRUE(Trace::IsEnabled());
}
