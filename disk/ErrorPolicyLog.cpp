/*
 * Sends finished lines to a trace or the event log; a line is dropped quietly when its trace is
 * off or the system has no event log.
 */
#include "disk/ErrorPolicyLog.h"

#include <ostream>

#include "services/EventLog.h"
#include "services/SystemContext.h"
#include "util/Trace.h"

namespace epm {

bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}

void traceLine(Trace& trace, std::string const& line) {
    if (tracing(trace)) {
        trace << line + "\n" << std::flush;
    }
}

void postEvent(std::string const& line) {
    if (EventLogManager* log = SystemContext::GetInstance()->eventLogManager()) {
        (void)log->PostEvent(line.c_str());  // never fails
    }
}

}  // namespace epm
