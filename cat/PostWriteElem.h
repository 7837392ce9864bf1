// A unit of post-write work: up to 8 streams of adjoining staged host writes, taken together by a
// write dispatcher from the J1 tag table, locked and written back through the host-data cache and
// the CAT, and retired by the write journal. The entries of one unit never share a cluster. A unit
// belongs to the dispatcher (or the single-range write-back) that built it; nothing else changes it.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "util/Diagnostics.h"

class CacheTrackerObject;
class ClientRequest;
class IOTracker;
struct WJTAG;

class PostWriteElem {
  public:
    static constexpr uint32_t kMaxEntries = 8;

    struct Entry {
        uint32_t lun = 0;
        uint64_t lba = 0;
        uint32_t length = 0;                // sectors: the stream's length
        CacheTrackerObject* cto = nullptr;  // its locked range in the host-data cache
        ClientRequest* head = nullptr;      // the stream head's request
        IOTracker* iot = nullptr;           // the transaction of the stream's newest request
    };

    PostWriteElem() = default;
    virtual ~PostWriteElem() = default;
    PostWriteElem(PostWriteElem const&) = delete;
    PostWriteElem& operator=(PostWriteElem const&) = delete;

    uint32_t numEntries = 0;      // streams taken, 0 to 8
    uint8_t oneAtATime = 0;       // taken in one-at-a-time mode
    uint8_t newClusters = 0;      // the write-back had the CAT allocate clusters
    WJTAG* firstTag = nullptr;    // the first J1 tag taken
    uint32_t totalTags = 0;       // tags of all streams
    uint32_t totalLength = 0;     // sectors
    IOTracker* setIot = nullptr;  // the transaction of the newest request of the last entry
    Entry entries[kMaxEntries];
};

// "PWE <address> numTags = N totalLength = <bytes> IOT for this set = <id in hex>", then a line per
// entry.
std::ostream& operator<<(std::ostream& out, PostWriteElem& unit);

// Lists a unit in the diagnostics while it is written.
class PostWriteElemContext : public DiagnosticContext {
  public:
    PostWriteElemContext(DiagnosticHandler& handler, PostWriteElem* unit)
        : DiagnosticContext(handler), mUnit(unit) {}
    void DisplayContext(std::ostream& out) override;

  private:
    PostWriteElem* mUnit;
};
