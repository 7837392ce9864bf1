// kovbox's side of a change to the box: a running kovd is told through control.sock (its driver
// acts at once and records the change in the state file); without kovd the state file alone is
// changed, and kovd reads it once it listens on control.sock. Messages go to standard error. One
// call at a time per box.
#pragma once

#include <functional>
#include <string>

class BoxState;

// Sends `line` to kovd: 0 when kovd took it, 1 when it refused it (or could not be reached for
// another reason than not running), -1 when kovd is not running.
int boxTellKovd(const std::string& dir, const std::string& line);
// Changes the state file, for a kovd that is not running (it reads the file once it listens on
// control.sock): 0, or 1 when the file cannot be read or written, or when a kovd that has come up
// meanwhile could not read it again.
int boxStateUpdate(const std::string& dir, const std::function<void(BoxState&)>& change);
// Sets one key of the state file, as boxStateUpdate does.
int boxStateSet(const std::string& dir, const std::string& key, const std::string& value);
// Prints "kovbox: " and the message on standard error; answers `status`.
int boxFail(const std::string& message, int status = 1);
// A command line kovbox cannot take: "kovbox: " and the message naming what is wrong, with the
// usage hint, on one line of standard error; answers 2.
int boxUsage(const std::string& message);
// A sub-command's words that do not fit its usage: names argv[bad], the first that does not fit,
// before the usage (the usage alone when bad is argc: words are missing); answers 2.
int boxWrongWord(int argc, char** argv, int bad, const std::string& usage);

// kovbox's exit status for a command line it cannot take.
constexpr int kBoxExitUsage = 2;
