// The cluster scavenger's four trace channels, group "scavenger", category "flow": the host
// partition model and the host write monitor write to them as well. The error channel is created
// enabled, the verbose ones disabled. Written from any task without a lock, like every trace.
// They stay in cat/ although the scavenger is in snoop/: hostfs/, below snoop/, writes them too.
#pragma once

#include "util/Trace.h"

extern Trace csTraceVrblFlow;
extern Trace csTraceVrbmFlow;
extern Trace csTraceVrbhFlow;
extern Trace csTraceAllError;

// Whether a writer may write to the trace now: the global switch and the trace's own.
inline bool csTracing(Trace const& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}
