// The console command registry: every named console command of every subsystem joins it by being
// constructed, and a command line becomes a call of its handler here. Commands are registered from
// static constructors and at run time from any task; the registry has its own lock, and a handler
// runs without it, so a handler may register or remove commands itself. It belongs to the core
// runtime, so that every layer can register; the event log that hears of executed commands
// registers itself (SetRunLog).
#pragma once

#include <iosfwd>
#include <string>

// argv holds argc words, the command name as typed first; all output goes to out. 0 for success,
// -1 (as a rule) for a usage error or failure.
typedef int (*ConsoleCommandHandler)(int argc, char** argv, std::ostream& out);

class ConsoleCommand {
  public:
    // Copies both texts and enters the command in the registry, kept sorted by name compared
    // case-insensitively; commands of equal names stay in registration order. The same name may
    // be registered more than once.
    ConsoleCommand(char const* name, char const* help, ConsoleCommandHandler handler);
    // Removes this command's own entry.
    ~ConsoleCommand();
    ConsoleCommand(ConsoleCommand const&) = delete;
    ConsoleCommand& operator=(ConsoleCommand const&) = delete;

    // "Commands defined:", one line per command (help text in column 19 for names shorter than 15
    // characters), "End of Command list".
    static void ListCommands(std::ostream& out);

    // Runs one split line: the handler's result, or -1 when argc is below 1 or no command has the
    // name of the first word (compared exactly). The run is announced on out and, unless the name
    // begins with "event" or "help", posted to the event log.
    static int ExecuteCommand(int argc, char** argv, std::ostream& out);

    // Where a run is posted: "KOV: executing command '" and the words, each followed by a blank,
    // then "'". The event log registers it from a static constructor; until then nothing is posted.
    typedef void (*RunLog)(char const* line);
    static void SetRunLog(RunLog log);

    std::string const& GetName() const { return mName; }
    std::string const& GetHelp() const { return mHelp; }

  private:
    std::string mName;
    std::string mHelp;
    ConsoleCommandHandler mHandler;
};

int HelpCommandHandler(int argc, char** argv, std::ostream& out);

// The most words a line may have plus one: argv must have room for this many pointers.
constexpr int kMaxCommandWords = 100;

// Splits a line at blanks; double quotes group words. Each word is a new char[] the caller frees
// with delete[]. argc is the number of words stored, also on failure. False when the line ends
// inside a quote (the open word is still stored) or reaches 100 words.
bool parseCommandLine(char* line, int& argc, char** argv);
