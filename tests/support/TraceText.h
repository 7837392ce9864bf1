// What the trace streams printed, without the time stamp ("%F,%T: ", 21 characters) that begins
// each of their lines.
#pragma once

#include <cctype>
#include <string>

inline bool isTraceStamp(std::string const& text, size_t at) {
    static char const shape[] = "dddd-dd-dd,dd:dd:dd: ";
    for (size_t i = 0; shape[i] != '\0'; ++i) {
        char c = at + i < text.size() ? text[at + i] : '\0';
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) {
            return false;
        }
    }
    return true;
}

inline std::string unstamped(std::string const& printed) {
    std::string text;
    for (size_t line = 0; line < printed.size();) {
        size_t start = isTraceStamp(printed, line) ? line + 21 : line;
        size_t end = printed.find('\n', start);
        end = end == std::string::npos ? printed.size() : end + 1;
        text.append(printed, start, end - start);
        line = end;
    }
    return text;
}

// How often piece occurs in text (overlapping occurrences counted).
inline size_t countOf(std::string const& text, std::string const& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++n;
    }
    return n;
}
