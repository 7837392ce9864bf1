// What the error policy's units write: whole lines onto its traces and the event log. Each line is
// built first and written at once, so lines of several tasks do not mix and no task's stream
// format leaks into another's. Any task; posting to the event log takes the event log's lock, so a
// caller must not hold "lEPMLock".
#pragma once

#include <string>

class Trace;

namespace epm {

// Whether the trace would print anything now: callers skip building a line that nobody sees.
bool tracing(Trace& trace);
// The line and a line end on the trace.
void traceLine(Trace& trace, std::string const& line);
// Posts the line to the event log, once the system has one.
void postEvent(std::string const& line);

}  // namespace epm
