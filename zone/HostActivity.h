// The reads and writes the host I/O path above has admitted since the start: the zone scrubber and
// the compactor work only in a quiet spell of that count. Defined in host/.
#pragma once

#include <cstdint>

uint32_t HostIoCount();
