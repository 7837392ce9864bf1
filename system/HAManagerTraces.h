// The host application manager's trace channels, group "hostappmanager": the request dispatcher,
// the pages and the settings write to them. The verbose ones are created disabled, the others
// enabled. Written from "tMgmt" without a lock, like every trace.
#pragma once

#include "util/Trace.h"

extern Trace hostAppTraceVRBHData;
extern Trace hostAppTraceVRBHFlow;
extern Trace hostAppTraceVRBMFlow;
extern Trace hostAppTraceVRBLFlow;
extern Trace hostAppTraceAllInfo;
extern Trace hostAppTraceErrorFlow;

// Whether a writer may write to the trace now: the global switch and the trace's own.
inline bool hamTracing(Trace const& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}
