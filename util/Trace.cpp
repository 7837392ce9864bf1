#include "util/Trace.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <vector>

#include "platform/Clock.h"
#include "util/ConsoleCommand.h"
#include "util/LocalTime.h"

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

void writeTraceStamp(std::ostream& out) {
    std::string const stamp = formatLocalTimeNow("%F,%T: ");
    if (!stamp.empty()) {
        out << stamp;
    }
}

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
    dbgStream << unit << ": " << text;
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
