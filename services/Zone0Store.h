// What the managers below the zone layer that keep a record in zone 0 (the event log, the calendar,
// the disk error list) ask of the zone-0 directory (Zone0InfoTable) and of the zone metadata cache
// (ZoneMetaDataTracker) above them: each call is the one of the same name there, and every change
// joins the caller's transaction, which the caller commits. The caller passes the cache it took from
// SystemContext. The zone layer provides the one instance (GetInstance is defined in zone/).
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/ByteOrder.h"
#include "util/StatusCode.h"

class CacheTrackerObject;
class DataWindow;
class IOTracker;
class ZoneMetaDataTracker;

// One directory entry: where a record lies in zone 0. The same in memory and on disk.
struct Zone0UserInfo {
    LE32 startOffset;       // bytes from the start of the zone; a multiple of 512, at least 4096
    LE32 length;            // bytes, a multiple of 512; 0: free
    LE32 version;           // the owner's record version; 0xFFFFFFFF when free
    char userSignature[8];  // the owner's tag, raw bytes
    LE32 zone;              // always 0
};
// Layout, bytes:
//   offset  size  field          meaning
//        0     4  startOffset    bytes from the zone's start; a multiple of 512, at least 4096
//        4     4  length         bytes, a multiple of 512; 0: free
//        8     4  version        the owner's record version; 0xFFFFFFFF when free
//       12     8  userSignature  the owner's tag, raw bytes
//       20     4  zone           0
static_assert(sizeof(Zone0UserInfo) == 24);
static_assert(offsetof(Zone0UserInfo, userSignature) == 12);
static_assert(offsetof(Zone0UserInfo, zone) == 20);

class Zone0Store {
  public:
    static Zone0Store* GetInstance();

    Zone0Store(Zone0Store const&) = delete;
    Zone0Store& operator=(Zone0Store const&) = delete;

    // The directory's part.
    virtual StatusCode LoadDirectory(bool readOnly) = 0;
    virtual StatusCode UnloadDirectory() = 0;
    virtual Zone0UserInfo* GetEntry(unsigned long id) = 0;
    virtual Zone0UserInfo* CreateEntry(unsigned long id, unsigned long version, unsigned long size,
                                       unsigned char const* signature, IOTracker& iot) = 0;
    virtual StatusCode UpdateVersionNumber(unsigned long id, unsigned long version, IOTracker& iot) = 0;
    virtual StatusCode EraseEntry(unsigned long id, IOTracker& iot) = 0;

    // The zone metadata cache's part: whole sectors, and a locked range whose window the caller
    // reads or fills before it writes and unlocks it.
    virtual StatusCode ReadThroughCache(ZoneMetaDataTracker& cache, void* buffer, unsigned long sectors,
                                        unsigned long zone, unsigned long byteOffset, IOTracker& iot) = 0;
    virtual StatusCode WriteThroughCache(ZoneMetaDataTracker& cache, void* buffer, unsigned long sectors,
                                         unsigned long zone, unsigned long byteOffset, IOTracker& iot) = 0;
    virtual StatusCode ClearZoneSection(ZoneMetaDataTracker& cache, unsigned long zone,
                                        unsigned long long firstSector, unsigned long sectors,
                                        IOTracker& iot) = 0;
    virtual StatusCode LockAndLookupRange(ZoneMetaDataTracker& cache, uint32_t zone, uint64_t firstSector,
                                          uint32_t sectors, CacheTrackerObject*& range, IOTracker& iot) = 0;
    virtual DataWindow& WindowOf(CacheTrackerObject& range) = 0;
    virtual StatusCode WriteRange(ZoneMetaDataTracker& cache, CacheTrackerObject& range, IOTracker& iot) = 0;
    virtual void UnlockRange(ZoneMetaDataTracker& cache, CacheTrackerObject& range) = 0;

  protected:
    Zone0Store() = default;
    ~Zone0Store() = default;
};
