/*
 * Runs shell command lines through a pipe and collects what they print; the tool check is itself
 * such a run, judged by exit status alone.
 */
#include "support/Tools.h"

#include <sys/wait.h>

#include <cstdio>

namespace kovtest {

namespace {

char const* const kSystemPath = "PATH=\"$PATH:/usr/sbin:/sbin\" ";

}  // namespace

// A shell that could not be started gives -1, so it also counts as a missing tool.
bool HaveTool(char const* name) {
    int status = 0;
    RunTool(std::string("command -v ") + name, &status);
    return status == 0;
}

std::string RunTool(std::string const& command, int* status) {
    std::string const line = kSystemPath + command + " 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    std::string output;
    if (pipe == nullptr) {
        if (status != nullptr) {
            *status = -1;
        }
        return output;
    }
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, got);
    }
    int const result = ::pclose(pipe);
    // pclose returns a wait status, not the exit code: exit 3 is unpacked to 3, death by a signal
    // becomes -1.
    if (status != nullptr) {
        *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    }
    return output;
}

}  // namespace kovtest
