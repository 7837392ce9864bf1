// The layout manager's error trace: the source position ("%s:%u ", the file's name and the line),
// then the message, on lmTraceErrorFlow, written only while tracing is on. Any task may write it.
#pragma once

#include "util/Trace.h"
#include "util/Traces.h"

#define LM_ERROR_TRACE(...)                                                    \
    do {                                                                       \
        tracef(lmTraceErrorFlow, "%s:%u ", __FILE_NAME__, unsigned(__LINE__)); \
        tracef(lmTraceErrorFlow, __VA_ARGS__);                                 \
    } while (0)
