// Trace streams: named, switchable debug output streams (group, level, category) that print on
// standard output, each line stamped with the local time ("%F,%T: "). A trace is silent unless
// enabled; a global switch silences all of them. `coutTrace` is the console stream, the default
// sink of every subsystem's debug and error prints.
//
// Whole lines: traces are written from any task without a lock, and each task collects what it
// writes until the line ends, so that no other task's characters land inside it:
// - Each task holds one line at a time, bound to one output stream. Traces with the same output
//   stream share it, so a task's text keeps its program order across traces, and a line built from
//   two traces is one line with one stamp. Writing to a trace with another output stream first hands
//   on what the task holds for the previous one.
// - The stamp is taken when the line's first character is written (the time the line began), as
//   the line's first text in the task's buffer.
// - A newline hands on every finished line held, in one write; text after the last newline stays
//   held. A flush (std::flush, std::endl) hands on what is held without waiting for the newline (a
//   prompt shows); what the task writes next continues that line, unstamped. A held line that grows
//   past kHeldLineLimit without a newline goes on as it stands, and continues the same way.
// - What a task still holds goes on when the task ends, and when the process ends: the exit flush
//   hooks (os::exit, a reboot, the fatal path) and exit() hand on every task's held text. A task in
//   the middle of its own write at that moment is left out rather than waited for.
// - The hand-over is one sputn on the output stream's buffer. std::cout, synchronised with stdio,
//   makes that one fwrite, which holds stdout's lock for the whole call: the line reaches the file,
//   pipe or log device whole. An output stream whose buffer is not safe for several tasks at once
//   (a string stream) may be used by one task at a time only, and must outlive what tasks hold for
//   it (flush before it goes).
// - A task that writes to a trace from inside its own trace write (a signal handler, an output
//   stream that is itself a trace) writes straight through.
//
// The registry of all traces has its own lock; traces join it from static constructors.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>

// A line held longer than this without a newline goes on as it stands.
constexpr size_t kHeldLineLimit = 16 * 1024;

// The calling task's held line (see above), for the output stream buffer `target`.
namespace trace_line {
// Adds the text, stamping each line's start; hands on the finished lines. Answers `n`, or 0 when the
// target did not take all of what was handed on.
std::streamsize write(std::streambuf* target, char const* s, std::streamsize n);
// Hands on what the task holds for `target`, then syncs it: 0, or -1 when either fails.
int sync(std::streambuf* target);
// Hands on what every task holds (the exit flush); a task inside its own write is left out.
void handOnAll();
}  // namespace trace_line

// An output stream that is its own stream buffer, with no put area: every character written reaches
// overflow or xsputn, which add it to the task's held line for the stream getOutputStream() names.
template <class OStream>
class StreamBuffer : private std::streambuf, public OStream {
  public:
    // Both bases name these; the buffer's are meant.
    using int_type = std::streambuf::int_type;
    using traits_type = std::streambuf::traits_type;
    using pos_type = std::streambuf::pos_type;
    using off_type = std::streambuf::off_type;

    StreamBuffer() : OStream(static_cast<std::streambuf*>(this)) {}
    virtual ~StreamBuffer() = default;
    StreamBuffer(StreamBuffer const&) = delete;
    StreamBuffer& operator=(StreamBuffer const&) = delete;

    // The stream that finally receives the text.
    virtual OStream& getOutputStream() = 0;

  protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        return getOutputStream().rdbuf()->pubseekoff(off, dir, which);
    }
    int_type overflow(int_type c) override;
    std::streamsize xsputn(char const* s, std::streamsize n) override {
        return trace_line::write(getOutputStream().rdbuf(), s, n);
    }
    int sync() override { return trace_line::sync(getOutputStream().rdbuf()); }
};

class Trace : public StreamBuffer<std::ostream> {
  public:
    // Registers the trace; an enabled one announces itself on std::cout ("Trace created enabled: "
    // group:name:type).
    Trace(std::string const& group, std::string const& traceName, std::string const& traceType, bool enabled);
    ~Trace() override;

    // The global switch.
    static bool IsEnabled() { return m_enabled.load(std::memory_order_relaxed); }
    // This trace's own switch: its stream state is good.
    bool IsTracing() const { return good(); }

    std::string GetGroupName() const { return mGroupName; }
    std::string GetTraceName() const { return mTraceName; }
    std::string GetTraceType() const { return mTraceType; }

    std::ostream& getOutputStream() override;

    // Sorts the registry by group name (case-insensitively) and lists every trace with its state.
    static void ListTraces(std::ostream& out);

    // Switches this trace on (state good) or off (end-of-file state).
    void SetTracing(bool on);

    static inline std::atomic<bool> m_enabled{true};

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(char const* s, std::streamsize n) override;

  private:
    std::string mGroupName;
    std::string mTraceName;
    std::string mTraceType;
};

// While one lives on a task, what every enabled trace prints from that task is also written to
// `echo`, without the time stamps: the debug request server hands a command's console lines back to
// the client that asked for it. One at a time per task; only the task that made it may use it.
class TraceEcho {
  public:
    explicit TraceEcho(std::ostream& echo);
    ~TraceEcho();
    TraceEcho(TraceEcho const&) = delete;
    TraceEcho& operator=(TraceEcho const&) = delete;

    // The calling task's echo, or null.
    static std::ostream* current();

  private:
    std::ostream* mPrevious;
};

// Writes formatted text (at most 4095 characters, no newline added) to the trace; formats nothing
// when the trace or the global switch is off.
void tracef(Trace& trace, char const* format, ...) __attribute__((format(printf, 2, 3)));
// The same with the arguments as a list.
void vtracef(Trace& trace, char const* format, va_list args) __attribute__((format(printf, 2, 0)));

// Console commands "listTraces", "trace" and "tracing": 0, or -1 on a usage error.
int ListTracesCommandHandler(int argc, char** argv, std::ostream& out);
int TraceCommandHandler(int argc, char** argv, std::ostream& out);
int TracingCommandHandler(int argc, char** argv, std::ostream& out);

// The console trace: group "std", name "cout", type "data", created enabled.
extern Trace coutTrace;

// The process's debug stream: standard output unless redirected.
extern std::ostream& dbgStream;

// Writes "unit: " and the formatted message to dbgStream, then flushes it.
void dbgPrintf(char const* unit, char const* format, ...) __attribute__((format(printf, 2, 3)));

template <class OStream>
typename StreamBuffer<OStream>::int_type StreamBuffer<OStream>::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    char const ch = traits_type::to_char_type(c);
    return trace_line::write(getOutputStream().rdbuf(), &ch, 1) == 1 ? c : traits_type::eof();
}
