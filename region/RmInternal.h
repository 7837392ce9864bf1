// What the region manager's source files share. Internal to region/*.cpp.
#pragma once

#include <string>

#include "util/Trace.h"

namespace rm {

inline bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}

// The text posted to the event log, when there is one.
void postEvent(std::string const& text);

}  // namespace rm
