// The platform's clocks. The system reads the wall clock only through these calls, so that the
// virtual wall clock can move it without touching the host's clock.
#pragma once

#include <ctime>

namespace os {

// Seconds since the epoch on the virtual wall clock; also stored through `t` when it is not null.
std::time_t time(std::time_t* t);

}  // namespace os
