// Small pieces the host write monitor's parsers share: an event-log line, the locator table of a
// LUN held for a change, and the length of the LUN's map-area record. On the parser's task, under
// the monitor's main lock.
#pragma once

#include <string>

#include "hostfs/FilesystemLocatorTable.h"

// Why a host range cannot be a partition of the LUN (no blocks, or reaching past the highest
// addressable LBA), or null when it can.
char const* unusableRange(unsigned long long first, unsigned long long count);

// Posts the line to the system's event log, when there is one.
void postCsEvent(std::string const& text);

// The locator table container shared and the LUN's table exclusively for a scope. A LUN without a
// table (none is created before its pack load) has none to change: flt() is null.
class FltChange {
  public:
    explicit FltChange(unsigned long lun);
    ~FltChange();
    FltChange(FltChange const&) = delete;
    FltChange& operator=(FltChange const&) = delete;
    Flt* flt() const { return mFlt; }

  private:
    FltContainer& mContainer;
    Flt* mFlt = nullptr;
};

// The LUN's ApmOrGptRole record resized from `from` blocks to `to`, under the container's shared
// lock; nothing for a LUN without a table.
void modifyMapArea(unsigned long lun, unsigned long from, unsigned long to);
