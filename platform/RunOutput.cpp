#include "platform/RunOutput.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

enum class Where {
    LineStart,      // the line begins with it
    Message,        // kovd's own message: shown from where it begins, also inside a console line
    Anywhere,       // the line holds it
    EventStart,     // an event-log entry's text begins with it
    EventAnywhere,  // an event-log entry's text holds it
};

struct ShownLine {
    char const* text;
    Where where;
    RunShown to;
};

// The lines a person needs, and nothing else: kovd's own lines (ready, stopping, why a start
// failed), fatal errors and assertion failures, why the last run ended or a start loaded no pack,
// and the events of the array's life.
constexpr ShownLine kShown[] = {
    {"kovd: ", Where::Message, RunShown::Err},
    {"kovd platform: ", Where::Message, RunShown::Err},
    {"kovbox: ", Where::LineStart, RunShown::Err},
    {"fatal error 0x", Where::Message, RunShown::Err},
    {"out of memory allocating ", Where::LineStart, RunShown::Err},
    {"usage: ", Where::LineStart, RunShown::Err},  // an option kovd does not take
    {"USE STANDANLONE WIPEDISK PROGRAM", Where::LineStart, RunShown::Out},
    {"Assertion failed: ", Where::Anywhere, RunShown::Out},
    {"SystemManager Initialize failed", Where::Anywhere, RunShown::Out},
    {"System reboot initiated by RTP", Where::Anywhere, RunShown::Out},
    // The reason the last run ended, posted at this start.
    {"RebootReason=", Where::EventAnywhere, RunShown::Out},
    {"Unexpected reboot - possible OS crash", Where::EventAnywhere, RunShown::Out},
    {"Assert@", Where::EventAnywhere, RunShown::Out},
    {"NO DISKS FOUND DURING PACK DISCOVERY", Where::EventAnywhere, RunShown::Out},
    {"NO LOADABLE DISK PACK FOUND", Where::EventAnywhere, RunShown::Out},
    // Disk in and out, the rebuild, capacity and temperature.
    {"SM: add physical disk ", Where::EventStart, RunShown::Out},
    {"SM: remove physical disk ", Where::EventStart, RunShown::Out},
    {"LM: rebuild initiated ", Where::EventStart, RunShown::Out},
    {"LM: rebuild completed ", Where::EventStart, RunShown::Out},
    {"Capacity: ", Where::EventStart, RunShown::Out},
    {"LM: Degraded Relayout aborting since red capacity threshold exceeded", Where::EventStart,
     RunShown::Out},
    {"Critical Temp Exceeded", Where::EventStart, RunShown::Out},
    {"******** HALTING SYSTEM DUE TO OVERTEMP CONDITION", Where::EventStart, RunShown::Out},
};

// Lines of kovd's own that only the log keeps: one a client, so many on a busy host.
constexpr char const* kLogOnly[] = {"kovd: NBD client "};

constexpr size_t kLongestLine = 64 * 1024;  // a longer run without a newline is shown as a line

// An event-log entry's echo on the console: "ELM: " and the entry's time, then ": " and its text.
bool eventText(std::string_view line, std::string_view* text) {
    size_t const elm = line.find("ELM: ");
    if (elm == std::string_view::npos) {
        return false;
    }
    size_t const colon = line.find(": ", elm + 5);
    if (colon == std::string_view::npos) {
        return false;
    }
    *text = line.substr(colon + 2);
    return true;
}

void writeAll(int fd, char const* data, size_t size) {
    while (size > 0) {
        ssize_t const n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // a terminal gone away loses what it would have shown; the log keeps it
        }
        data += n;
        size -= size_t(n);
    }
}

void showLine(std::string_view line) {
    std::string shown;
    RunShown const to = runLineShown(line, &shown);
    if (to == RunShown::None) {
        return;
    }
    shown += '\n';
    writeAll(to == RunShown::Err ? STDERR_FILENO : STDOUT_FILENO, shown.data(), shown.size());
}

}  // namespace

RunShown runLineShown(std::string_view line, std::string* shown) {
    std::string_view text;
    bool const isEvent = eventText(line, &text);
    for (char const* quiet : kLogOnly) {
        if (line.find(quiet) != std::string_view::npos) {
            shown->clear();
            return RunShown::None;
        }
    }
    for (ShownLine const& s : kShown) {
        std::string_view const want = s.text;
        size_t at = std::string_view::npos;
        switch (s.where) {
            case Where::LineStart:
                at = line.substr(0, want.size()) == want ? 0 : std::string_view::npos;
                break;
            case Where::Message:
                at = line.find(want);
                break;
            case Where::Anywhere:
                at = line.find(want) != std::string_view::npos ? 0 : std::string_view::npos;
                break;
            case Where::EventStart:
                at = isEvent && text.substr(0, want.size()) == want ? 0 : std::string_view::npos;
                break;
            case Where::EventAnywhere:
                at = isEvent && text.find(want) != std::string_view::npos ? 0 : std::string_view::npos;
                break;
        }
        if (at != std::string_view::npos) {
            *shown = std::string(line.substr(at));
            return s.to;
        }
    }
    shown->clear();
    return RunShown::None;
}

void runPumpOutput(int from, int log, bool verbose) {
    std::vector<char> buffer(64 * 1024);
    std::string pending;
    for (;;) {
        ssize_t const n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        writeAll(log, buffer.data(), size_t(n));
        if (verbose) {
            writeAll(STDOUT_FILENO, buffer.data(), size_t(n));
            continue;
        }
        pending.append(buffer.data(), size_t(n));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            showLine(std::string_view(pending).substr(start, end - start));
        }
        pending.erase(0, start);
        if (pending.size() > kLongestLine) {
            showLine(pending);
            pending.clear();
        }
    }
    if (!pending.empty()) {
        showLine(pending);  // the last words of a process that ended mid-line
    }
    ::fdatasync(log);
}

std::string runLogPath(std::string const& boxDir) {
    return boxDir + "/kovd.log";
}
