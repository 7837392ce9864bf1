// Trace streams: named, switchable debug output streams (group, level, category) that print on
// standard output, each line stamped with the local time ("%F,%T: "). A trace buffers nothing of its
// own and is silent unless enabled; a global switch silences all of them. `coutTrace` is the console
// stream, the default sink of every subsystem's debug and error prints.
// Traces are written from any task without a lock (lines of several tasks may interleave). The
// registry of all traces has its own lock; traces join it from static constructors.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <string>

// Writes the local time as "%F,%T: " (nothing when it cannot be formatted).
void writeTraceStamp(std::ostream& out);

// An output stream that is its own stream buffer, with no put area: every character written reaches
// overflow or xsputn, which stamp the first character of each line and hand the text on at once to
// the stream getOutputStream() names.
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
    // A run of text goes on in pieces of at most a line each, so that a line's text written at once
    // is not cut by another task's characters.
    std::streamsize xsputn(char const* s, std::streamsize n) override;
    int sync() override { return getOutputStream().rdbuf()->pubsync(); }

  private:
    // True when the next character begins a line. Exchanged, so of several tasks writing at once
    // exactly one stamps the line.
    std::atomic<bool> mAtLineStart{true};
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
    if (mAtLineStart.exchange(false, std::memory_order_relaxed)) {
        writeTraceStamp(getOutputStream());
    }
    if (traits_type::to_char_type(c) == '\n') {
        mAtLineStart.store(true, std::memory_order_relaxed);
    }
    return getOutputStream().rdbuf()->sputc(traits_type::to_char_type(c));
}

template <class OStream>
std::streamsize StreamBuffer<OStream>::xsputn(char const* s, std::streamsize n) {
    std::streamsize done = 0;
    while (done < n) {
        if (mAtLineStart.exchange(false, std::memory_order_relaxed)) {
            writeTraceStamp(getOutputStream());
        }
        auto const* newline = static_cast<char const*>(std::memchr(s + done, '\n', size_t(n - done)));
        std::streamsize const piece = newline != nullptr ? newline - (s + done) + 1 : n - done;
        if (newline != nullptr) {
            mAtLineStart.store(true, std::memory_order_relaxed);
        }
        std::streamsize const written = getOutputStream().rdbuf()->sputn(s + done, piece);
        done += written;
        if (written < piece) {
            break;
        }
    }
    return done;
}
