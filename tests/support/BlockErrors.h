// The disk error reports as the error policy prints them on the console, read back from what a
// test captured (see ConsoleTap.h): one "EPM::blockError: TYPE error on physical disk ..." line a
// report, whatever became of it.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "util/StatusCode.h"

namespace kovtest {

struct BlockError {
    std::string type;  // as printed: "HARD READ", "SLOT HAS BEEN POWER CYCLED", ...
    unsigned slot = 0;
    unsigned long long lba = 0;
    unsigned long length = 0;
    std::string status;             // as printed: "StatusCode::MediaError"
    unsigned long timeoutTime = 0;  // milliseconds
    bool deferred = false;
};

inline std::string printed(StatusCode const& code) {
    std::ostringstream out;
    out << code;
    return out.str();
}

// The reports in the order they were printed; a line cut short is left out.
inline std::vector<BlockError> blockErrors(std::string const& text) {
    static std::string const head = "EPM::blockError: ";
    static std::string const body = " error on physical disk ";
    std::vector<BlockError> out;
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        size_t const end = text.find('\n', at);
        std::string const line =
            text.substr(at + head.size(), end == std::string::npos ? end : end - at - head.size());
        size_t const split = line.find(body);
        if (split == std::string::npos) {
            continue;
        }
        BlockError e;
        e.type = line.substr(0, split);
        char status[128] = {};
        if (std::sscanf(line.c_str() + split + body.size(),
                        "%u at LBA = 0x%llx length = 0x%lx StatusCode = %127s timeoutTime = %lums", &e.slot,
                        &e.lba, &e.length, status, &e.timeoutTime) != 5) {
            continue;
        }
        e.status = status;
        e.deferred = line.size() >= 13 && line.compare(line.size() - 13, 13, " NOT DEFERRED") != 0;
        out.push_back(e);
    }
    return out;
}

}  // namespace kovtest
