// The argument tests of the console commands' handlers: a prefix, a whole word, a number.
#pragma once

#include <cstdlib>
#include <cstring>

namespace debugcmd {

// The leading bytes of `arg` are `key` ("begins with").
inline bool begins(char const* arg, char const* key) {
    return std::strncmp(arg, key, std::strlen(key)) == 0;
}
// `arg` is `key`, its terminating zero compared too ("equals").
inline bool equals(char const* arg, char const* key) {
    return std::strcmp(arg, key) == 0;
}
// A whole number with the base taken from its prefix ("0x" hexadecimal, a leading 0 octal, else
// decimal).
inline bool parseNumber(char const* text, unsigned long long& value) {
    char* end = nullptr;
    value = std::strtoull(text, &end, 0);
    return end != text && *end == '\0';
}

}  // namespace debugcmd
