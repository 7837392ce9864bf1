// What the journal's source files share: how its traces print addresses and transaction ids, and
// how it posts to the event log. Internal to journal/J2*.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "disk/DiskIdentifier.h"
#include "util/PerfAccumulator.h"
#include "util/Trace.h"

namespace j2 {

// An address as the traces print it after "0x".
inline unsigned long address(void const* object) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(object));
}

// Transaction ids shown after "trans ID = 0x" or "transaction 0x": their low 16 bits.
inline unsigned shortId(uint32_t id) {
    return id & 0xFFFF;
}

inline bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}

// Microseconds of the time base since `started` (a getTimebase value).
uint32_t microsecondsSince(unsigned long long started);
// Adds the microseconds since `started` to the timing, under the preemption lock: the spill workers
// time their journalettes at once.
void addSample(PerfAccumulator& timing, unsigned long long started);

// Posts the line to the user-visible event log, once the system has one.
void postEvent(std::string const& text);

// Empties the slot's set in the disk-sector cache, once the system has one.
void dropCachedSectors(unsigned short slot);

// The present, ready disks by slot, lowest first.
std::vector<std::pair<uint16_t, DiskIdentifier>> presentDisks();
// A disk's identity as the traces print it between "[" and "]".
std::string identityText(DiskIdentifier const& identity);

}  // namespace j2
