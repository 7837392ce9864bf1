// The event log: the user-visible history of the unit, short lines stamped with the wall-clock time
// of their posting. In this least form a posted line is echoed on the console and kept in the
// pending queue in memory, where lines wait until a disk pack is loaded; the dumps show that queue.
// One instance, created by the system manager and reached through it. PostEvent may be called from
// any task; the lock guards the pending queue.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "util/StatusCode.h"

class Mutex;

// One record: the same 124 bytes in memory, in the flash ring and in the zone-0 log.
struct __attribute__((packed)) EVENT_LOG_RECORD {
    uint32_t time;   // seconds since 1970 on the OS wall clock when posted
    char text[120];  // at most 119 characters, NUL-terminated, the rest zero
};
static_assert(sizeof(EVENT_LOG_RECORD) == 124);

class EventLogManager {
  public:
    static constexpr uint32_t kCacheRecords = 200;

    EventLogManager();
    ~EventLogManager();
    EventLogManager(EventLogManager const&) = delete;
    EventLogManager& operator=(EventLogManager const&) = delete;

    // Posts one line (its first 119 characters); never fails and never waits for I/O.
    StatusCode PostEvent(char const* text);

    // The log between its heading and closing lines; with no pack loaded, the pending lines.
    std::ostream& DumpLog(std::ostream& out, bool showZone0Always);
    // The record cache, oldest first; takes no lock.
    std::ostream& DumpCachedLog(std::ostream& out);

  private:
    bool diskPackLoaded = false;
    std::vector<EVENT_LOG_RECORD*> mPending;
    Mutex* mLock;
    EVENT_LOG_RECORD mCache[kCacheRecords] = {};
    uint32_t mCacheIndex = 0;
};
