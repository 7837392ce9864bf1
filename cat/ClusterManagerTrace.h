// The cluster manager's error trace: "ClusterManager:<line> " and the message on cmTraceErrorFlow,
// written only while tracing is on. Any task may write it.
#pragma once

#include "util/Trace.h"
#include "util/Traces.h"

#define CM_ERROR_AT(format, ...) \
    tracef(cmTraceErrorFlow, "%s:%u " format, "ClusterManager", __LINE__ __VA_OPT__(, ) __VA_ARGS__)
