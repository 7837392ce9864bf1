// The cluster manager's operations on the cluster bitmaps: the loader of one zone's bitmap sectors,
// the bit changes and queries, and the parse of a zone's bitmap into pooled free runs.
#include <cstring>
#include <sstream>

#include "cat/ClusterManager.h"
#include "cat/ClusterManagerTrace.h"
#include "journal/CacheRangeTracker.h"
#include "services/EventLog.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/DataAssert.h"
#include "util/DataWindow.h"
#include "util/Trace.h"
#include "util/Traces.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneMetaDataTracker.h"

namespace {
ZoneMetaDataTracker* zoneCache() {
    return SystemContext::GetInstance()->metaDataTracker();
}
}  // namespace

// ---- BitmapSegmentLoader ----

ClusterManager::BitmapSegmentLoader::~BitmapSegmentLoader() {
    if (mCTO != nullptr) {
        zoneCache()->UnlockRange(*mCTO);
    }
}

StatusCode ClusterManager::BitmapSegmentLoader::Load(CMClusterBitmapManager& bitmaps, uint32_t zone,
                                                     uint32_t first, uint32_t last, IOTracker& iot) {
    uint32_t bitmapZone = 0;
    uint32_t offset = 0;
    StatusCode status = bitmaps.Locate(zone, bitmapZone, offset);
    if (status != StatusCode::Success) {
        return status;
    }
    uint32_t const firstSector = first / cm::kClustersPerBitmapSector;
    uint32_t const lastSector = last / cm::kClustersPerBitmapSector;
    status = zoneCache()->LockAndLookupRange(bitmapZone, offset / cm::kSector + firstSector,
                                             lastSector - firstSector + 1, mCTO, iot, 0);
    if (status != StatusCode::Success) {
        mCTO = nullptr;
        CM_ERROR_AT(
            "Error during cache lookup of Cluster bitmap segment for ZoneNumber %u from ClusterNumbers %u "
            "to %u\n",
            zone, first, last);
        return status;
    }
    mFirstCluster = firstSector * cm::kClustersPerBitmapSector;
    mCurrentSector = 0xFFFFFFFF;
    return StatusCode::Success;
}

unsigned char* ClusterManager::BitmapSegmentLoader::GetAddress(uint32_t cluster) {
    uint32_t const sector = (cluster - mFirstCluster) / cm::kClustersPerBitmapSector;
    if (sector != mCurrentSector) {
        // Window segments are whole sectors, so a sector lies within one of them.
        unsigned long skip = uint64_t(sector) * cm::kSector;
        unsigned char* bytes = nullptr;
        unsigned long length = 0;
        DataWindow::iterator at = mCTO->mWindow.begin(bytes, length);
        while (skip >= length) {
            DATA_ASSERT(!at.AtEnd());
            skip -= length;
            at.GetNext(bytes, length);
        }
        mSectorBytes = bytes + skip;
        mCurrentSector = sector;
    }
    return mSectorBytes + (cluster / 8) % cm::kSector;
}

StatusCode ClusterManager::BitmapSegmentLoader::Save(IOTracker& iot) {
    return zoneCache()->WriteRange(*mCTO, iot);
}

// ---- Bit operations ----

StatusCode ClusterManager::SetClusterState(ClusterRun& run, bool allocated, IOTracker& iot,
                                           unsigned long* changed) {
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&mBucketLock, iot);
    if (changed != nullptr) {
        *changed = 0;
    }
    uint32_t const last = run.startCluster + run.numberOfClusters - 1;
    BitmapSegmentLoader loader;
    StatusCode status = loader.Load(mBitmapManager, run.zoneNumber, run.startCluster, last, iot);
    if (status != StatusCode::Success) {
        CM_ERROR_AT("3. Error reading cluster bitmap for Zone %u\n", run.zoneNumber);
        return status;
    }
    unsigned long flipped = 0;
    for (uint32_t cluster = run.startCluster; cluster <= last; ++cluster) {
        unsigned char* const byte = loader.GetAddress(cluster);
        unsigned char const mask = uint8_t(1u << (cluster % 8));
        if (((*byte & mask) != 0) == allocated) {
            std::ostringstream text;
            text << "Bit in cluster bitmap already in target state, zone=" << run.zoneNumber
                 << ", bitOffset=" << cluster << ", *address=" << unsigned(*byte) << ", bitmask=" << std::hex
                 << unsigned(mask) << std::dec << ", allocated=" << (allocated ? 1 : 0);
            cmTraceErrorFlow << text.str() << std::endl;
            if (allocated) {
                // never fails
                (void)SystemContext::GetInstance()->eventLogManager()->PostEvent(text.str().c_str());
                // The bits set so far go back, so that no later write of the sector keeps them.
                for (uint32_t undo = run.startCluster; undo < cluster; ++undo) {
                    *loader.GetAddress(undo) &= uint8_t(~(1u << (undo % 8)));
                }
                return StatusCode::CM_ClusterAlreadyAllocated;
            }
            continue;
        }
        *byte = allocated ? uint8_t(*byte | mask) : uint8_t(*byte & ~mask);
        ++flipped;
    }
    status = loader.Save(iot);
    if (status != StatusCode::Success) {
        CM_ERROR_AT("Error saving cluster bitmap for Zone %u\n", run.zoneNumber);
        return status;
    }
    if (changed != nullptr) {
        *changed = flipped;
    }
    return StatusCode::Success;
}

StatusCode ClusterManager::GetClusterState(uint32_t zone, uint32_t cluster, bool& allocated, IOTracker& iot) {
    ExtendingLockObject::SharedLockInstance hold(&mBucketLock, iot);
    bool owned = false;
    StatusCode status = mZoneSpaceBitmap.GetZoneBitmapState(zone, owned);
    if (status != StatusCode::Success) {
        CM_ERROR_AT("Error validating zone %u\n", zone);
        return status;
    }
    if (!owned) {
        CM_ERROR_AT("2. Zone %u not allocated to the ClusterManager\n", zone);
        return StatusCode::CM_InvalidZoneNumber;
    }
    BitmapSegmentLoader loader;
    status = loader.Load(mBitmapManager, zone, cluster, cluster, iot);
    if (status != StatusCode::Success) {
        CM_ERROR_AT("2. Error reading cluster bitmap for Zone %u\n", zone);
        return status;
    }
    allocated = (*loader.GetAddress(cluster) & (1u << (cluster % 8))) != 0;
    return StatusCode::Success;
}

StatusCode ClusterManager::SetCompleteClusterBitmap(uint32_t zone, bool allocated, IOTracker& iot) {
    uint32_t const bits = mBitmapManager.ClusterBitmapSize() * 8;
    BitmapSegmentLoader loader;
    StatusCode status = loader.Load(mBitmapManager, zone, 0, bits - 1, iot);
    if (status != StatusCode::Success) {
        CM_ERROR_AT("Error loading cluster bitmap for Zone %u\n", zone);
        return status;
    }
    for (uint32_t cluster = 0; cluster < bits; cluster += cm::kClustersPerBitmapSector) {
        std::memset(loader.GetAddress(cluster), allocated ? 0xFF : 0x00, cm::kSector);
    }
    status = loader.Save(iot);
    if (status != StatusCode::Success) {
        CM_ERROR_AT("Error writing back cluster bitmap for Zone %u\n", zone);
    }
    return status;
}

// ---- Parse ----

namespace {
// The bitmap's runs of clear bits in [0, bits), whole bytes of 0xFF and 0x00 skipped at once.
template <class Loader, class OnRun>
void forEachFreeRun(Loader& loader, uint32_t bits, OnRun onRun) {
    uint32_t cluster = 0;
    auto const bitOf = [&](uint32_t c) { return (*loader.GetAddress(c) >> (c % 8)) & 1u; };
    while (cluster < bits) {
        while (cluster < bits) {  // allocated clusters
            if (cluster % 8 == 0 && cluster + 8 <= bits && *loader.GetAddress(cluster) == 0xFF) {
                cluster += 8;
            } else if (bitOf(cluster) != 0) {
                ++cluster;
            } else {
                break;
            }
        }
        uint32_t const first = cluster;
        while (cluster < bits) {  // free clusters
            if (cluster % 8 == 0 && cluster + 8 <= bits && *loader.GetAddress(cluster) == 0x00) {
                cluster += 8;
            } else if (bitOf(cluster) == 0) {
                ++cluster;
            } else {
                break;
            }
        }
        if (cluster > first && !onRun(first, cluster - 1)) {
            return;
        }
    }
}
}  // namespace

StatusCode ClusterManager::ParseClusterBitmap(uint32_t zone, bool count, IOTracker& iot) {
    bool owned = false;
    StatusCode status = mZoneSpaceBitmap.GetZoneBitmapState(zone, owned);
    if (status != StatusCode::Success) {
        CM_ERROR_AT("Error validating zone %u\n", zone);
        return status;
    }
    if (!owned) {
        CM_ERROR_AT("3. Zone %u not allocated to the ClusterManager\n", zone);
        return StatusCode::CM_InvalidZoneNumber;
    }
    mZoneBeingParsed = zone;
    EvictClustersInZone(zone);
    uint32_t const bits = m_clusters_per_zone;
    unsigned long freeClusters = 0;
    bool release = false;
    {
        BitmapSegmentLoader loader;
        status = loader.Load(mBitmapManager, zone, 0, bits - 1, iot);
        if (status != StatusCode::Success) {
            mZoneBeingParsed = 0;
            CM_ERROR_AT("4. Error reading cluster bitmap for Zone %u\n", zone);
            return status;
        }
        forEachFreeRun(loader, bits, [&](uint32_t first, uint32_t last) {
            freeClusters += last - first + 1;
            if (freeClusters >= m_clusters_per_zone && mPoolClusters > kLowPoolClusters) {
                release = true;
                return false;
            }
            AddFreeRun(zone, first, last, false);
            return true;
        });
    }
    cmTraceVRBMFlow << "Unallocated clusters in zone " << zone << " is " << freeClusters << std::endl;
    cmTraceVRBMFlow << "Updating Space Bitmap ..." << std::endl;
    if (iot.isReadWrite()) {
        release ? releaseFreeZone(zone, count, iot) : keepZone(zone, freeClusters, iot);
    } else {
        IOTracker writes(IOTracker::ReadWrite);
        release ? releaseFreeZone(zone, count, writes) : keepZone(zone, freeClusters, writes);
        if (StatusCode const committed = writes.commitIfDirty(); committed != StatusCode::Success) {
            // The bitmap in memory stands; the zone is parsed again at the next load.
            CM_ERROR_AT("Space Bitmap update for Zone %u not committed: %s\n", zone,
                        committed.Dump().c_str());
        }
    }
    mZoneBeingParsed = 0;
    if (count && !release) {
        DATA_ASSERT_BINARY(uint64_t(m_clusters_per_zone), >=, uint64_t(freeClusters));
        m_allocated_clusters += m_clusters_per_zone - freeClusters;
        m_unallocated_clusters += freeClusters;
    }
    if (count) {
        markCounted(zone);
    }
    return StatusCode::Success;
}

StatusCode ClusterManager::repoolZone(uint32_t zone, IOTracker& iot) {
    BitmapSegmentLoader loader;
    StatusCode const status = loader.Load(mBitmapManager, zone, 0, m_clusters_per_zone - 1, iot);
    if (status != StatusCode::Success) {
        return status;
    }
    forEachFreeRun(loader, m_clusters_per_zone, [&](uint32_t first, uint32_t last) {
        AddFreeRun(zone, first, last, false);
        return true;
    });
    return StatusCode::Success;
}

void ClusterManager::releaseFreeZone(uint32_t zone, bool count, IOTracker& iot) {
    StatusCode status = mZoneSpaceBitmap.SetZoneBitmapState(zone, false, iot);
    if (status != StatusCode::Success) {
        cmTraceErrorFlow << "Error making zone " << zone
                         << " as not in use in the cluster manager: " << status
                         << ". This cannot be ignored. Sorry." << std::endl;
        DATA_ASSERT(status == StatusCode::Success);
    }
    // The space bit is only a hint of where free clusters lie: a parse checks the zone bit first.
    if (mZoneSpaceBitmap.SetSpaceBitmapState(zone, false, iot) != StatusCode::Success) {
        CM_ERROR_AT("Error setting Space bitmap state for zone: %u\n", zone);
    }
    cmTraceVRBMFlow << "Freeing zone " << zone << " as we have too many free clusters" << std::endl;
    status = ZoneManager::GetInstance()->DeallocateZone(zone, iot);
    if (status != StatusCode::Success) {
        cmTraceErrorFlow << "Error dealocating zone " << zone << ": " << status
                         << " ignored, but zone will not be used by the cluster manager!" << std::endl;
    }
    --mZonesInUse;
    mNthArgument = mNthAnswer = 0;
    if (!count && zoneCounted(zone)) {
        m_unallocated_clusters -= std::min<uint64_t>(m_unallocated_clusters, m_clusters_per_zone);
    }
}

void ClusterManager::keepZone(uint32_t zone, unsigned long freeClusters, IOTracker& iot) {
    unsigned const bit = mZoneSpaceBitmap.SpaceByte(zone) & (1u << (zone % 8));
    cmTraceVRBHSpace << "Writing with created iot for zone = " << zone << ". Bits = " << bit
                     << " and zoneUnallocatedClusters = " << freeClusters << std::endl;
    if ((bit != 0) != (freeClusters > 0)) {
        cmTraceVRBHSpace << "Actually Writing with created iot for zone = " << zone << ". Bits = " << bit
                         << " and zoneUnallocatedClusters = " << freeClusters << std::endl;
        // The bit in memory stands either way; the zone's next parse writes it again.
        if (mZoneSpaceBitmap.SetSpaceBitmapState(zone, freeClusters > 0, iot) != StatusCode::Success) {
            CM_ERROR_AT("Error setting Space bitmap state for zone: %u\n", zone);
        }
    }
}
