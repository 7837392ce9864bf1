// The zone metadata cache "ZMDT": the range cache of 512-byte zone sectors (sets are zones) through
// which the zone-0 directory, its owners and the other users of metadata kept in zones read and
// write it. Misses are read through ZoneManager::ReadData into pool blocks; every write of a
// cached range goes through ZoneManager::WriteData at once under a metadata-marked handle on the
// caller's transaction, so the sectors join its journal set and reach the disks when the journal
// spills them. The system manager creates the one instance at start-up (pMetaDataTracker); any task
// may call it, the locks are the range cache's ("lZMDTLock" and one per range).
#pragma once

#include <cstdint>
#include <iosfwd>

#include "journal/CacheRangeTracker.h"

class DataWindow;

class ZoneMetaDataTracker : public CacheRangeTracker {
  public:
    static constexpr uint32_t kSectorSize = 512;
    static constexpr unsigned long kPoolBlocks = 750;
    static constexpr uint32_t kBlockSize = 4096;
    static constexpr unsigned long kClearPieceSectors = 128;
    // "zmdump" reads at most this many sectors: far less than the pool, so it fits beside what
    // the cache holds pinned.
    static constexpr unsigned long kMaxDumpSectors = 128;

    ZoneMetaDataTracker();
    ZoneMetaDataTracker(ZoneMetaDataTracker const&) = delete;
    ZoneMetaDataTracker& operator=(ZoneMetaDataTracker const&) = delete;
    ~ZoneMetaDataTracker() override;

    uint32_t GetElementSize() override { return kSectorSize; }
    uint32_t GetBlockSize() override { return kBlockSize; }
    char const* CacheName() override { return "ZMDT"; }
    // Zone 0's ranges (the cluster bitmaps, the records) are locked after the cluster manager's
    // bucket lock, the other zones' (the CAT's) before it: two lock classes.
    char const* RangeName(uint32_t set) override { return set == 0 ? "ZMDT zone zero" : "ZMDT"; }
    uint32_t CacheLockLevel() override { return 23; }

    // Copies sectors × 512 bytes of the zone from the sector holding byteOffset (the offset is
    // truncated to whole sectors) into buffer: Success, or the lookup's status.
    StatusCode ReadThroughCache(void* buffer, unsigned long sectors, unsigned long zone,
                                unsigned long byteOffset, IOTracker& iot);
    // Copies buffer over those sectors (reading the ones not cached first) and writes the range to
    // the zone within the caller's transaction: the lookup's or the write-back's status; a failed
    // write-back leaves nothing of the range cached.
    StatusCode WriteThroughCache(void* buffer, unsigned long sectors, unsigned long zone,
                                 unsigned long byteOffset, IOTracker& iot);
    // Drops the cached range, writes zeros over it in pieces of at most 128 sectors from one zero
    // buffer under iot itself, then flushes the drive caches under the zone: the first failing
    // write's status, else the flush's.
    StatusCode ClearZoneSection(unsigned long zone, unsigned long long firstSector, unsigned long sectors,
                                IOTracker& iot);

    // Reads the range's stored sectors from the zone into fresh pool blocks; on failure the range
    // keeps no data and the read's status is answered. `queued` is not used.
    StatusCode ReadRangeNotPresent(uint32_t zone, CacheRangeObject& cro, IOTracker& iot,
                                   bool queued) override;
    // Writes the view's whole window at sector lba of the zone under a second, metadata-marked
    // handle on iot's transaction with the view as its current range: the write's status. `count`
    // is not used.
    StatusCode WriteBackRange(uint32_t zone, uint64_t lba, uint32_t count, CacheTrackerObject& cto,
                              IOTracker& iot) override;

    // The console command "zmdump <Zone> <Sector> [<numSectors>=1] [fromdisk]": the sectors as
    // cached (with fromdisk, as read afresh). At most kMaxDumpSectors, inside the zone's 32-bit
    // offsets. 0 once it ran, else -1.
    int DumpZmSectCommandHandler(int argc, char** argv, std::ostream& out);

  protected:
    // Where the cache's I/O lands: the zone manager's read, write and flush paths. Overridden only
    // by test doubles that keep zones in memory.
    virtual StatusCode readZone(uint32_t zone, uint32_t zoneOffset, DataWindow& data, IOTracker& iot);
    virtual StatusCode writeZone(uint32_t zone, uint32_t zoneOffset, DataWindow& data, IOTracker& iot);
    virtual StatusCode flushZone(uint32_t zone, IOTracker& iot);
};
