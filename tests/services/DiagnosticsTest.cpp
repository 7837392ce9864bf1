/*
 * Registers diagnostic handlers with fixed safety ratings, generates reports into string streams
 * and checks their order, framing and context listings. The handlers are namespace-scope objects,
 * so their markers turn up in the reports of unrelated tests too; the checks therefore look for
 * markers and positions, not for the whole text. Contexts are objects tied to one handler and are
 * listed for as long as they exist. The last test goes through a console command that puts the
 * event log in front of the same handler output.
 */
#include "util/Diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>

#include "platform/Process.h"
#include "platform/Tasks.h"
#include "services/EventLog.h"
#include "support/Helpers.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"

using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

namespace {

// The handlers live for the whole process, as the system's do; each prints a marker.
void earlyDump(std::ostream& out) {
    out << "<early 150>\n";
}
void sameRatingFirst(std::ostream& out) {
    out << "<registered first 120>\n";
}
void sameRatingSecond(std::ostream& out) {
    // 255 reads FF in hexadecimal, so this line shows which number base the handler was given.
    out << "<registered second 120> " << 255 << "\n";
    out << std::hex << std::uppercase;  // must not leak into what follows
}
void neverDump(std::ostream& out) {
    out << "<rated zero>\n";
}

// Off by default, because the handler stays registered for the other tests; the re-entry test
// raises it for one report.
std::atomic<bool> reenter{false};
void reenteringDump(std::ostream& out) {
    out << "<reentering 110>\n";
    if (reenter) {
        // Uses the same stream, so the refusal message lands right behind this handler's own
        // marker.
        DiagnosticsManager::GetInstance()->GenerateDiagnostics(out);
    }
}

// Objects of one file are constructed from top to bottom, so `second` registers after `first`. The
// order test relies on that; swapping the two lines would break it.
DiagnosticHandler early(earlyDump, 150);
DiagnosticHandler first(sameRatingFirst, 120);
DiagnosticHandler second(sameRatingSecond, 120);
DiagnosticHandler never(neverDump, 0);
DiagnosticHandler reentering(reenteringDump, 110);

// Prints nothing itself, so what its section shows comes from the attached contexts.
void contextDump(std::ostream&) {}
DiagnosticHandler withContexts(contextDump, 105);

struct OperationContext : DiagnosticContext {
    OperationContext(DiagnosticHandler& handler, int n) : DiagnosticContext(handler), number(n) {}
    void DisplayContext(std::ostream& out) override {
        out << "operation " << number << "\n";
        // Leaves the base changed on return; the report text that follows must not be affected by
        // it.
        out << std::hex;
    }
    int number;
};
using Operation = DiagnosticContextOf<OperationContext>;

std::string generate() {
    std::ostringstream out;
    DiagnosticsManager::GetInstance()->GenerateDiagnostics(out);
    return out.str();
}

// Records a missing marker and returns npos. As npos is the largest size_t, a marker missing on
// the right of an EXPECT_LT would satisfy the comparison, which is why the check is made in here.
size_t at(std::string const& text, std::string const& marker) {
    size_t const position = text.find(marker);
    EXPECT_NE(position, std::string::npos) << marker;
    return position;
}

}  // namespace

TEST(Diagnostics, HandlersRunByRatingAndWithinOneRatingNewestFirst) {
    std::string const text = generate();
    EXPECT_LT(at(text, "<early 150>"), at(text, "<registered second 120>"));
    EXPECT_LT(at(text, "<registered second 120>"), at(text, "<registered first 120>"));
    EXPECT_LT(at(text, "<registered first 120>"), at(text, "<reentering 110>"));
    EXPECT_THAT(text, Not(HasSubstr("<rated zero>")));
    EXPECT_FALSE(DiagnosticsManager::GetInstance()->m_inProgress);

    std::string const stars95(95, '*'), dashes(30, '-');
    std::string const when = "[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}";
    EXPECT_THAT(text.substr(text.find(stars95)),
                testing::StartsWith(stars95 + "\nInvoking DiagnosticHandler function (Safety Rating "));
    // A dump that switches the stream to hexadecimal changes neither the next header nor the next dump.
    EXPECT_THAT(text, HasSubstr("<registered second 120> 255\n" + dashes +
                                "\nNo DiagnosticContexts present\n" + dashes + "\n" + stars95 +
                                "\nInvoking DiagnosticHandler function (Safety Rating 120) @ "));
    // Searching from the end passes over the 95-star lines, which contain 67 stars as well. The
    // tail must then be the closing line with nothing after it.
    std::string const tail = text.substr(text.rfind(std::string(67, '*')));
    EXPECT_THAT(tail, MatchesRegex("\\*{67}\nDiagnostics Complete @ " + when + "\n"));
}

TEST(Diagnostics, ContextsShowNewestFirstWithTheirTask) {
    std::string text;
    {
        // The third context is destroyed before the report is generated and must be missing from
        // it, while the second, built after the first, is listed ahead of it.
        Operation older(withContexts, 1);
        Operation newer(withContexts, 2);
        { Operation gone(withContexts, 3); }
        text = generate();
    }
    char thread[64];
    // Task 0 means the calling task, which is the one that built both contexts.
    std::snprintf(thread, sizeof thread, "ThreadId 0x%8.8x (%s): \n", unsigned(taskIdSelf()), taskName(0));
    EXPECT_THAT(text, HasSubstr(std::string("Displaying DiagnosticContexts:\n") + thread + "operation 2\n" +
                                thread + "operation 1\n" + std::string(30, '-') + "\n"));
    EXPECT_THAT(text, Not(HasSubstr("operation 3")));
    EXPECT_THAT(generate(), Not(HasSubstr("operation ")));
}

TEST(Diagnostics, AContextOfADeletedTaskShowsItsIdWithoutAName) {
    std::atomic<Operation*> orphan{nullptr};
    // The context is built on the heap by a task that ends at once, so it outlives its task.
    TASK_ID const id = kovtest::spawnTask("tOrphan", [&] { orphan = new Operation(withContexts, 9); });
    // Waits for both conditions: the pointer shows that the context exists, and the failing
    // taskIdVerify shows that the task is gone and can no longer supply a name.
    ASSERT_TRUE(kovtest::eventually([&] { return orphan != nullptr && taskIdVerify(id) != OK; }));
    char thread[64];
    std::snprintf(thread, sizeof thread, "ThreadId 0x%8.8x (): \noperation 9\n", unsigned(id));
    EXPECT_THAT(generate(), HasSubstr(thread));
    // Left alive, it would appear in later reports, and other tests require that no operation line
    // is present.
    delete orphan.load();
}

TEST(Diagnostics, ACallWhileDiagnosticsRunIsTurnedAway) {
    reenter = true;
    std::string const text = generate();
    reenter = false;
    EXPECT_THAT(text,
                HasSubstr("<reentering 110>\nDiagnostics re-entered, aborting\n" + std::string(30, '-')));
    // The same position from both ends means a single occurrence; a nested run of the handlers
    // would have printed the marker again.
    EXPECT_EQ(text.find("<early 150>"), text.rfind("<early 150>")) << "the inner call runs no handler";
    EXPECT_FALSE(DiagnosticsManager::GetInstance()->m_inProgress);
}

TEST(Diagnostics, TasksRegisteringContextsWhileDiagnosticsRun) {
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    constexpr int kTasks = 4;
    for (int t = 0; t < kTasks; ++t) {
        // The tasks build and destroy contexts without pause while twenty reports list them. `t`
        // is captured by value because the loop changes it; the rest is captured by reference.
        kovtest::spawnTask("tContexts", [&, t] {
            while (!stop) {
                Operation a(withContexts, t);
                Operation b(withContexts, t + 10);
            }
            ++done;
        });
    }
    for (int i = 0; i < 20; ++i) {
        EXPECT_THAT(generate(), HasSubstr("Diagnostics Complete @ "));
    }
    stop = true;
    // The tasks refer to `stop` and `done`, which are locals of this test, so they have to finish
    // before it returns.
    ASSERT_TRUE(kovtest::eventually([&] { return done == kTasks; }));
    EXPECT_THAT(generate(), Not(HasSubstr("operation ")));
}

TEST(Diagnostics, ARatingAbove200IsAFatalAssertion) {
    // EXPECT_EXIT runs the block in a child process, so the failed assertion ends that process
    // alone. It matches the child's standard error, hence the redirection of descriptor 1. 201 is
    // the first rating past the limit.
    EXPECT_EXIT(
        {
            ::dup2(2, 1);  // the report goes to standard output
            DiagnosticHandler tooSafe(earlyDump, 201);
        },
        testing::ExitedWithCode(kExitFatal),
        "Assertion failed: m_safety \\(201\\) asserted to be  <= 200 \\(200\\)\n  Failed at:\n  File       : "
        "Diagnostics\n");
}

TEST(Diagnostics, LockedDiagsShowsTheEventLogThenEveryHandler) {
    EventLogManager log;
    SystemManager::GetInstance()->setEventLogManager(&log);
    EXPECT_EQ(log.PostEvent("TEST: a line before any pack"), StatusCode::Success);
    std::ostringstream out;
    char name[] = "lockeddiags";
    char* argv[] = {name};
    EXPECT_EQ(ConsoleCommand::ExecuteCommand(1, argv, out), 0);
    // `log` is a local object, so its address is taken back before the test can return.
    SystemManager::GetInstance()->setEventLogManager(nullptr);

    std::string const text = out.str();
    size_t const logStart = at(text, "\n----------------------- EVENT LOG -----------------------\n\n");
    size_t const line = at(text, "DISK PACK NOT LOADED\n");
    size_t const logEnd = at(text, "\n------------------- EVENT LOG END -----------------------\n");
    size_t const diags = at(text, "\n-------------------- LOCKED DIAGS -----------------------\n\n");
    size_t const handler = at(text, "<early 150>");
    // The chain of positions shows that the log section is closed before the diagnostics section
    // opens and that the handlers follow after that.
    EXPECT_LT(logStart, line);
    EXPECT_LT(line, logEnd);
    EXPECT_LT(logEnd, diags);
    EXPECT_LT(diags, handler);
    EXPECT_THAT(text, HasSubstr(": TEST: a line before any pack\n"));
    EXPECT_THAT(text, testing::EndsWith("\n------------------- LOCKED DIAGS END --------------------\n"));
}
