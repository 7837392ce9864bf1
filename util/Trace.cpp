#include "util/Trace.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Process.h"
#include "util/ConsoleCommand.h"

namespace {

// The registry, in creation order until a listing sorts it. Built on first use (whichever static
// constructor comes first) and never destroyed, so traces may come and go in any order of static
// initialisation and destruction.
struct TraceRegistry {
    std::mutex lock;
    std::vector<Trace*> traces;
};

TraceRegistry& registry() {
    static TraceRegistry* const instance = new TraceRegistry;
    return *instance;
}

std::string lowered(std::string text) {
    for (char& c : text) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

char const* stateWord(bool on) {
    return on ? "enabled" : "disabled";
}

void printTrace(std::ostream& out, Trace const& trace) {
    out << trace.GetGroupName() << ":" << trace.GetTraceName() << ":" << trace.GetTraceType() << " is "
        << stateWord(trace.IsTracing()) << "\n";
}

// The trace command's field test: an empty field matches any name.
bool fieldMatches(char const* field, std::string const& name) {
    return field[0] == '\0' || name == field;
}

}  // namespace

// Before any other static constructor may write to it.
Trace coutTrace __attribute__((init_priority(101))) ("std", "cout", "data", true);

std::ostream& dbgStream = std::cout;

namespace {

// One task's held line. Only its task writes it, except the exit flush, which takes `busy` first
// and never waits for it.
struct HeldLine {
    std::atomic<bool> busy{false};
    bool inside = false;  // the task is in its own write (only the task reads it)
    bool atLineStart = true;
    std::streambuf* target = nullptr;
    std::string text;
};

// Every task's held line. A spin flag rather than a mutex: the exit flush may run on a task that
// holds it (a signal on the fatal path) and must then give up, not wait.
struct HeldLines {
    std::atomic_flag lock = ATOMIC_FLAG_INIT;
    std::vector<HeldLine*> lines;
};

HeldLines& heldLines() {
    static HeldLines* const instance = new HeldLines;  // never destroyed: tasks end after exit begins
    return *instance;
}

void lockHeldLines(HeldLines& all) {
    while (all.lock.test_and_set(std::memory_order_acquire)) {
        std::this_thread::yield();
    }
}

// Stamps, in the task's own buffer: no allocation once the buffer has grown.
void appendStamp(std::string& text) {
    std::time_t const now = os::time(nullptr);
    std::tm local{};
    os::localtime_r(&now, &local);
    char stamp[64];
    size_t const length = std::strftime(stamp, sizeof stamp, "%F,%T: ", &local);
    text.append(stamp, length);
}

// Hands on the first `count` characters held. False when the target took fewer.
bool handOn(HeldLine& held, size_t count) {
    if (count == 0) {
        return true;
    }
    bool const whole = held.target->sputn(held.text.data(), std::streamsize(count)) == std::streamsize(count);
    held.text.erase(0, count);
    if (held.text.empty() && held.text.capacity() > 4 * kHeldLineLimit) {
        held.text.shrink_to_fit();  // one huge write keeps no huge buffer
    }
    return whole;
}

HeldLine* newHeldLine();

// The task's held line lives from its first trace write to the task's end, when what it holds goes
// on. Afterwards (a later thread-exit destructor writing) the task writes straight through.
struct HeldLineOwner {
    HeldLine* line = nullptr;
    ~HeldLineOwner();
};

thread_local HeldLineOwner tHeldOwner;
thread_local HeldLine* tHeld = nullptr;
thread_local bool tHeldGone = false;

HeldLine* newHeldLine() {
    auto* held = new HeldLine;
    held->text.reserve(256);
    HeldLines& all = heldLines();
    lockHeldLines(all);
    all.lines.push_back(held);
    all.lock.clear(std::memory_order_release);
    tHeldOwner.line = held;
    return held;
}

HeldLineOwner::~HeldLineOwner() {
    if (line == nullptr) {
        return;
    }
    HeldLines& all = heldLines();
    lockHeldLines(all);
    auto const at = std::find(all.lines.begin(), all.lines.end(), line);
    if (at != all.lines.end()) {
        all.lines.erase(at);
    }
    all.lock.clear(std::memory_order_release);
    // Out of the list, the exit flush no longer reaches it.
    tHeld = nullptr;
    tHeldGone = true;
    if (!line->inside) {
        (void)handOn(*line, line->text.size());  // nobody is left to tell of a console that failed
    }
    delete line;
    line = nullptr;
}

// The calling task's held line, taken for its write; null when the task must write straight
// through.
class TaskLine {
  public:
    TaskLine() {
        HeldLine* held = tHeld;
        if (held == nullptr) {
            if (tHeldGone) {
                return;
            }
            held = tHeld = newHeldLine();
        }
        if (held->inside) {
            return;
        }
        while (held->busy.exchange(true, std::memory_order_acquire)) {
            std::this_thread::yield();  // the exit flush is handing this line on
        }
        held->inside = true;
        mHeld = held;
    }
    ~TaskLine() {
        if (mHeld != nullptr) {
            mHeld->inside = false;
            mHeld->busy.store(false, std::memory_order_release);
        }
    }
    TaskLine(TaskLine const&) = delete;
    TaskLine& operator=(TaskLine const&) = delete;

    HeldLine* get() const { return mHeld; }

  private:
    HeldLine* mHeld = nullptr;
};

}  // namespace

namespace trace_line {

std::streamsize write(std::streambuf* target, char const* s, std::streamsize n) {
    TaskLine task;
    HeldLine* const held = task.get();
    if (held == nullptr) {
        return target->sputn(s, n);
    }
    if (held->target != target) {
        // Another output stream's line goes on first, as it stands. Its writer was answered when
        // the line was held, so a short write has no caller left to tell.
        (void)handOn(*held, held->text.size());  // the writer of that line was answered already
        held->target = target;
        held->atLineStart = true;
    }
    bool whole = true;
    size_t finished = 0;  // held characters up to the last newline
    for (std::streamsize done = 0; done < n;) {
        if (held->atLineStart) {
            appendStamp(held->text);
            held->atLineStart = false;
        }
        auto const* newline = static_cast<char const*>(std::memchr(s + done, '\n', size_t(n - done)));
        std::streamsize const piece = newline != nullptr ? newline - (s + done) + 1 : n - done;
        held->text.append(s + done, size_t(piece));
        done += piece;
        if (newline != nullptr) {
            held->atLineStart = true;
            finished = held->text.size();
            if (finished >= kHeldLineLimit) {
                whole = handOn(*held, finished) && whole;
                finished = 0;
            }
        }
    }
    whole = handOn(*held, held->text.size() >= kHeldLineLimit ? held->text.size() : finished) && whole;
    return whole ? n : 0;
}

int sync(std::streambuf* target) {
    bool whole = true;
    {
        TaskLine task;
        HeldLine* const held = task.get();
        if (held != nullptr && held->target == target) {
            whole = handOn(*held, held->text.size());
        }
    }
    return target->pubsync() == 0 && whole ? 0 : -1;
}

void handOnAll() {
    HeldLines& all = heldLines();
    // Bounded: the task that holds the list may be this one, stopped by a signal.
    for (int attempt = 0; all.lock.test_and_set(std::memory_order_acquire); ++attempt) {
        if (attempt == 1000) {
            return;
        }
        std::this_thread::yield();
    }
    for (HeldLine* held : all.lines) {
        if (held->busy.exchange(true, std::memory_order_acquire)) {
            continue;  // that task is writing; waiting could be waiting for ever
        }
        if (held->target != nullptr) {
            (void)handOn(*held, held->text.size());  // the process is ending: nobody to tell
        }
        held->busy.store(false, std::memory_order_release);
    }
    all.lock.clear(std::memory_order_release);
}

}  // namespace trace_line

namespace {
// The exit paths that end with _exit run the flush hooks; a plain exit() runs atexit's.
[[maybe_unused]] bool const heldLinesHooked =
    exitFlushHookAdd(trace_line::handOnAll) == OK && std::atexit(trace_line::handOnAll) == 0;
}  // namespace

Trace::Trace(std::string const& group, std::string const& traceName, std::string const& traceType,
             bool enabled)
    : mGroupName(group), mTraceName(traceName), mTraceType(traceType) {
    static std::ios_base::Init const standardStreamsReady;
    SetTracing(enabled);
    if (enabled) {
        std::cout << "Trace created enabled: " << group << ":" << traceName << ":" << traceType << std::endl;
    }
    TraceRegistry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.traces.push_back(this);
}

Trace::~Trace() {
    TraceRegistry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto const at = std::find(r.traces.begin(), r.traces.end(), this);
    if (at != r.traces.end()) {
        r.traces.erase(at);
    }
}

std::ostream& Trace::getOutputStream() {
    return std::cout;
}

void Trace::SetTracing(bool on) {
    clear(on ? std::ios_base::goodbit : std::ios_base::eofbit);
}

namespace {
thread_local std::ostream* tEcho = nullptr;
}  // namespace

TraceEcho::TraceEcho(std::ostream& echo) : mPrevious(tEcho) {
    tEcho = &echo;
}

TraceEcho::~TraceEcho() {
    tEcho = mPrevious;
}

std::ostream* TraceEcho::current() {
    return tEcho;
}

Trace::int_type Trace::overflow(int_type c) {
    if (!IsTracing() || !IsEnabled()) {
        return c;
    }
    if (tEcho != nullptr && !traits_type::eq_int_type(c, traits_type::eof())) {
        tEcho->put(traits_type::to_char_type(c));
    }
    return StreamBuffer<std::ostream>::overflow(c);
}

std::streamsize Trace::xsputn(char const* s, std::streamsize n) {
    if (!IsTracing() || !IsEnabled()) {
        return n;
    }
    if (tEcho != nullptr) {
        tEcho->write(s, n);
    }
    return StreamBuffer<std::ostream>::xsputn(s, n);
}

void Trace::ListTraces(std::ostream& out) {
    TraceRegistry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    std::stable_sort(r.traces.begin(), r.traces.end(), [](Trace const* a, Trace const* b) {
        return lowered(a->mGroupName) < lowered(b->mGroupName);
    });
    out << "Debug tracing is globally " << stateWord(IsEnabled()) << "\n";
    out << "Traces defined:"
        << "\n";
    for (Trace const* trace : r.traces) {
        printTrace(out, *trace);
    }
    out << "End of Traces list"
        << "\n";
}

void tracef(Trace& trace, char const* format, ...) {
    va_list args;
    va_start(args, format);
    vtracef(trace, format, args);
    va_end(args);
}

void vtracef(Trace& trace, char const* format, va_list args) {
    if (!trace.IsTracing() || !Trace::IsEnabled()) {
        return;
    }
    char text[4096];
    std::vsnprintf(text, sizeof text, format, args);
    text[sizeof text - 1] = '\0';
    trace << text;
}

void dbgPrintf(char const* unit, char const* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // One write, so that another task's output cannot land between the unit and the message.
    std::string line = std::string(unit) + ": " + text;
    dbgStream.write(line.data(), std::streamsize(line.size()));
    dbgStream.flush();
}

int ListTracesCommandHandler(int /*argc*/, char** /*argv*/, std::ostream& out) {
    Trace::ListTraces(out);
    return 0;
}

int TraceCommandHandler(int argc, char** argv, std::ostream& out) {
    if (argc == 2 && std::strncmp(argv[1], "list", 4) == 0) {
        Trace::ListTraces(out);
        return 0;
    }
    if (argc != 2 && argc != 3) {
        out << "Too many or too few parameters\n"
            << "trace list - list all traces\n"
            << "trace <GroupName:TraceName:TraceType> on|off\n";
        return -1;
    }
    bool on = false;
    if (argc == 3) {
        if (std::strncmp(argv[2], "on", 2) == 0) {
            on = true;
        } else if (std::strncmp(argv[2], "off", 3) != 0) {
            out << "Unknown parameter " << argv[2] << "\n";
            return -1;
        }
    }
    char* const group = argv[1];
    char* const firstColon = std::strchr(group, ':');
    char* const secondColon = firstColon != nullptr ? std::strchr(firstColon + 1, ':') : nullptr;
    if (secondColon == nullptr) {
        out << "Missing colon, use format GroupName:TraceName:TraceType (where the colons are required even "
               "if "
               "a given field is empty)\n";
        return -1;
    }
    *firstColon = '\0';
    *secondColon = '\0';
    char const* const name = firstColon + 1;
    char const* const type = secondColon + 1;

    bool matched = false;
    TraceRegistry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    for (Trace* trace : r.traces) {
        if (!fieldMatches(group, trace->GetGroupName()) || !fieldMatches(name, trace->GetTraceName()) ||
            !fieldMatches(type, trace->GetTraceType())) {
            continue;
        }
        matched = true;
        if (argc == 3) {
            trace->SetTracing(on);
        }
        printTrace(out, *trace);
    }
    if (!matched) {
        out << "No matching streams found\n";
        return -1;
    }
    return 0;
}

int TracingCommandHandler(int argc, char** argv, std::ostream& out) {
    if (argc == 1) {
        out << "Debug tracing is globally " << stateWord(Trace::IsEnabled()) << "\n";
        return 0;
    }
    if (argc > 2) {
        out << "Too many parameters\n";
        return -1;
    }
    if (std::strncmp(argv[1], "on", 2) == 0) {
        Trace::m_enabled = true;
    } else if (std::strncmp(argv[1], "off", 3) == 0) {
        Trace::m_enabled = false;
    } else {
        out << "Unknown parameter " << argv[1] << "\n";
        return -1;
    }
    out << "Debug tracing is now globally " << stateWord(Trace::IsEnabled()) << "\n";
    return 0;
}

static ConsoleCommand listTracesCommand("listTraces", "Lists all registered debug traces",
                                        ListTracesCommandHandler);
static ConsoleCommand traceCommand(
    "trace",
    "Displays/sets status of individual/group traces.\n"
    "                  For an individual stream use the form \"group:name:type\"",
    TraceCommandHandler);
static ConsoleCommand tracingCommand("tracing", "Displays/sets status of debug tracing globally",
                                     TracingCommandHandler);
