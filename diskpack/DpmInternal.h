// What the disk pack's source files share: the event-log poster and the trace test. Internal to
// diskpack/*.cpp.
#pragma once

#include <string>

#include "util/StatusCode.h"
#include "util/Trace.h"

class IOTracker;

namespace dpm {

inline bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}

// Posts the line to the user-visible event log, once the system has one.
void postEvent(std::string const& text);

// The drive's size as the pack's messages print it (the low 32 bits of its capacity in sectors, in
// bytes, two decimals), and its identity (empty when the slot holds no disk).
std::string sizeText(unsigned short slot);
std::string identityText(unsigned short slot);

// Drops the disk-sector cache's sectors of the slot, so that the next read reaches the disk.
void clearCachedSet(unsigned short slot);

// "TRUE" or "FALSE", as the pack's messages spell a flag.
inline char const* truth(bool value) {
    return value ? "TRUE" : "FALSE";
}

// Whole sectors between a flat buffer and the slot's disk through the disk-sector cache, in the
// transaction: a write is journalled with it. The one road of the pack's metadata sectors.
StatusCode readSectors(void* buffer, unsigned long count, unsigned short slot, unsigned long lba,
                       IOTracker& iot);
StatusCode writeSectors(void const* buffer, unsigned long count, unsigned short slot, unsigned long lba,
                        IOTracker& iot);

}  // namespace dpm
