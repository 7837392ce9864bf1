// The zone metadata cache: the range cache of 512-byte zone sectors (sets are zones) through which
// the owners of zone-0 records read and write them, each write going through to the zone at once.
// This is its least form: the zones' sectors live in memory, in the cache object (a sector never
// written reads as zero), and nothing is kept cached between views: a lookup reads the whole range
// into a window of its own, a write hands it straight back, and one lock per cache serialises the
// views from lookup to unlock. It also stands in for the media errors of the zones' disks, which
// tests set on a sector range. The zone subsystem completes it. The system manager holds the one
// instance; any task may call it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "journal/CacheRangeTracker.h"

class Mutex;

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

    // Locks count sectors of the zone from firstSector on for the calling task and reads them into
    // the view's window; range is the view. The zone's failure (nothing locked then), or
    // InternalError for an empty or overflowing range. `flags` is not used.
    StatusCode LockAndLookupRange(unsigned long zone, unsigned long long firstSector, unsigned long count,
                                  CacheTrackerObject*& range, IOTracker& iot, unsigned long flags);
    // Writes the view's data back to the zone; the zone's status. The view stays locked.
    StatusCode WriteRange(CacheTrackerObject& range, IOTracker& iot);
    // Ends a view made by LockAndLookupRange (the object is gone afterwards).
    void UnlockRange(CacheTrackerObject& range);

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

    Mutex* mViewLock;       // held from a lookup to its unlock
    std::mutex mStoreLock;  // guards the sectors and the faults
    std::map<std::pair<uint32_t, uint64_t>, Sector> mSectors;
    std::vector<Fault> mFaults;
};
