// Running the box's programs (kov, kovbox) as a person does, and reading what they print: the
// output of one run, the data bytes of a kovbox mgmt answer, the checkpoints of a start.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "support/Helpers.h"

namespace kovtest {

// What one run of `program` on the box printed (through a file beside the box); its exit status
// in `status` (99 when it did not exit, -1 when it could not start).
inline std::string runOnBox(std::string const& box, char const* program,
                            std::vector<std::string> const& words, int* status = nullptr) {
    std::vector<std::string> argv{programPath(program)};
    argv.insert(argv.end(), words.begin(), words.end());
    std::string const out = box + "/../run.out";
    ::unlink(out.c_str());
    Child child;
    int code = -1;
    if (child.start(argv, {{"KOV_BOX", box}}, out)) {
        int const ended = child.wait(60);
        code = WIFEXITED(ended) ? WEXITSTATUS(ended) : 99;
    }
    if (status != nullptr) {
        *status = code;
    }
    return code >= 0 ? readText(out) : std::string();
}

// The data lines of kovbox mgmt's output as bytes.
inline std::vector<uint8_t> mgmtData(std::string const& printed) {
    std::vector<uint8_t> bytes;
    size_t at = printed.find(" bytes\n");
    for (at = at == std::string::npos ? printed.size() : at + 7; at + 1 < printed.size(); ++at) {
        if (std::isxdigit(static_cast<unsigned char>(printed[at]))) {
            bytes.push_back(uint8_t(std::stoul(printed.substr(at, 2), nullptr, 16)));
            ++at;
        }
    }
    return bytes;
}

// The checkpoints a start printed with the bar, in order.
inline std::vector<std::string> checkpointsPrinted(std::string const& printed) {
    std::vector<std::string> names;
    for (size_t at = printed.find("\t["); at != std::string::npos; at = printed.find("\t[", at + 1)) {
        size_t const start = printed.rfind(": ", at) + 2;
        names.push_back(printed.substr(start, at - start));
    }
    return names;
}

}  // namespace kovtest
