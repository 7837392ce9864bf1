// The zone layer's side of the zone-0 record store (services/Zone0Store.h): the directory and the
// zone metadata cache, called as they are.
#include "services/Zone0Store.h"

#include "journal/CacheRangeTracker.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

// Gives code that knows only the Zone0Store interface access to the zone-0 directory and the zone
// metadata cache. Directory calls go to the Zone0InfoTable singleton, looked up afresh on each
// call, while cache calls go to the ZoneMetaDataTracker the caller passes in. The class keeps no
// state and takes no lock, so locking, transactions and returned statuses are those of the object
// called. A range obtained from LockAndLookupRange is what WindowOf, WriteRange and UnlockRange
// then work on.
class ZoneZeroStore final : public Zone0Store {
  public:
    StatusCode LoadDirectory(bool readOnly) override {
        return Zone0InfoTable::GetInstance()->LoadDiskPack(readOnly);
    }
    StatusCode UnloadDirectory() override { return Zone0InfoTable::GetInstance()->UnloadDiskPack(); }
    Zone0UserInfo* GetEntry(unsigned long id) override { return Zone0InfoTable::GetInstance()->GetEntry(id); }
    Zone0UserInfo* CreateEntry(unsigned long id, unsigned long version, unsigned long size,
                               unsigned char const* signature, IOTracker& iot) override {
        return Zone0InfoTable::GetInstance()->CreateEntry(id, version, size, signature, iot);
    }
    StatusCode UpdateVersionNumber(unsigned long id, unsigned long version, IOTracker& iot) override {
        return Zone0InfoTable::GetInstance()->UpdateVersionNumber(id, version, iot);
    }
    StatusCode EraseEntry(unsigned long id, IOTracker& iot) override {
        return Zone0InfoTable::GetInstance()->EraseEntry(id, iot);
    }

    StatusCode ReadThroughCache(ZoneMetaDataTracker& cache, void* buffer, unsigned long sectors,
                                unsigned long zone, unsigned long byteOffset, IOTracker& iot) override {
        return cache.ReadThroughCache(buffer, sectors, zone, byteOffset, iot);
    }
    StatusCode WriteThroughCache(ZoneMetaDataTracker& cache, void* buffer, unsigned long sectors,
                                 unsigned long zone, unsigned long byteOffset, IOTracker& iot) override {
        return cache.WriteThroughCache(buffer, sectors, zone, byteOffset, iot);
    }
    StatusCode ClearZoneSection(ZoneMetaDataTracker& cache, unsigned long zone,
                                unsigned long long firstSector, unsigned long sectors,
                                IOTracker& iot) override {
        return cache.ClearZoneSection(zone, firstSector, sectors, iot);
    }
    StatusCode LockAndLookupRange(ZoneMetaDataTracker& cache, uint32_t zone, uint64_t firstSector,
                                  uint32_t sectors, CacheTrackerObject*& range, IOTracker& iot) override {
        // The trailing 0 is fixed here: callers of the interface have no parameter for it.
        return cache.LockAndLookupRange(zone, firstSector, sectors, range, iot, 0);
    }
    // Returns a reference to a member of the range, not a copy, so it must not be used after the
    // range object is gone.
    DataWindow& WindowOf(CacheTrackerObject& range) override { return range.mWindow; }
    StatusCode WriteRange(ZoneMetaDataTracker& cache, CacheTrackerObject& range, IOTracker& iot) override {
        return cache.WriteRange(range, iot);
    }
    void UnlockRange(ZoneMetaDataTracker& cache, CacheTrackerObject& range) override {
        cache.UnlockRange(range);
    }
};

}  // namespace

Zone0Store* Zone0Store::GetInstance() {
    // Built on the first call, and C++ guarantees that concurrent first calls build it once.
    // Callers share this object and must not delete the pointer.
    static ZoneZeroStore store;
    return &store;
}
