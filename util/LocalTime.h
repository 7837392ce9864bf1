// Local-time texts of the virtual wall clock, for stamps and headings. No shared state.
#pragma once

#include <ctime>
#include <string>

// `when` in local time formatted by strftime with `format` (empty when that gives nothing).
std::string formatLocalTime(std::time_t when, char const* format);
// The same for the wall clock now.
std::string formatLocalTimeNow(char const* format);
