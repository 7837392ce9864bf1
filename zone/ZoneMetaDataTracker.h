// The zone metadata cache: the range cache of 512-byte zone sectors (sets are zones) through which
// the owners of zone-0 records read and write them, each write going through to the zone at once.
// This is its least form: the zones' sectors live in memory, in the cache object (a sector never
// written reads as zero), and stand in for the zones on the disks; the cache keeps ranges of them as
// every range cache does (views locked per range for their transaction, idle ranges evicted least
// recently used first), and its write-backs reach the zone at once, journalling nothing. It also
// stands in for the media errors of the zones' disks, which tests set on a sector range: like a
// disk's, they fail only the reads and writes that reach the zone, not data already cached. The
// zone subsystem completes it. The system manager holds the one instance; any task may call it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "journal/CacheRangeTracker.h"

class ZoneMetaDataTracker : public CacheRangeTracker {
  public:
    static constexpr uint32_t kSectorSize = 512;
    static constexpr unsigned long kClearPieceSectors = 128;

    // Which accesses a media fault fails.
    enum FaultKind : unsigned { ReadFault = 1, WriteFault = 2 };

    ZoneMetaDataTracker();
    ZoneMetaDataTracker(ZoneMetaDataTracker const&) = delete;
    ZoneMetaDataTracker& operator=(ZoneMetaDataTracker const&) = delete;
    ~ZoneMetaDataTracker() override;

    uint32_t GetElementSize() override { return kSectorSize; }
    uint32_t GetBlockSize() override { return 4096; }
    char const* CacheName() override { return "ZMDT"; }
    uint32_t CacheLockLevel() override { return 23; }

    // Copies sectors × 512 bytes of the zone from byteOffset (a multiple of 512) on into buffer, or
    // writes them from buffer through to the zone. The lookup's or the write's status;
    // InternalError for an offset that is not a multiple of 512.
    StatusCode ReadThroughCache(void* buffer, unsigned long sectors, unsigned long zone,
                                unsigned long byteOffset, IOTracker& iot);
    StatusCode WriteThroughCache(void* buffer, unsigned long sectors, unsigned long zone,
                                 unsigned long byteOffset, IOTracker& iot);
    // Writes zeros over the sectors, at most 128 at a time; the first failure, else Success.
    StatusCode ClearZoneSection(unsigned long zone, unsigned long long firstSector, unsigned long sectors,
                                IOTracker& iot);

    // Media errors: a read or write (as `kinds` says) touching [firstSector, firstSector + sectors)
    // of the zone answers MediaError and transfers nothing, until the faults are cleared.
    void SetMediaFault(unsigned long zone, unsigned long long firstSector, unsigned long sectors,
                       unsigned kinds);
    void ClearMediaFaults();

    // Reads the range's stored sectors from the zone into fresh blocks; on failure it stays
    // without data.
    StatusCode ReadRangeNotPresent(uint32_t zone, CacheRangeObject& cro, IOTracker& iot,
                                   bool queued) override;
    // Writes the view's sectors to the zone: Success, or MediaError with nothing written.
    StatusCode WriteBackRange(uint32_t zone, uint64_t lba, uint32_t count, CacheTrackerObject& cto,
                              IOTracker& iot) override;

  private:
    struct Fault {
        uint32_t zone;
        uint64_t first;
        uint64_t end;
        unsigned kinds;
    };
    using Sector = std::array<uint8_t, kSectorSize>;

    // Whether an access of `kind` to [lba, lba + count) of the zone meets a fault; mStoreLock held.
    bool faulted(uint32_t zone, uint64_t lba, uint32_t count, unsigned kind) const;
    StatusCode transfer(uint32_t zone, uint64_t lba, uint32_t count, DataWindow& window, bool toZone);

    std::mutex mStoreLock;  // guards the sectors and the faults
    std::map<std::pair<uint32_t, uint64_t>, Sector> mSectors;
    std::vector<Fault> mFaults;
};
