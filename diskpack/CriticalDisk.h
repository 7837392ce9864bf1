// Whether a logical disk is critical: some zone would lose data without it. The zone layer above the
// disk pack knows and answers (defined in zone/), `verbose` tracing the zones that make it so.
#pragma once

class IOTracker;

bool IsCriticalLogicalDisk(unsigned short logicalDisk, bool verbose, IOTracker& tracker);
