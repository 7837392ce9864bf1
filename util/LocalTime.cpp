/*
 * Formats a given time, or the current one, as local-time text.
 */
#include "util/LocalTime.h"

#include "platform/Clock.h"

std::string formatLocalTime(std::time_t when, char const* format) {
    std::tm local{};
    os::localtime_r(&when, &local);
    char text[128];
    size_t const length = std::strftime(text, sizeof text, format, &local);
    // A result over 127 characters gives length 0 and unspecified buffer contents, so the length
    // bounds the copy.
    return std::string(text, length);
}

std::string formatLocalTimeNow(char const* format) {
    return formatLocalTime(os::time(nullptr), format);
}
