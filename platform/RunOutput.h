// What `kovbox run` does with kovd's output (standard output and error, through one pipe): all of
// it goes to the box's log, kovd.log, as it comes; the terminal shows only the lines a person
// needs, or, when verbose, all of it as it comes (a prompt without its newline too).
#pragma once

#include <string>
#include <string_view>

enum class RunShown { None, Out, Err };

// Where the terminal shows one line of kovd's output (without its newline), and what of it:
// `shown` is the line, or its end from kovd's own message on when that message ran into the
// middle of a console line. Lines kovd writes to standard error go there.
RunShown runLineShown(std::string_view line, std::string* shown);

// Reads kovd's output from `from` to its end: every byte into `log` as it is read, and to the
// terminal what it shows (everything on standard output when verbose). The log is synced at the
// end.
void runPumpOutput(int from, int log, bool verbose);

// The box's log of kovd's output.
std::string runLogPath(std::string const& boxDir);
