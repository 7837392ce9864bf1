// The range caches' rows of the debug console's consistency checks. The system manager holds the
// four caches, so their rows read its members; a cache it holds none of is "not loaded".
#include "cat/HostLbaTracker.h"
#include "journal/DiskLBAMetaDataTracker.h"
#include "journal/J2Manager.h"
#include "region/RegionMetaDataTracker.h"
#include "services/ConsistencyCheck.h"
#include "system/SystemManager.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

ConsistencyCheck const hostLbaCacheCheck(kCheckHostLbaCache, "hlbat", "HLBAT Cache:", 12, []() {
    return static_cast<CacheRangeTracker*>(SystemManager::GetInstance()->pHostLbaCacheTracker);
});
// The metadata caches' rows check what the journal has written.
ConsistencyCheck const journalFlush(kCheckJournalFlush, [] { J2Manager::GetInstance()->forceFlush(false); });
ConsistencyCheck const zoneMetaDataCacheCheck(kCheckZoneMetaDataCache, "zmdt", "ZMDT Cache:", 11, []() {
    return static_cast<CacheRangeTracker*>(SystemManager::GetInstance()->pMetaDataTracker);
});
ConsistencyCheck const regionMetaDataCacheCheck(kCheckRegionMetaDataCache, "rmdt", "RMDT Cache:", 11, []() {
    return static_cast<CacheRangeTracker*>(SystemManager::GetInstance()->pRegionMetaDataTracker);
});
ConsistencyCheck const diskLbaCacheCheck(kCheckDiskLbaCache, "dlbat", "DLBAT Cache:", 12, []() {
    return static_cast<CacheRangeTracker*>(SystemManager::GetInstance()->pDiskLBAMetaDataTracker);
});

}  // namespace
