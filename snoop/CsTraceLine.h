// One line on a scavenger trace channel: its parts written in order and the line ended and flushed,
// nothing formatted while the channel is off. Any task; traces take no lock.
#pragma once

#include <ostream>

#include "cat/ClusterScavengerTraces.h"

template <class... Parts>
void csTraceLine(Trace& trace, Parts const&... parts) {
    if (csTracing(trace)) {
        (trace << ... << parts) << std::endl;
    }
}
