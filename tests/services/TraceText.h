// What the trace streams printed, without the time stamp ("%F,%T: ") that begins each line.
#pragma once

#include <regex>
#include <string>

inline std::string unstamped(std::string const& printed) {
    static std::regex const stamp("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2},[0-9]{2}:[0-9]{2}:[0-9]{2}: ");
    return std::regex_replace(printed, stamp, "$1");
}
