// The zone manager's checks: the verification of the zones' redundancy (with the repair of
// redundancy a write cut short left stale), the zone-table copies' consistency check with their
// repair, the deliberate corruption that tests it, and the manager's dump. It owns no state of its
// own: it reads the zone table's records under "eZoneTableLock" (shared to verify and check,
// exclusive, extended to a transaction of its own, to repair) and the stripe locks it takes for
// each piece unless the caller holds them. Any task may call it.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <vector>

#include "util/StatusCode.h"
#include "zone/ZoneAccess.h"
#include "zone/ZoneTable.h"

class CacheTrackerObject;
class IOTracker;
class ZoneCounts;
class ZoneStripeLocks;

class ZoneChecks {
  public:
    // packLoaded and stripingThreshold are the manager's, living as long as it.
    ZoneChecks(ZoneDataAccess& data, ZoneTable& table, ZoneStripeLocks& stripeLocks, ZoneCounts& counts,
               std::atomic<bool> const& packLoaded, uint8_t const& stripingThreshold)
        : mData(data),
          mZoneTable(table),
          mStripeLocks(stripeLocks),
          mCounts(counts),
          mPackLoaded(packLoaded),
          mStripingThreshold(stripingThreshold) {}

    ZoneChecks(ZoneChecks const&) = delete;
    ZoneChecks& operator=(ZoneChecks const&) = delete;

    // Verifies the redundancy of every valid zone but zone 1, with progress and totals on the
    // console trace; the status of the last zone that failed, or Success.
    StatusCode VerifyRedundancy(IOTracker& transaction);
    // One zone cluster by cluster under the shared table lock (the VStripe kinds only; the others
    // pass with a line saying why): VerifyFailure for any difference or failed read, the zone given
    // up after 1,100 errors; a stripe lock's or the lookup's status.
    StatusCode VerifyRedundancy(unsigned long& zone, IOTracker& tracker);
    // [start, end) of any kind, the caller holding the table lock and the stripe locks it passes
    // (or none): up to three reads of both copies while they differ. Success when they agree, for a
    // zone not in use, a metadata transaction or an unusable region; VerifyFailure when they still
    // differ or neither read succeeded.
    StatusCode VerifyRedundancy(unsigned long& zone, unsigned long start, unsigned long end,
                                CacheTrackerObject** locks, IOTracker& tracker);
    // The range form under the shared table lock. Two good copies of a non-metadata zone that still
    // differ are stale redundancy: unless the caller holds the table lock or stripe locks, it is
    // rewritten from the data copy under the exclusive lock ("ZM: Repaired redundancy of Zone ...");
    // the answer stays VerifyFailure.
    StatusCode LockAndVerifyRedundancy(unsigned long zone, unsigned long start, unsigned long end,
                                       CacheTrackerObject** locks, IOTracker& tracker);

    // The three zone-table copies checked under the shared table lock; bad ones (a copy on a
    // missing disk among them) are re-placed. The first bad copy's status (a copy on a missing disk
    // is not counted), or Success; Success without a pack.
    StatusCode internalConsistencyCheck(std::ostream& out, bool verbose);

    // Overwrites 1,024 bytes of the primary zone-table copy, from the table's offset rounded down to
    // a sector, with 0xA5, journalled; for testing the checks' repair.
    void CorruptPrimaryZIS();

    // The two threshold lines; then, without a pack, "ZM: No DiskPack loaded, so can't dump diags";
    // else the zone counts (or what could not be had) and the zone table (all: every entry).
    void Dump(std::ostream& out, bool all);

  private:
    struct RangeCheck {
        bool stale = false;     // the last attempt's two good reads differed
        bool metadata = false;  // the zone carries Metadata
    };
    StatusCode verifyRange(unsigned long& zone, unsigned long start, unsigned long end,
                           CacheTrackerObject** locks, IOTracker& tracker, bool report, RangeCheck& check);
    StatusCode readBothWays(unsigned long zone, unsigned long start, std::vector<uint8_t>& original,
                            std::vector<uint8_t>& redundant, CacheTrackerObject** locks,
                            unsigned long boundary, IOTracker& tracker, StatusCode& first,
                            StatusCode& second);
    void reportDifference(ZoneTable::ZoneTableEntry const& entry, unsigned long zone, unsigned long start,
                          unsigned long at, std::vector<uint8_t>& original,
                          std::vector<uint8_t>& redundant) const;
    void repairRedundancy(unsigned long zone, unsigned long start, unsigned long end);
    static bool onMissingDisk(unsigned short disk);

    ZoneDataAccess& mData;
    ZoneTable& mZoneTable;
    ZoneStripeLocks& mStripeLocks;
    ZoneCounts& mCounts;
    std::atomic<bool> const& mPackLoaded;
    uint8_t const& mStripingThreshold;
};
