// Runs one console line through the registry, as the debug request server does, for the tests of
// units that register commands.
#pragma once

#include <sstream>
#include <string>
#include <utility>

#include "util/ConsoleCommand.h"

namespace kovtest {

// The command's result and what it printed after its "Executing command" line.
inline std::pair<int, std::string> runCommand(std::string line) {
    char* argv[kMaxCommandWords];
    int argc = 0;
    parseCommandLine(line.data(), argc, argv);
    std::ostringstream out;
    int const result = ConsoleCommand::ExecuteCommand(argc, argv, out);
    while (argc > 0) {
        delete[] argv[--argc];
    }
    std::string const text = out.str();
    size_t const end = text.find('\n');
    return {result, text.rfind("Executing command '", 0) == 0 && end != std::string::npos
                        ? text.substr(end + 1)
                        : text};
}

}  // namespace kovtest
