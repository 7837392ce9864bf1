// The error trace of the zone table and the zone manager: the source position ("%s:%u ", the file's
// name and the line), then the message, on zoneTraceErrorFlow, written only while tracing is on.
// Any task may write it.
#pragma once

#include "util/Trace.h"
#include "util/Traces.h"

#define ZONE_ERROR_TRACE(...)                                                    \
    do {                                                                         \
        tracef(zoneTraceErrorFlow, "%s:%u ", __FILE_NAME__, unsigned(__LINE__)); \
        tracef(zoneTraceErrorFlow, __VA_ARGS__);                                 \
    } while (0)
