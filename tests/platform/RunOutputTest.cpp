/*
 * Feeds runLineShown a table of console lines and checks two answers for each: which RunShown
 * value it gives and what text is left to show. Messages of kovd and kovbox, usage and fatal
 * errors are expected as Err, failed assertions, a failed start and chosen event-log entries as
 * Out, and the rest as None. Several None rows are near misses of shown ones: "LM: rebuild
 * initiated" counts behind the ELM stamp but not without it, and "SM: remove physical disk" not
 * when another word comes before it.
 */
#include "platform/RunOutput.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* line;
    RunShown quiet;     // where the terminal shows it without --verbose
    // nullptr means the whole line is shown unchanged. A text is needed where something is cut
    // off: "2026-12-29,19:16:42: Range 0x00000kovd: stopping" has a half-written trace in front
    // and shows only "kovd: stopping".
    const char* shown;  // what of it, when shown
};

// Console lines as kovd prints them: the terminal keeps kovd's own lines, errors, the reasons of a
// start and the array's events, and nothing else.
Case const kCases[] = {
    {"kovd: ready, lun0 on /b/nbd.sock", RunShown::Err, "kovd: ready, lun0 on /b/nbd.sock"},
    {"2026-12-29,19:16:42: Range 0x00000kovd: stopping", RunShown::Err, "kovd: stopping"},
    {"kovd: the box /b is in use by another kovd (process 7)", RunShown::Err, nullptr},
    {"kovd: NBD client 12 connected", RunShown::None, nullptr},
    {"kovd: NBD client 12 closed: the client closed the connection", RunShown::None, nullptr},
    {"kovd platform: no pipe for the log device", RunShown::Err, nullptr},
    {"fatal error 0x101 reported at util/Assert.cpp:134", RunShown::Err, nullptr},
    {"kovbox: kovd rebooted; starting it again", RunShown::Err, nullptr},
    {"usage: kovd [-c(leardisk) -d(ebugInterface)", RunShown::Err, nullptr},
    {"Assertion failed: pass", RunShown::Out, nullptr},
    {"2026-12-29,19:15:53: SystemManager Initialize failed - rebooting", RunShown::Out, nullptr},
    {"2026-12-29,19:16:04: ELM: Tue Dec 29 19:16:04 2026: SM: remove physical disk 3 (logical disk 0)",
     RunShown::Out, nullptr},
    {"2026-12-29,19:16:30: ELM: Tue Dec 29 19:16:30 2026: SM: add physical disk 3 (logical disk 4)",
     RunShown::Out, nullptr},
    {"2026-12-29,19:16:04: ELM: Tue Dec 29 19:16:04 2026: LM: rebuild initiated as logical disk 0 removed",
     RunShown::Out, nullptr},
    {"2026-12-29,19:16:16: ELM: Tue Dec 29 19:16:16 2026: LM: rebuild completed in 13Secs", RunShown::Out,
     nullptr},
    {"2026-12-29,19:16:16: ELM: Tue Dec 29 19:16:16 2026: Capacity: Free=17.99GiB(100.00%), Used=0B(0.00%)",
     RunShown::Out, nullptr},
    {"2026-12-29,19:23:36: ELM: Tue Dec 29 19:23:36 2026: 20261229 19:23 RebootReason=Orderly stop of the "
     "application on SIGINT",
     RunShown::Out, nullptr},
    {"2026-12-29,19:23:36: ELM: Tue Dec 29 19:23:36 2026: Unexpected reboot - possible OS crash during "
     "bootup",
     RunShown::Out, nullptr},
    {"2026-12-29,19:23:36: ELM: Tue Dec 29 19:23:36 2026: 20261229 19:23 Assert@x.cpp:1 'pass'",
     RunShown::Out, nullptr},
    // The console's own traces, other event-log entries, and texts of a shown line elsewhere.
    {"Trace created enabled: std:cout:data", RunShown::None, nullptr},
    {"2026-12-29,19:16:04: ELM: Tue Dec 29 19:16:04 2026: DPM::hotPlug: SlotNumber = 3, op = REMOVE",
     RunShown::None, nullptr},
    {"2026-12-29,19:16:14: ELM: Tue Dec 29 19:16:14 2026: LM: Degraded relayout finished", RunShown::None,
     nullptr},
    {"2026-12-29,19:16:04: LM: rebuild initiated as logical disk 0 removed", RunShown::None, nullptr},
    {"2026-12-29,19:16:04: Executing command 'help' @ Tue Dec 29 19:16:03 2026", RunShown::None, nullptr},
    {"2026-12-29,19:16:04: ELM: Tue Dec 29 19:16:04 2026: eventpost SM: remove physical disk 3",
     RunShown::None, nullptr},
    {"2026-12-29,19:16:04: ELM: Tue Dec 29 19:16", RunShown::None, nullptr},
    {"", RunShown::None, nullptr},
};

TEST(RunOutput, TheTerminalShowsOnlyWhatAPersonNeeds) {
    for (Case const& c : kCases) {
        SCOPED_TRACE(c.line);
        // Fresh for each line, so text left from an earlier case cannot satisfy the next one.
        std::string shown;
        EXPECT_EQ(runLineShown(c.line, &shown), c.quiet);
        // For None the text must stay empty; otherwise it is the row's own text if it has one,
        // else the line as printed.
        EXPECT_EQ(shown, c.quiet == RunShown::None ? "" : c.shown != nullptr ? c.shown : c.line);
    }
}

}  // namespace
