// What the region manager's source files share. Internal to region/*.cpp.
#pragma once

#include "util/Trace.h"

namespace rm {

inline bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}

}  // namespace rm
