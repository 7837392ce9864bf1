// Runs one console command line in the test's process as the debug console runs it, for tests of
// any folder that check what a command prints.
#pragma once

#include <sstream>
#include <string>

#include "util/ConsoleCommand.h"

namespace kovtest {

// The line split into words and executed: the handler's answer in `answer`, and everything written
// to the command's stream, the announcing line first.
inline std::string runConsoleLine(std::string line, int& answer) {
    int argc = 0;
    char* argv[kMaxCommandWords] = {};
    parseCommandLine(line.data(), argc, argv);
    std::ostringstream out;
    answer = ConsoleCommand::ExecuteCommand(argc, argv, out);
    for (int i = 0; i < argc; ++i) {
        delete[] argv[i];
    }
    return out.str();
}

}  // namespace kovtest
