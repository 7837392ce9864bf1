// The cluster manager's record in zone 0: its CIS, the location of each zone's cluster bitmap, and
// the zone and space bitmaps kept in memory and written through a sector at a time.
#include "cat/ClusterBitmaps.h"
#include "cat/ClusterManagerTrace.h"

#include <bit>
#include <cstring>
#include <ostream>

#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/DataAssert.h"
#include "util/DrivePackInfo.h"
#include "util/HexPrint.h"
#include "util/Trace.h"
#include "util/Traces.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneMetaDataTracker.h"

char const cm::kSignature[8] = {'M', 'r', 'e', 't', 's', 'u', 'l', 'C'};

namespace {
ZoneMetaDataTracker* zoneCache() {
    return SystemContext::GetInstance()->metaDataTracker();
}
}  // namespace

StatusCode cm::ReadThroughCache(unsigned long zone, unsigned long offset, unsigned long length,
                                unsigned char* buffer, IOTracker& iot) {
    StatusCode const status = zoneCache()->ReadThroughCache(buffer, length / kSector, zone, offset, iot);
    if (status != StatusCode::Success) {
        CM_ERROR_AT("Error during cache lookup of Zone bitmap\n");
    }
    return status;
}

StatusCode cm::WriteThroughCache(unsigned long zone, unsigned long offset, unsigned long length,
                                 unsigned char* buffer, IOTracker& iot) {
    StatusCode const status = zoneCache()->WriteThroughCache(buffer, length / kSector, zone, offset, iot);
    if (status != StatusCode::Success) {
        CM_ERROR_AT("Error during cache lookup of Zone bitmap\n");
    }
    return status;
}

// ---- CMMetaData ----

// A record whose CIS lists no bitmap segment is a creation cut short (its entry and CIS are
// committed before the bitmaps and the segment): it counts as absent, and is made again in place.
StatusCode CMMetaData::IsInitialized(bool& initialized) {
    Zone0UserInfo const* const entry = Zone0InfoTable::GetInstance()->GetEntry(cm::kEntryId);
    if (mInitialized && mCis.zoneBitmapSegmentCount != 0 && entry->length != 0 &&
        entry->startOffset == mMetaDataLocation) {
        initialized = true;
        return StatusCode::Success;
    }
    Forget();  // another pack than the one read before
    initialized = false;
    if (entry->length == 0 || entry->version != cm::kVersion ||
        std::memcmp(entry->userSignature, cm::kSignature, sizeof cm::kSignature) != 0) {
        cmTraceVRBMFlow << "Metadata not initialized ..." << std::endl;
        return StatusCode::Success;
    }
    unsigned char sector[cm::kSector];
    StatusCode status;
    {
        IOTracker iot(IOTracker::ReadOnly);
        status = cm::ReadThroughCache(entry->zone, entry->startOffset, cm::kSector, sector, iot);
    }
    if (status != StatusCode::Success) {
        return status;
    }
    std::memcpy(&mCis, sector, sizeof mCis);
    if (mCis.zoneBitmapSegmentCount == 0) {
        cmTraceErrorFlow << "Metadata creation was not finished: creating it again" << std::endl;
        Forget();
        return StatusCode::Success;
    }
    mZone = entry->zone;
    mMetaDataLocation = entry->startOffset;
    mZone0BitmapCount = mCis.zoneBitmapSegmentCount != 0 ? uint32_t(mCis.segments[0].count) : 0;
    mInitialized = true;
    initialized = true;
    cmTraceVRBMFlow << "Metadata initialized. Offset = " << mMetaDataLocation << " length = " << entry->length
                    << std::endl;
    return StatusCode::Success;
}

StatusCode CMMetaData::writeCis(IOTracker& iot) {
    unsigned char sector[cm::kSector] = {};
    std::memcpy(sector, &mCis, sizeof mCis);
    return cm::WriteThroughCache(mZone, mMetaDataLocation, cm::kSector, sector, iot);
}

StatusCode CMMetaData::InitialCreate() {
    DATA_ASSERT(mCis.zoneSpaceBitmapSize != 0);
    DATA_ASSERT(mCis.clusterBitmapSize != 0);
    uint64_t const bitmapSpace = uint64_t(mZone0BitmapCount) * mCis.clusterBitmapSize;
    uint32_t const cisSize = uint32_t(cm::kCisMaxSize + mCis.zoneSpaceBitmapSize + bitmapSpace);
    cmTraceVRBMFlow << "Creating new Z0IE entry and cluster bitmaps area." << std::endl;
    cmTraceVRBMFlow << "Creating Z0 Entry with cisMaxSize = " << cm::kCisMaxSize
                    << " bytes, zoneSpaceBitmapSize = " << mCis.zoneSpaceBitmapSize
                    << " bytes, clusterBitmapSize = " << mCis.clusterBitmapSize
                    << " bytes, and zone0ClusterBitmapSpace = " << bitmapSpace << std::endl;
    IOTracker iot(IOTracker::ReadWrite);
    Zone0InfoTable* const directory = Zone0InfoTable::GetInstance();
    Zone0UserInfo const* const entry = directory->CreateEntry(
        cm::kEntryId, cm::kVersion, cisSize, reinterpret_cast<unsigned char const*>(cm::kSignature), iot);
    DATA_ASSERT_BINARY(uint32_t(entry->length), ==, cisSize);
    std::memcpy(mCis.signature, cm::kSignature, sizeof mCis.signature);
    mCis.reserved = 0;
    mCis.cisSize = cisSize;
    mCis.version = cm::kVersion;
    mCis.zoneBitmapSegmentCount = 0;
    mZone = entry->zone;
    mMetaDataLocation = entry->startOffset;
    StatusCode status = writeCis(iot);
    if (status != StatusCode::Success) {
        (void)directory->EraseEntry(cm::kEntryId, iot);  // the failed write is the answer
        CM_ERROR_AT("Unable to write mCis to Zone 0 CIS metadata area.\n");
    }
    status = firstFailure(status, iot.commitIfDirty());
    mInitialized = status == StatusCode::Success;
    return status;
}

StatusCode CMMetaData::AddClusterBitmapSegmentZone(uint32_t zone, uint32_t offset, uint32_t count) {
    uint32_t const index = mCis.zoneBitmapSegmentCount;
    DATA_ASSERT_BINARY(index + 1, <=, MAX_BITMAP_SEGMENT_COUNT);
    mCis.segments[index] = {zone, offset, count};
    mCis.zoneBitmapSegmentCount = index + 1;
    IOTracker iot(IOTracker::ReadWrite);
    StatusCode status = writeCis(iot);
    status = firstFailure(status, iot.commitIfDirty());
    if (status != StatusCode::Success) {
        CM_ERROR_AT("Unable to write mCis to Zone 0 CIS metadata area.\n");
    }
    DATA_ASSERT_BINARY(uint32_t(status.GetCode()), ==, 0u);
    return status;
}

void CMMetaData::GetClusterBitmapSegmentZone(uint32_t index, uint32_t& zone, uint32_t& offset,
                                             uint32_t& count) const {
    DATA_ASSERT_BINARY(index, <, uint32_t(mCis.zoneBitmapSegmentCount));
    zone = mCis.segments[index].zone;
    offset = mCis.segments[index].offset;
    count = mCis.segments[index].count;
}

void CMMetaData::SetZoneSpaceBitmapSize(uint32_t bytes) {
    DATA_ASSERT(mCis.zoneSpaceBitmapSize == 0);
    mCis.zoneSpaceBitmapSize = bytes;
}

void CMMetaData::SetZ0MaxZones(uint32_t count) {
    DATA_ASSERT(mZone0BitmapCount == 0);
    mZone0BitmapCount = count;
}

void CMMetaData::SetClusterBitmapSize(uint32_t bytes) {
    DATA_ASSERT(mCis.clusterBitmapSize == 0);
    mCis.clusterBitmapSize = bytes;
}

uint32_t CMMetaData::GetZ0ClusterBitmapOffset() const {
    DATA_ASSERT(mMetaDataLocation != 0);
    DATA_ASSERT(mCis.zoneSpaceBitmapSize != 0);
    return mMetaDataLocation + mCis.zoneSpaceBitmapSize + cm::kCisMaxSize;
}

uint32_t CMMetaData::GetZ0MaxZones() const {
    DATA_ASSERT(mZone0BitmapCount > 0);
    return mZone0BitmapCount;
}

uint32_t CMMetaData::GetClusterBitmapSegmentCount() const {
    DATA_ASSERT(mCis.zoneBitmapSegmentCount != 0);
    return mCis.zoneBitmapSegmentCount;
}

void CMMetaData::Forget() {
    mZone0BitmapCount = 0;
    mZone = 0;
    mInitialized = false;
    mMetaDataLocation = 0;
    mCis = {};
}

// ---- CMClusterBitmapManager ----

StatusCode CMClusterBitmapManager::Initialize(CMMetaData* metadata, bool fresh) {
    mMetaData = metadata;
    uint32_t const clusters = SystemDrivePackInfo.mZoneSize / SystemDrivePackInfo.mClusterSize;
    mClustersPerZone = (clusters + 7) / 8 * 8;
    mBitmapBytes = mClustersPerZone / 8;
    mClusterBitmapSize = (mBitmapBytes + cm::kSector - 1) / cm::kSector * cm::kSector;
    mClusterBitmapSegmentCount = 0;
    if (!fresh) {
        mClusterBitmapSegmentCount = metadata->GetClusterBitmapSegmentCount();
        DATA_ASSERT_BINARY(mClusterBitmapSegmentCount, <=, 10u);
        for (uint32_t i = 0; i < mClusterBitmapSegmentCount; ++i) {
            mSegments[i] = metadata->Cis().segments[i];
        }
    }
    return StatusCode::Success;
}

StatusCode CMClusterBitmapManager::InitialCreate() {
    uint32_t const offset = mMetaData->GetZ0ClusterBitmapOffset();
    uint32_t const count = mMetaData->GetZ0MaxZones();
    StatusCode const status = mMetaData->AddClusterBitmapSegmentZone(0, offset, count);
    mSegments[0] = {0, offset, count};
    mClusterBitmapSegmentCount = 1;
    return status;
}

StatusCode CMClusterBitmapManager::Locate(uint32_t zone, uint32_t& bitmapZone, uint32_t& offset) const {
    if (mClusterBitmapSegmentCount == 0 || zone >= mSegments[0].count) {
        return StatusCode::InvalidZoneNumber;
    }
    bitmapZone = mSegments[0].zone;
    offset = uint32_t(mSegments[0].offset + uint64_t(zone) * mClusterBitmapSize);
    return StatusCode::Success;
}

// ---- ZoneSpaceBitmap ----

StatusCode ZoneSpaceBitmap::Initialize(CMMetaData* metadata, bool create) {
    mZoneBitmapWrites = mZoneBitmapReads = mSpaceBitmapWrites = mSpaceBitmapReads = 0;
    mSpaceBitsCleared = mSpaceBitsSet = 0;
    mMetaData = metadata;
    if (!metadata->Initialized()) {
        cmTraceErrorFlow << "Unable to get the zone and offset for our metadata! Status: "
                         << StatusCode(StatusCode::DiskPackNotLoaded) << std::endl;
        return StatusCode::DiskPackNotLoaded;
    }
    mZone = metadata->Zone();
    mBaseOffset = metadata->Location() + cm::kCisMaxSize;
    return create ? this->create() : load();
}

StatusCode ZoneSpaceBitmap::create() {
    cmTraceVRBMFlow << "Creating new zone and space bitmaps." << std::endl;
    IOTracker iot(IOTracker::ReadWrite);
    ExtendingLockObject::ExclusiveLockInstance hold(&m_zonespace_bitmap_lock);
    mBitmapSize = cm::kPerZoneBitmapBytes;
    cmTraceVRBMFlow << "Creating zone bitmap of size: " << mBitmapSize << " bytes." << std::endl;
    mZoneBitmap = std::make_unique<unsigned char[]>(mBitmapSize);
    StatusCode status = ClearZoneBitmap(iot);
    if (status != StatusCode::Success) {
        cmTraceErrorFlow << "Unable to create the zone bitmap: Status: " << status
                         << " Deleting zone bitmap and giving up." << std::endl;
    } else {
        cmTraceVRBMFlow << "Creating space bitmap of size: " << mBitmapSize << std::endl;
        mSpaceBitmap = std::make_unique<unsigned char[]>(mBitmapSize);
        status = ClearSpaceBitmap(iot);
        if (status != StatusCode::Success) {
            cmTraceErrorFlow << "Unable to create the space bitmap: Status: " << status
                             << " Deleting zone and space bitmaps and giving up." << std::endl;
        }
    }
    status = firstFailure(status, iot.commitIfDirty());
    if (status != StatusCode::Success) {
        mZoneBitmap.reset();
        mSpaceBitmap.reset();
        mBitmapSize = 0;
    }
    return status;
}

StatusCode ZoneSpaceBitmap::load() {
    cmTraceVRBMFlow << "Loading existing zone and space bitmaps." << std::endl;
    ExtendingLockObject::ExclusiveLockInstance hold(&m_zonespace_bitmap_lock);
    cmTraceVRBMFlow << "Total metadata size = " << mMetaData->Cis().zoneSpaceBitmapSize << std::endl;
    mBitmapSize = mMetaData->Cis().zoneSpaceBitmapSize / 2;
    if (mBitmapSize != cm::kPerZoneBitmapBytes) {
        cmTraceErrorFlow << "Unable to get zone space bitmap size. Status: "
                         << StatusCode(StatusCode::BadMetadata) << std::endl;
        mBitmapSize = 0;
        return StatusCode::BadMetadata;
    }
    IOTracker iot(IOTracker::ReadOnly);
    mZoneBitmap = std::make_unique<unsigned char[]>(mBitmapSize);
    StatusCode status = LoadZoneBitmap(iot);
    if (status != StatusCode::Success) {
        cmTraceErrorFlow << "Unable to load zone bitmap. Status: " << status
                         << ". Deleting zone bitmap and giving up." << std::endl;
    } else {
        mSpaceBitmap = std::make_unique<unsigned char[]>(mBitmapSize);
        status = LoadSpaceBitmap(iot);
        if (status != StatusCode::Success) {
            cmTraceErrorFlow << "Unable to load space bitmap. Status: " << status
                             << ". Deleting zone and space bitmaps and giving up." << std::endl;
        }
    }
    if (status != StatusCode::Success) {
        mZoneBitmap.reset();
        mSpaceBitmap.reset();
        mBitmapSize = 0;
        return status;
    }
    if (Trace::IsEnabled() && cmTraceVRBHFlow.IsTracing()) {
        cmTraceVRBHFlow << "Zone bitmap: ";
        hexDump(mZoneBitmap.get(), mBitmapSize, cmTraceVRBHFlow);
        cmTraceVRBHFlow << "Space bitmap: ";
        hexDump(mSpaceBitmap.get(), mBitmapSize, cmTraceVRBHFlow);
    }
    return status;
}

void ZoneSpaceBitmap::Destroy() {
    ExtendingLockObject::ExclusiveLockInstance hold(&m_zonespace_bitmap_lock);
    mZoneBitmap.reset();
    mSpaceBitmap.reset();
    mBitmapSize = 0;
}

bool ZoneSpaceBitmap::SetBitmap(unsigned char* bitmap, uint32_t zone, bool value) {
    unsigned char const mask = uint8_t(1u << (zone % 8));
    unsigned char const old = bitmap[zone / 8];
    bitmap[zone / 8] = value ? uint8_t(old | mask) : uint8_t(old & ~mask);
    return bitmap[zone / 8] != old;
}

StatusCode ZoneSpaceBitmap::SaveZoneSpaceBitmap(unsigned char* data, uint32_t offset, uint32_t length,
                                                IOTracker& iot) {
    cmTraceVRBMFlow << "Writing ZoneSpace bitmap through cache from ZoneNumber " << mZone << " startSector "
                    << offset / cm::kSector << " sectorCount " << length / cm::kSector << std::endl;
    return cm::WriteThroughCache(mZone, offset, length, data, iot);
}

StatusCode ZoneSpaceBitmap::saveZoneRange(uint32_t offset, uint32_t length, IOTracker& iot) {
    ++mZoneBitmapWrites;
    cmTraceVRBMFlow << "Saving zone bitmap from offset: " << offset << " for length " << length << std::endl;
    return SaveZoneSpaceBitmap(mZoneBitmap.get() + offset, mBaseOffset + offset, length, iot);
}

StatusCode ZoneSpaceBitmap::saveSpaceRange(uint32_t offset, uint32_t length, IOTracker& iot) {
    ++mSpaceBitmapWrites;
    cmTraceVRBMFlow << "Saving space bitmap from offset: " << offset << " for length " << length << std::endl;
    return SaveZoneSpaceBitmap(mSpaceBitmap.get() + offset, mBaseOffset + mBitmapSize + offset, length, iot);
}

StatusCode ZoneSpaceBitmap::SetZoneBitmapState(uint32_t zone, bool owned, IOTracker& iot) {
    unsigned long checked = zone;
    StatusCode status = ZoneManager::GetInstance()->CheckZoneValid(checked, iot);
    if (status != StatusCode::Success) {
        CM_ERROR_AT("SetZoneBitmapState: Invalid ZoneNumber %u\n", zone);
        return status;
    }
    unsigned char const mask = uint8_t(1u << (zone % 8));
    unsigned char const old = mZoneBitmap[zone / 8];
    if (((old & mask) != 0) == owned) {
        CM_ERROR_AT("Bit for zone %u in Zone bitmap already in target state\n", zone);
        DATA_ASSERT_BINARY(unsigned(old & mask), !=, (unsigned(owned) << (zone % 8)));
    }
    SetBitmap(mZoneBitmap.get(), zone, owned);
    uint32_t const sector = zone / cm::kClustersPerBitmapSector * cm::kSector;
    status = saveZoneRange(sector, cm::kSector, iot);
    if (status != StatusCode::Success) {
        CM_ERROR_AT("Could not save zone bitmap for zone %u setting %u\n", zone, unsigned(owned));
        mZoneBitmap[zone / 8] = old;
        (void)saveZoneRange(sector, cm::kSector, iot);  // best effort: the first failure is the answer
    }
    return status;
}

StatusCode ZoneSpaceBitmap::SetSpaceBitmapState(uint32_t zone, bool hasFree, IOTracker& iot) {
    unsigned long checked = zone;
    StatusCode const status = ZoneManager::GetInstance()->CheckZoneValid(checked, iot);
    if (status != StatusCode::Success) {
        CM_ERROR_AT("SetSpaceBitmapState Invalid ZoneNumber %u\n", zone);
        return status;
    }
    if (!SetBitmap(mSpaceBitmap.get(), zone, hasFree)) {
        return StatusCode::Success;
    }
    ++(hasFree ? mSpaceBitsSet : mSpaceBitsCleared);
    return saveSpaceRange(zone / cm::kClustersPerBitmapSector * cm::kSector, cm::kSector, iot);
}

StatusCode ZoneSpaceBitmap::stateOf(unsigned char const* bitmap, uint32_t zone, bool& value) const {
    if (bitmap == nullptr || zone / 8 >= mBitmapSize) {
        CM_ERROR_AT("Specified Zone %u past bitmap end (%u)\n", zone, mBitmapSize == 0 ? 0 : mBitmapSize - 1);
        return StatusCode::CM_InvalidZoneNumber;
    }
    value = (bitmap[zone / 8] & (1u << (zone % 8))) != 0;
    return StatusCode::Success;
}

StatusCode ZoneSpaceBitmap::GetZoneBitmapState(uint32_t zone, bool& owned) const {
    return stateOf(mZoneBitmap.get(), zone, owned);
}

StatusCode ZoneSpaceBitmap::GetSpaceBitmapState(uint32_t zone, bool& hasFree) const {
    return stateOf(mSpaceBitmap.get(), zone, hasFree);
}

StatusCode ZoneSpaceBitmap::ClearZoneBitmap(IOTracker& iot) {
    std::memset(mZoneBitmap.get(), 0, mBitmapSize);
    return saveZoneRange(0, mBitmapSize, iot);
}

StatusCode ZoneSpaceBitmap::ClearSpaceBitmap(IOTracker& iot) {
    std::memset(mSpaceBitmap.get(), 0, mBitmapSize);
    return saveSpaceRange(0, mBitmapSize, iot);
}

StatusCode ZoneSpaceBitmap::Reload(IOTracker& iot) {
    if (mBitmapSize == 0) {
        return StatusCode::Success;
    }
    auto zones = std::make_unique<unsigned char[]>(mBitmapSize);
    auto spaces = std::make_unique<unsigned char[]>(mBitmapSize);
    StatusCode status = cm::ReadThroughCache(mZone, mBaseOffset, mBitmapSize, zones.get(), iot);
    if (status == StatusCode::Success) {
        status = cm::ReadThroughCache(mZone, mBaseOffset + mBitmapSize, mBitmapSize, spaces.get(), iot);
    }
    if (status == StatusCode::Success) {
        mZoneBitmap = std::move(zones);
        mSpaceBitmap = std::move(spaces);
        mZoneBitmapReads += 1;
        mSpaceBitmapReads += 1;
    }
    return status;
}

StatusCode ZoneSpaceBitmap::LoadZoneBitmap(IOTracker& iot) {
    DATA_ASSERT(m_zonespace_bitmap_lock.OwnsLock());
    ++mZoneBitmapReads;
    return cm::ReadThroughCache(mZone, mBaseOffset, mBitmapSize, mZoneBitmap.get(), iot);
}

StatusCode ZoneSpaceBitmap::LoadSpaceBitmap(IOTracker& iot) {
    DATA_ASSERT(m_zonespace_bitmap_lock.OwnsLock());
    ++mSpaceBitmapReads;
    return cm::ReadThroughCache(mZone, mBaseOffset + mBitmapSize, mBitmapSize, mSpaceBitmap.get(), iot);
}

namespace {
uint32_t countBits(unsigned char const* bitmap, uint32_t bytes) {
    uint32_t bits = 0;
    for (uint32_t i = 0; bitmap != nullptr && i < bytes; ++i) {
        bits += uint32_t(std::popcount(unsigned(bitmap[i])));
    }
    return bits;
}
}  // namespace

uint32_t ZoneSpaceBitmap::CountZoneBits() const {
    return countBits(mZoneBitmap.get(), mBitmapSize);
}

uint32_t ZoneSpaceBitmap::CountSpaceBits() const {
    return countBits(mSpaceBitmap.get(), mBitmapSize);
}

std::ostream& operator<<(std::ostream& os, ZoneSpaceBitmap const& bitmap) {
    return os << "Zone bitmap length  = " << bitmap.mBitmapSize << "\n"
              << "Zone bitmap reads   = " << bitmap.mZoneBitmapReads << "\n"
              << "Zone bitmap writes  = " << bitmap.mZoneBitmapWrites << "\n"
              << "Space bitmap reads  = " << bitmap.mSpaceBitmapReads << "\n"
              << "Space bitmap writes = " << bitmap.mSpaceBitmapWrites << "\n"
              << "Zones go to zero    = " << bitmap.mSpaceBitsCleared << "\n"
              << "Zones go from zero  = " << bitmap.mSpaceBitsSet << "\n";
}
