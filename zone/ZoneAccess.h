// The narrow faces of the zone manager its collaborators are made with: each collaborator sees the
// few services it uses, never the whole manager. The manager implements them all.
#pragma once

#include <cstdint>
#include <vector>

#include "util/StatusCode.h"
#include "zone/ZoneTable.h"

class CacheTrackerObject;
class DataWindow;
class IOTracker;

// One available disk and its region count; lists are sorted larger count first, equal counts
// keeping their (ascending disk) order.
struct ZoneFreeRegions {
    uint16_t disk;
    uint64_t count;
};
// One region chosen for a zone; the selection fills them in slot order.
struct ZoneRegion {
    uint16_t disk;
    uint32_t region;
};

// The zones' reads and writes, with the locking the manager's data path documents.
class ZoneDataAccess {
  public:
    virtual StatusCode ReadData(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                                IOTracker& tracker) = 0;
    virtual StatusCode ReadDataNoLock(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                                      IOTracker& tracker, CacheTrackerObject*** list) = 0;
    virtual StatusCode ReadOriginalData(unsigned long& zone, unsigned long& zoneOffset, DataWindow& data,
                                        CacheTrackerObject** stripe, IOTracker& tracker) const = 0;
    virtual StatusCode ReadReconstructedData(unsigned long& zone, unsigned long& zoneOffset, DataWindow& data,
                                             CacheTrackerObject** stripe, IOTracker& tracker) const = 0;
    virtual StatusCode WriteData(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                                 IOTracker& tracker) = 0;
    virtual StatusCode WriteDataNoLock(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                                       IOTracker& tracker, CacheTrackerObject*** lockedStripes) = 0;

  protected:
    ~ZoneDataAccess() = default;
};

// The redundancy choice over a list of disks, and the available disks' free regions.
class ZoneRedundancyChoice {
  public:
    using RedundancyType = ZoneTable::ZoneTableEntry::RedundancyType;

    virtual StatusCode CalcBestRedundancyUsingArray(std::vector<ZoneFreeRegions>& disks, RedundancyType& type,
                                                    IOTracker& tracker, bool stripingAllowed,
                                                    bool selfMirroredAllowed, bool metadata) = 0;
    virtual bool TakesLastMirroredRoom(std::vector<ZoneFreeRegions> disks, RedundancyType type,
                                       IOTracker& tracker) = 0;
    virtual std::vector<ZoneFreeRegions> FreeRegionList(IOTracker& tracker) = 0;

  protected:
    ~ZoneRedundancyChoice() = default;
};

// A zone's life as a caller that builds its own zones drives it: regions taken, initialised,
// flushed, a region lost and the zone given back.
class ZoneLifeCycle {
  public:
    using RedundancyType = ZoneTable::ZoneTableEntry::RedundancyType;

    virtual StatusCode SelectRegionsWithArray(RedundancyType& type, std::vector<ZoneFreeRegions>& disks,
                                              ZoneRegion* regions, unsigned short& count, IOTracker& tracker,
                                              bool mirrorOnly, bool metadata) = 0;
    virtual StatusCode ZeroInit(unsigned long& zone, IOTracker& tracker, bool, bool) = 0;
    virtual StatusCode FlushZone(unsigned long zone, IOTracker& tracker) const = 0;
    virtual StatusCode MarkRegionUnusable(unsigned long zone, unsigned long zoneOffset, unsigned int dataCopy,
                                          IOTracker& tracker) = 0;
    virtual StatusCode DeallocateZone(unsigned long zone, IOTracker& tracker) = 0;

  protected:
    ~ZoneLifeCycle() = default;
};
