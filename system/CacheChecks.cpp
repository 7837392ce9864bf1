// The range caches' rows of the debug console's consistency checks. The system manager holds the
// four caches, so their rows read its members; a cache it holds none of is "not loaded".
#include <optional>
#include <ostream>

#include "cat/HostLbaTracker.h"
#include "journal/DiskLBAMetaDataTracker.h"
#include "journal/J2Manager.h"
#include "region/RegionMetaDataTracker.h"
#include "services/ConsistencyCheck.h"
#include "system/SystemManager.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {

std::optional<StatusCode> check(CacheRangeTracker* cache, std::ostream& out, bool verbose) {
    if (cache == nullptr) {
        return std::nullopt;
    }
    return cache->internalConsistencyCheck(out, verbose);
}

ConsistencyCheck const hostLbaCacheCheck(kCheckHostLbaCache, "hlbat", "HLBAT Cache:", 12,
                                         [](std::ostream& out, bool verbose) {
                                             return check(SystemManager::GetInstance()->hostLbaCacheTracker(),
                                                          out, verbose);
                                         });
// The metadata caches' rows check what the journal has written.
ConsistencyCheck const journalFlush(kCheckJournalFlush, [] { J2Manager::GetInstance()->forceFlush(false); });
ConsistencyCheck const zoneMetaDataCacheCheck(
    kCheckZoneMetaDataCache, "zmdt", "ZMDT Cache:", 11, [](std::ostream& out, bool verbose) {
        return check(SystemManager::GetInstance()->metaDataTracker(), out, verbose);
    });
ConsistencyCheck const regionMetaDataCacheCheck(
    kCheckRegionMetaDataCache, "rmdt", "RMDT Cache:", 11, [](std::ostream& out, bool verbose) {
        return check(SystemManager::GetInstance()->regionMetaDataTracker(), out, verbose);
    });
ConsistencyCheck const diskLbaCacheCheck(
    kCheckDiskLbaCache, "dlbat", "DLBAT Cache:", 12, [](std::ostream& out, bool verbose) {
        return check(SystemManager::GetInstance()->diskLBAMetaDataTracker(), out, verbose);
    });

}  // namespace
