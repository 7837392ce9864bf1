#include "cat/ClusterScavengerTraces.h"

// After the console trace, before any module that writes to them.
Trace csTraceVrblFlow __attribute__((init_priority(102))) ("scavenger", "vrbl", "flow", false);
Trace csTraceVrbmFlow __attribute__((init_priority(102))) ("scavenger", "vrbm", "flow", false);
Trace csTraceVrbhFlow __attribute__((init_priority(102))) ("scavenger", "vrbh", "flow", false);
Trace csTraceAllError __attribute__((init_priority(102))) ("scavenger", "error", "flow", true);
