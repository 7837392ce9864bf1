/*
 * Checks that trace text written in pieces by many tasks comes out as whole lines, each stamped
 * once. A task's unfinished line is held back until it ends, is flushed, grows too long, or the
 * task writes to another output stream or ends; the tests go through these cases and then the ways
 * a process can exit. Most of them send the output to a buffer that records each write separately,
 * so they can see how the text was cut as well as what it says.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "platform/Fatal.h"
#include "platform/Kernel.h"
#include "platform/Process.h"
#include "support/TraceText.h"
#include "util/Trace.h"

using testing::MatchesRegex;

namespace {

// The stamp is 21 characters long: 10 for the date, a comma, 8 for the time, a colon and a space.
// expectWholeLines cuts off that same length.
std::string const kStamp = "[0-9]{4}-[0-9]{2}-[0-9]{2},[0-9]{2}:[0-9]{2}:[0-9]{2}: ";

// An output stream buffer that keeps every write it is handed as one piece, for many tasks at once.
class Writes : public std::streambuf {
  public:
    // Returns a copy made under the lock, so a caller can walk it without holding the lock.
    std::vector<std::string> pieces() {
        std::lock_guard<std::mutex> hold(mLock);
        return mPieces;
    }
    // Doesn't take mLock itself: pieces() does, and a std::mutex must not be locked twice by the
    // same thread.
    std::string text() {
        std::string all;
        for (std::string const& piece : pieces()) {
            all += piece;
        }
        return all;
    }
    int syncs() {
        std::lock_guard<std::mutex> hold(mLock);
        return mSyncs;
    }

  protected:
    // Reports all n characters as taken, so the stream stays in a good state.
    std::streamsize xsputn(char const* s, std::streamsize n) override {
        std::lock_guard<std::mutex> hold(mLock);
        mPieces.emplace_back(s, size_t(n));
        return n;
    }
    // The buffer sets up no put area, so characters written singly arrive here and each becomes a
    // piece of its own. An eof argument carries no character; it is answered with success and
    // stores nothing.
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        std::lock_guard<std::mutex> hold(mLock);
        mPieces.emplace_back(1, traits_type::to_char_type(c));
        return c;
    }
    int sync() override {
        std::lock_guard<std::mutex> hold(mLock);
        ++mSyncs;
        return 0;
    }

  private:
    std::mutex mLock;
    std::vector<std::string> mPieces;
    int mSyncs = 0;
};

// A trace whose output goes to `sink` instead of standard output.
class TraceTo : public Trace {
  public:
    // The Trace base is built before `mOut`, so tracing is switched on in the body, when
    // getOutputStream has a stream to return. `sink` is not owned and must outlive the trace,
    // which is why the tests declare it first.
    TraceTo(char const* name, std::streambuf* sink) : Trace("tlines", name, "flow", false), mOut(sink) {
        SetTracing(true);
    }
    std::ostream& getOutputStream() override { return mOut; }

  private:
    std::ostream mOut;
};

Trace consoleTrace("tlines", "console", "flow", false);

// Each task writes its lines in several pieces, letting the others run between them.
void writeLines(std::ostream& trace, int task, int lines) {
    for (int i = 0; i < lines; ++i) {
        trace << "task " << task << " line " << i;
        std::this_thread::yield();
        trace << " middle " << 'm';
        std::this_thread::yield();
        // Even lines end with std::endl, which also flushes, and odd ones with a bare newline, so
        // both endings are mixed under load.
        if (i % 2 == 0) {
            trace << " end" << std::endl;
        } else {
            trace << " end\n";
        }
    }
}

// Checks that `text` is exactly `tasks` x `lines` whole stamped lines, each task's in its order.
void expectWholeLines(std::string const& text, int tasks, int lines) {
    // Holds the line number expected next from each task. Tasks may interleave freely, but a
    // task's own numbers must rise one by one from 0.
    std::vector<int> next(size_t(tasks), 0);
    std::istringstream in(text);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        int task = -1;
        int index = -1;
        std::string const rest = isTraceStamp(line, 0) ? line.substr(21) : line;
        // sscanf ignores whatever follows the second number, so the line is also rebuilt from the
        // parsed values and compared in full. Text from another task or a second stamp then fails
        // the match.
        bool const whole =
            isTraceStamp(line, 0) && std::sscanf(rest.c_str(), "task %d line %d", &task, &index) == 2 &&
            task >= 0 && task < tasks &&
            rest == "task " + std::to_string(task) + " line " + std::to_string(index) + " middle m end";
        // Must be an ASSERT: a line that did not parse leaves `task` at -1, which would index
        // outside `next` below.
        ASSERT_TRUE(whole) << "cut or stamped twice: '" << line << "'";
        EXPECT_EQ(index, next[size_t(task)]) << line;
        next[size_t(task)] = index + 1;
        ++count;
    }
    EXPECT_EQ(count, tasks * lines);
    EXPECT_TRUE(text.empty() || text.back() == '\n');
}

}  // namespace

TEST(TraceLines, ManyTasksWritingOneTraceGetWholeLinesEachStampedOnce) {
    constexpr int kTasks = 8;
    constexpr int kLines = 300;
    Writes sink;
    TraceTo trace("many", &sink);
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t) {
        // `t` is captured by value because the loop goes on changing it. The threads are joined
        // before the sink is read, so nothing is still being written by then.
        tasks.emplace_back([&trace, t] { writeLines(trace, t, kLines); });
    }
    for (std::thread& task : tasks) {
        task.join();
    }
    expectWholeLines(sink.text(), kTasks, kLines);
    // Each line reached the output stream in a single write of its own.
    for (std::string const& piece : sink.pieces()) {
        // The first newline has to be the last character, which rules out a piece holding two
        // lines as well as one that stops short of its line end.
        ASSERT_EQ(piece.find('\n'), piece.size() - 1) << piece;
    }
}

TEST(TraceLines, LinesOfManyTasksOnStandardOutputComeOutWhole) {
    constexpr int kTasks = 8;
    constexpr int kLines = 300;
    // This trace is shared by the whole process, so tracing is switched off again once the output
    // is captured. The tasks are joined before the capture ends, so that it holds all their lines.
    consoleTrace.SetTracing(true);
    testing::internal::CaptureStdout();
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t) {
        tasks.emplace_back([t] { writeLines(consoleTrace, t, kLines); });
    }
    for (std::thread& task : tasks) {
        task.join();
    }
    std::string const text = testing::internal::GetCapturedStdout();
    consoleTrace.SetTracing(false);
    expectWholeLines(text, kTasks, kLines);
}

TEST(TraceLines, DebugPrintsOfManyTasksComeOutWhole) {
    constexpr int kTasks = 8;
    constexpr int kLines = 300;
    testing::internal::CaptureStdout();
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t) {
        tasks.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                dbgPrintf("unit", "task %d line %d\n", t, i);
            }
        });
    }
    for (std::thread& task : tasks) {
        task.join();
    }
    std::istringstream in(testing::internal::GetCapturedStdout());
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        // MatchesRegex has to match the entire line, so two prints run together would fail. These
        // lines carry the unit name in place of a time stamp.
        ASSERT_THAT(line, MatchesRegex("unit: task [0-9]+ line [0-9]+"));
        ++count;
    }
    EXPECT_EQ(count, kTasks * kLines);
}

TEST(TraceLines, AFlushHandsOnAPartialLineAndWhatFollowsContinuesIt) {
    Writes sink;
    TraceTo trace("prompt", &sink);
    trace << "diskId [0-3]: ";
    EXPECT_EQ(sink.text(), "") << "an unfinished line stays with its task";
    // The flush passes the unfinished text on with its stamp and syncs the output stream once. The
    // "2" that follows joins the same line without another stamp, while "next" starts a new line
    // and gets one.
    trace << std::flush;
    EXPECT_THAT(sink.text(), MatchesRegex(kStamp + "diskId \\[0-3\\]: "));
    EXPECT_EQ(sink.syncs(), 1);
    trace << "2\n";
    tracef(trace, "%s", "next");
    trace.flush();
    EXPECT_THAT(sink.text(), MatchesRegex(kStamp + "diskId \\[0-3\\]: 2\n" + kStamp + "next"));
    trace << "\n";

    // A line too long to hold goes on as it stands, and continues without a new stamp.
    std::string const longPiece(kHeldLineLimit, 'x');
    trace << longPiece;
    // The five pieces are the flushed prompt, "2" with its newline, the flushed "next", its
    // newline, and now the long text, which went out without waiting for a line end.
    ASSERT_EQ(sink.pieces().size(), 5u);
    trace << "tail\n";
    EXPECT_THAT(sink.text(), testing::EndsWith("next\n" + sink.pieces()[4] + "tail\n"));
    EXPECT_THAT(sink.pieces()[4], MatchesRegex(kStamp + "x+"));
}

TEST(TraceLines, ATaskKeepsItsProgramOrderAcrossTraces) {
    Writes sink;
    Writes other;
    TraceTo first("first", &sink);
    TraceTo second("second", &sink);
    TraceTo elsewhere("elsewhere", &other);
    // Both traces write to the same sink, so the text held for this task continues across them:
    // "a1 " and "b1" become one line under one stamp.
    first << "a1 ";
    second << "b1\n";
    first << "a2\n";
    second << "b2\n";
    EXPECT_THAT(sink.text(), MatchesRegex(kStamp + "a1 b1\n" + kStamp + "a2\n" + kStamp + "b2\n"));

    // Another output stream's text goes on before this one's is taken.
    first << "c1 ";
    elsewhere << "d1";
    EXPECT_THAT(sink.pieces().back(), MatchesRegex(kStamp + "c1 "));
    elsewhere << "\n";
    EXPECT_THAT(other.text(), MatchesRegex(kStamp + "d1\n"));
}

TEST(TraceLines, WhatATaskHoldsWhenItEndsStillAppears) {
    Writes sink;
    TraceTo trace("ending", &sink);
    // Nothing flushes or ends this line, so it is the end of the thread that sends it out; the
    // join makes sure this has happened before the sink is read.
    std::thread([&trace] { trace << "last words " << 7; }).join();
    EXPECT_THAT(sink.text(), MatchesRegex(kStamp + "last words 7"));
}

// Another task holds an unfinished line while the process ends by one of its exits: both that line
// and the ending task's own unfinished one come out. Standard output joins what the death test reads.
TEST(TraceLinesDeathTest, WhatTasksHoldComesOutAtEveryExit) {
    struct Case {
        char const* name;
        void (*end)();
        int status;
    } const cases[] = {
        {"os::exit", [] { os::exit(kExitReboot); }, kExitReboot},
        {"reboot", [] { kernelReboot(); }, kExitReboot},
        {"fatal", [] { edrErrorInject(EDR_FACILITY_RTP_FATAL, "x.cpp", 1, nullptr, nullptr, nullptr); },
         kExitFatal},
        {"exit", [] { std::exit(5); }, 5},
    };
    for (Case const& c : cases) {
        // The child points standard output at standard error, which is what the pattern is matched
        // against. The ending task writes first and then waits until the other has written, so
        // both lines are pending when c.end() runs. The pattern also expects the ending task's
        // text to come out first.
        EXPECT_EXIT(
            {
                ::dup2(2, 1);
                coutTrace << "ending task's unfinished";
                std::mutex lock;
                std::condition_variable wake;
                bool written = false;
                std::thread([&] {
                    coutTrace << "held by a task that waits";
                    {
                        // Set after the text is written and under the lock, so the ending task
                        // can't go on before the line is being held.
                        std::lock_guard<std::mutex> hold(lock);
                        written = true;
                        wake.notify_all();
                    }
                    // The thread never returns, so its line can't come out through the end of the
                    // thread, only through the exit of the process.
                    for (;;) {
                        ::pause();
                    }
                }).detach();
                std::unique_lock<std::mutex> hold(lock);
                wake.wait(hold, [&] { return written; });
                hold.unlock();
                c.end();
            },
            testing::ExitedWithCode(c.status), "ending task's unfinished(.|\n)*held by a task that waits")
            << c.name;
    }
}
