/*
 * Checks what a failed assertion prints, what reason it leaves behind and how it ends its process.
 * A reporter never returns, so each test has the fixture start this same test program again as a
 * helper process, which spins up a task, arms a diagnostics handler and calls one reporter. The
 * handler runs in the middle of that report and writes its findings into the same output. Once the
 * helper has exited, the test process matches the collected text and reads the stored reboot
 * reason back through a system call.
 */
#include "util/Assert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/Kernel.h"
#include "platform/Process.h"
#include "platform/Syscalls.h"
#include "platform/Tasks.h"
#include "services/Debug.h"
#include "support/Helpers.h"
#include "system/SystemManager.h"
#include "util/Diagnostics.h"
#include "util/LockObjectBase.h"

using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

namespace {

// What the diagnostics handler of the reporting process checks, set only in that process.
enum class Mode { Off, Check, FailAgain };
std::atomic<Mode> mode{Mode::Off};
std::atomic<uint64_t> spins{0};

// Samples the spin counter on both sides of a delay: an unchanged count shows that the spinner did
// not run meanwhile. The comparison and the bypass flag print as 1 when true, which the binary
// test looks for.
void reportCheckDiags(std::ostream& out) {
    if (mode == Mode::Off) {
        return;
    }
    uint64_t const before = spins;
    taskDelay(6);
    out << "spinner frozen: " << (spins == before) << "\n";
    out << "locking bypassed: " << LockObjectBase::bypass << "\n";
    // Reports a second failure while the first report is still gathering diagnostics, which is how
    // the secondary path is reached.
    if (mode == Mode::FailAgain) {
        reportUnaryAssertion("Diags.cpp", 77, "reportCheckDiags", "secondFailure");
    }
}
// A static object, so it exists in each process of this test program; the Off mode keeps its
// output out of the others.
DiagnosticHandler reportCheckHandler(reportCheckDiags, 200);

}  // namespace

// argv: box, kind ("binary", "unary", "pointer" or "secondary").
KOV_TEST_HELPER(fatalReport) {
    if (argc < 2 || kernelBind(argv[0]) != OK) {
        return 2;
    }
    std::string const kind = argv[1];
    // The version and build date, as the start-up sets them.
    SystemManager::GetInstance()->ReportDateAndFeatures();
    TASK_ID const spinner = kovtest::spawnTask("tSpinner", [] {
        for (;;) {
            ++spins;
            taskDelay(0);
        }
    });
    DebugClass::GetInstance()->TaskCreated(spinner);
    // The spinner must be seen running first. If it had not started yet, the handler would find an
    // unchanged counter and call it frozen without any proof.
    kovtest::eventually([] { return spins > 100; });
    mode = kind == "secondary" ? Mode::FailAgain : Mode::Check;
    // A reporter never returns: nothing follows its call (the build checks that, -Wreturn-type).
    if (kind == "binary") {
        reportBinaryAssertion("Widget.cpp", 123, "checkWidget", "lhs", 7, "asserted to be ", "==", "rhs", 9);
    }
    if (kind == "unary") {
        reportUnaryAssertion("Widget.cpp", 45, "checkWidget", std::string(300, 'e').c_str());
    }
    if (kind == "pointer") {
        reportPtrAssertion("Widget.cpp", 6, "checkWidget", "p", nullptr, "asserted to be ", "!=", "q",
                           reinterpret_cast<void const*>(0xabcdef));
    }
    // Reached by "secondary", and by any kind that none of the branches above matches.
    reportUnaryAssertion("Widget.cpp", 8, "checkWidget", "firstFailure");
}

// Starts one helper per report on the fixture's own box, so the reason that the helper stored can
// be read here after it is gone.
class FatalReport : public kovtest::BoxTest {
  protected:
    // Runs the reporting process; answers its output.
    std::string report(char const* kind) {
        std::string const output = mBox + "/../report.out";
        kovtest::Child child;
        EXPECT_TRUE(
            child.start({kovtest::selfPath(), "--kov-helper", "fatalReport", mBox, kind}, {}, output));
        int const status = child.wait(60);
        std::string const text = kovtest::readText(output);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitFatal) << status << "\n" << text;
        return text;
    }
    // The reboot reason as the kernel side keeps it.
    std::string storedReason(size_t* length = nullptr) {
        char record[256];
        // The filler makes the terminator check below meaningful: a zero in the last byte must
        // come from the read itself, not from a buffer that was clear beforehand.
        std::memset(record, 'x', sizeof record);
        EXPECT_EQ(os::syscall(sysno::kRebootReasonRead, record), 0);
        EXPECT_EQ(record[255], '\0');
        if (length != nullptr) {
            *length = strnlen(record, sizeof record);
        }
        return std::string(record, strnlen(record, sizeof record));
    }
};

size_t occurrences(std::string const& text, std::string const& part) {
    size_t count = 0;
    // Resumes one character after each match, so overlapping matches would count too.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::string const kStars63 = "\\*{63}";

TEST_F(FatalReport, ABinaryReportFreezesTheProcessPrintsTwiceAndKeepsTheReason) {
    std::string const out = report("binary");
    // The two spaces before "==" are expected: the message text passed in ends with a space and
    // the report adds another ahead of the operator.
    std::string const block =
        kStars63 + "\n" + kStars63 +
        "\nAssertion failed: lhs \\(7\\) asserted to be  == rhs \\(9\\)\n"
        "  Failed at:\n  File       : Widget.cpp\n  Line number: 123\n  Function   : checkWidget\n"
        "  Thread     : 0x[0-9a-f]{8} \\([^)]*\\)\n  KOV version: [0-9]+\\.[0-9]+\\.[0-9]+\\([^)]*\\) "
        "RELEASE BUILD \\([^)]*\\) \\([^)]*\\)\n"
        "  Build date : [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4},[0-9]{2}:[0-9]{2}:[0-9]{2}\n  Uptime     : "
        "([0-9]+ secs)?\n"
        "  Time now   : [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} [0-9]{4}\n\n\n" +
        kStars63 + "\n" + kStars63 + "\n";
    EXPECT_THAT(out, testing::ContainsRegex(block + "\nIf there is no output beyond this point, try doing "
                                                    "'rtpc <rtpId>'\nIf this doesn't complete"));
    // One copy comes before the diagnostics and one after them, so the failure is also found at
    // the end of a long output.
    EXPECT_EQ(occurrences(out, "Assertion failed: lhs (7) asserted to be  == rhs (9)\n"), 2u);
    EXPECT_THAT(out, testing::ContainsRegex("Suspending task 0x[0-9a-f]{8} \\(tSpinner\\)\n"));
    EXPECT_THAT(out, HasSubstr("spinner frozen: 1\nlocking bypassed: 1\n"));
    EXPECT_THAT(out, HasSubstr("Diagnostics Complete @ "));
    EXPECT_THAT(out, Not(HasSubstr("Secondary ASSERT failure")));
    // The second block follows the diagnostics.
    EXPECT_LT(out.find("Diagnostics Complete @ "), out.rfind("Assertion failed: lhs (7)"));

    // The record keeps the two values and the operator, but not the expression texts "lhs" and
    // "rhs" that the printed report shows.
    EXPECT_THAT(storedReason(), MatchesRegex("[0-9]{8} [0-9]{2}:[0-9]{2} Assert@Widget.cpp:123 7 == 9"));
}

TEST_F(FatalReport, UnaryAndPointerReportsFormTheirRecords) {
    std::string out = report("unary");
    EXPECT_THAT(out, HasSubstr("Assertion failed: " + std::string(300, 'e') + "\n"));
    size_t length = 0;
    std::string const reason = storedReason(&length);
    // The time "dddddddd dd:dd " takes 8 + 1 + 5 + 1 = 15 bytes, and with the terminator the 255
    // characters fill the 256-byte record.
    EXPECT_EQ(length, 255u) << "15 bytes of time and 240 of text";
    EXPECT_THAT(reason, MatchesRegex("[0-9]{8} [0-9]{2}:[0-9]{2} Assert@Widget.cpp:45 'e{218}"));

    out = report("pointer");
    // Pointers print with at least eight hex digits, so null appears as 0x00000000 and 0xabcdef
    // gains two leading zeros.
    EXPECT_THAT(out, HasSubstr("Assertion failed: p (0x00000000) asserted to be  != q (0x00abcdef)\n"));
    EXPECT_THAT(storedReason(),
                MatchesRegex("[0-9]{8} [0-9]{2}:[0-9]{2} Assert@Widget.cpp:6 0x00000000 != 0x00abcdef"));
}

TEST_F(FatalReport, AFailureInsideTheDiagnosticsTakesTheSecondaryPath) {
    std::string const out = report("secondary");
    size_t const first = out.find("Assertion failed: firstFailure\n");
    size_t const second = out.find("Assertion failed: secondFailure\n");
    size_t const reentered = out.find("Diagnostics re-entered, aborting\n");
    std::string const stars101(101, '*');
    size_t const banner =
        out.find(stars101 + "\n" + stars101 +
                 "\n*** Secondary ASSERT failure generating diags - scroll up to start of diags see "
                 "original failure. ***\n" +
                 stars101 + "\n" + stars101 + "\n");
    // These must stop the test, because npos is the largest size_t: a missing text on the right
    // side of a comparison below would otherwise pass as coming later.
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    ASSERT_NE(reentered, std::string::npos) << out;
    ASSERT_NE(banner, std::string::npos) << out;
    EXPECT_LT(first, second);
    EXPECT_LT(second, reentered);
    EXPECT_LT(reentered, banner);
    EXPECT_EQ(occurrences(out, "Assertion failed: secondFailure\n"), 2u);
    EXPECT_THAT(storedReason(),
                MatchesRegex("[0-9]{8} [0-9]{2}:[0-9]{2} Assert@Diags.cpp:77 'secondFailure'"))
        << "the record describes the most recent failure";
}
