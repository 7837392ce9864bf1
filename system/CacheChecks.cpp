// The range caches' rows of the debug console's consistency checks. The system manager holds the
// four caches, so their rows read its members; a cache it holds none of is "not loaded". The zone
// metadata and disk-sector caches exist; the host-data and region caches are not built yet, and
// their rows read the system manager's member once they are.
#include "journal/DiskLBAMetaDataTracker.h"
#include "services/ConsistencyCheck.h"
#include "system/SystemManager.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

CacheRangeTracker* notBuilt() {
    return nullptr;
}

ConsistencyCheck const hostLbaCacheCheck(kCheckHostLbaCache, "hlbat", "HLBAT Cache:", 12, notBuilt);
ConsistencyCheck const zoneMetaDataCacheCheck(kCheckZoneMetaDataCache, "zmdt", "ZMDT Cache:", 11, []() {
    return static_cast<CacheRangeTracker*>(SystemManager::GetInstance()->pMetaDataTracker);
});
ConsistencyCheck const regionMetaDataCacheCheck(kCheckRegionMetaDataCache, "rmdt", "RMDT Cache:", 11,
                                                notBuilt);
ConsistencyCheck const diskLbaCacheCheck(kCheckDiskLbaCache, "dlbat", "DLBAT Cache:", 12, []() {
    return static_cast<CacheRangeTracker*>(SystemManager::GetInstance()->pDiskLBAMetaDataTracker);
});

}  // namespace
