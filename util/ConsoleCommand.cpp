/*
 * Keeps the console commands in one locked registry and runs them by name. A command object enters
 * itself when constructed and leaves when destroyed. ExecuteCommand finds the handler under the
 * lock and calls it after releasing it. parseCommandLine splits a typed line into the argc and
 * argv form that ExecuteCommand takes.
 */
#include "util/ConsoleCommand.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <mutex>
#include <ostream>
#include <vector>

#include "platform/Clock.h"
#include "util/LocalTime.h"
#include "util/Trace.h"

namespace {

// The registry, sorted by lower-cased name. Built on first use and never destroyed, so commands
// may be constructed and destroyed in any order of static initialisation and exit.
struct CommandRegistry {
    std::mutex lock;
    std::vector<ConsoleCommand*> commands;
};

// While this is null, commands run without an event log entry.
std::atomic<ConsoleCommand::RunLog> runLog{nullptr};

CommandRegistry& registry() {
    static CommandRegistry* const instance = new CommandRegistry;
    return *instance;
}

std::string lowered(std::string const& text) {
    std::string result(text);
    for (char& c : result) {
        // The cast matters: tolower is undefined for a negative char other than EOF.
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

bool beginsWith(char const* word, char const* prefix) {
    return std::strncmp(word, prefix, std::strlen(prefix)) == 0;
}

void announce(char const* name, std::ostream& out) {
    out << "Executing command '" << name << "' @ " << formatLocalTimeNow("%a %b %d %H:%M:%S %Y") << "\n";
    // Flushed so that the line is out before the handler starts.
    out.flush();
}

// Needs at least one word, which ExecuteCommand has checked. The exclusions are prefixes, so a
// name such as "eventlog" is skipped too. Each word is followed by a blank: `show 1` is logged as
// 'show 1 '.
void logToEventLog(int argc, char** argv) {
    ConsoleCommand::RunLog const log = runLog.load();
    if (log == nullptr || beginsWith(argv[0], "event") || beginsWith(argv[0], "help")) {
        return;
    }
    std::string line = "KOV: executing command '";
    for (int i = 0; i < argc; ++i) {
        line += argv[i];
        line += ' ';
    }
    line += "'";
    log(line.c_str());
}

// Stores one finished word as the next element of argv.
void storeWord(std::string const& word, int& argc, char** argv) {
    // Ownership of this new[] array passes to the caller of parseCommandLine through argv.
    char* const copy = new char[word.size() + 1];
    std::memcpy(copy, word.c_str(), word.size() + 1);
    argv[argc++] = copy;
}

}  // namespace

ConsoleCommand::ConsoleCommand(char const* name, char const* help, ConsoleCommandHandler handler)
    : mName(name != nullptr ? name : ""), mHelp(help != nullptr ? help : ""), mHandler(handler) {
    CommandRegistry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    std::string const key = lowered(mName);
    // upper_bound places a command after those with an equal lower-cased name, so of two identical
    // names ExecuteCommand finds the one registered first.
    auto const at =
        std::upper_bound(r.commands.begin(), r.commands.end(), key,
                         [](std::string const& k, ConsoleCommand const* c) { return k < lowered(c->mName); });
    r.commands.insert(at, this);
}

ConsoleCommand::~ConsoleCommand() {
    CommandRegistry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    // Searched by address, since several commands may share a name.
    auto const at = std::find(r.commands.begin(), r.commands.end(), this);
    if (at != r.commands.end()) {
        r.commands.erase(at);
    }
}

void ConsoleCommand::SetRunLog(RunLog log) {
    runLog.store(log);
}

void ConsoleCommand::ListCommands(std::ostream& out) {
    CommandRegistry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    out << "Commands defined:\n";
    for (ConsoleCommand const* command : r.commands) {
        out << command->mName << " : ";
        // Pads short names to a common column: "help" gets 11 blanks, a 14-character name one. The
        // test also keeps the unsigned subtraction from wrapping for long names.
        if (command->mName.size() <= 14) {
            out << std::string(15 - command->mName.size(), ' ');
        }
        out << command->mHelp << "\n";
    }
    out << "End of Command list\n";
}

// Returns -1 for an empty command, an unknown name or a null handler, otherwise the handler's own
// result. The name must match in case, although the registry is sorted without regard to it.
int ConsoleCommand::ExecuteCommand(int argc, char** argv, std::ostream& out) {
    if (argc < 1) {
        dbgPrintf("ConsoleCommand", "Command string empty\n");
        return -1;
    }
    ConsoleCommandHandler handler = nullptr;
    {
        CommandRegistry& r = registry();
        std::lock_guard<std::mutex> hold(r.lock);
        for (ConsoleCommand const* command : r.commands) {
            if (command->mName == argv[0]) {
                handler = command->mHandler;  // copied: the handler runs without the lock
                break;
            }
        }
    }
    if (handler == nullptr) {
        out << "Command '" << argv[0] << "' not found\n";
        return -1;
    }
    announce(argv[0], out);
    logToEventLog(argc, argv);
    // Called without the registry lock because a handler may need it: the help handler takes it in
    // ListCommands, and the mutex is not recursive.
    return handler(argc, argv, out);
}

int HelpCommandHandler(int /*argc*/, char** /*argv*/, std::ostream& out) {
    ConsoleCommand::ListCommands(out);
    return 0;
}

// Splits at blanks only; double quotes keep blanks inside a word, so `set "a b" 3` gives three
// words and `""` an empty one. argv needs room for kMaxCommandWords entries. On false, argv still
// holds the argc words stored so far.
bool parseCommandLine(char* line, int& argc, char** argv) {
    argc = 0;
    std::string word;
    bool open = false;    // a word is being gathered
    bool quoted = false;  // ... inside double quotes
    for (char const* p = line; *p != '\0'; ++p) {
        char const c = *p;
        if (quoted) {
            if (c == '"') {
                storeWord(word, argc, argv);
                open = quoted = false;
            } else {
                word += c;
            }
        } else if (c == ' ') {
            if (open) {
                storeWord(word, argc, argv);
                open = false;
            }
        } else if (c == '"') {
            word.clear();  // what an unquoted word gathered so far gives way to the quoted one
            open = quoted = true;
        } else {
            if (!open) {
                word.clear();
                open = true;
            }
            word += c;
        }
        // Checked after storing, so a line that reaches kMaxCommandWords words is already refused,
        // and nothing is written past that many entries.
        if (argc >= kMaxCommandWords) {
            return false;
        }
    }
    if (open) {
        storeWord(word, argc, argv);
        if (argc >= kMaxCommandWords) {
            return false;
        }
    }
    // An unclosed quote fails the line, though its word has been stored above.
    return !quoted;
}

static ConsoleCommand helpCommand(
    "help",
    "Displays all commands registered with the ConsoleCommand class along with their "
    "description",
    HelpCommandHandler);
