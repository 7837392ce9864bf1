#include "zone/ZoneMetaDataTracker.h"

#include <algorithm>
#include <cstring>

#include "journal/IOTracker.h"
#include "util/DataStore.h"
#include "util/DataWindowCursor.h"

ZoneMetaDataTracker::ZoneMetaDataTracker() : CacheRangeTracker("lZMDTLock", 750, 4096) {}

ZoneMetaDataTracker::~ZoneMetaDataTracker() = default;

StatusCode ZoneMetaDataTracker::ReadThroughCache(void* buffer, unsigned long sectors, unsigned long zone,
                                                 unsigned long byteOffset, IOTracker& iot) {
    if (byteOffset % kSectorSize != 0) {
        return StatusCode::InternalError;
    }
    CacheTrackerObject* range = nullptr;
    StatusCode const status = LockAndLookupRange(zone, byteOffset / kSectorSize, sectors, range, iot, 0);
    if (status != StatusCode::Success) {
        return status;
    }
    DataBuffer flat{uint32_t(sectors * kSectorSize), static_cast<uint8_t*>(buffer)};
    range->mWindow.Read(flat);
    UnlockRange(*range);
    return StatusCode::Success;
}

StatusCode ZoneMetaDataTracker::WriteThroughCache(void* buffer, unsigned long sectors, unsigned long zone,
                                                  unsigned long byteOffset, IOTracker& iot) {
    if (byteOffset % kSectorSize != 0) {
        return StatusCode::InternalError;
    }
    CacheTrackerObject* range = nullptr;
    StatusCode status = LockAndLookupRangeNoRead(zone, byteOffset / kSectorSize, sectors, range, iot, 0);
    if (status != StatusCode::Success) {
        return status;
    }
    DataBuffer flat{uint32_t(sectors * kSectorSize), static_cast<uint8_t*>(buffer)};
    range->mWindow.Write(flat);
    status = WriteRange(*range, iot);
    UnlockRange(*range);
    return status;
}

StatusCode ZoneMetaDataTracker::ClearZoneSection(unsigned long zone, unsigned long long firstSector,
                                                 unsigned long sectors, IOTracker& iot) {
    for (unsigned long done = 0; done < sectors;) {
        unsigned long const piece = std::min(sectors - done, kClearPieceSectors);
        CacheTrackerObject* range = nullptr;
        StatusCode status = LockAndLookupRangeNoRead(zone, firstSector + done, piece, range, iot, 0);
        if (status != StatusCode::Success) {
            return status;
        }
        range->mWindow.ZeroInit();
        status = WriteRange(*range, iot);
        UnlockRange(*range);
        if (status != StatusCode::Success) {
            return status;
        }
        done += piece;
    }
    return StatusCode::Success;
}

void ZoneMetaDataTracker::SetMediaFault(unsigned long zone, unsigned long long firstSector,
                                        unsigned long sectors, unsigned kinds) {
    std::lock_guard<std::mutex> hold(mStoreLock);
    mFaults.push_back(Fault{uint32_t(zone), firstSector, firstSector + sectors, kinds});
}

void ZoneMetaDataTracker::ClearMediaFaults() {
    std::lock_guard<std::mutex> hold(mStoreLock);
    mFaults.clear();
}

bool ZoneMetaDataTracker::faulted(uint32_t zone, uint64_t lba, uint32_t count, unsigned kind) const {
    return std::any_of(mFaults.begin(), mFaults.end(), [&](Fault const& fault) {
        return (fault.kinds & kind) != 0 && fault.zone == zone && lba < fault.end &&
               fault.first < lba + count;
    });
}

StatusCode ZoneMetaDataTracker::ReadRangeNotPresent(uint32_t zone, CacheRangeObject& cro, IOTracker& iot,
                                                    bool queued) {
    (void)CacheRangeTracker::ReadRangeNotPresent(zone, cro, iot, queued);
    StatusCode status;
    {
        DataWindow stored(*cro.mStore, 0, cro.mStoredLen * kSectorSize);
        status = transfer(zone, cro.mStoredBase, cro.mStoredLen, stored, false);
    }
    if (status != StatusCode::Success) {
        DropData(cro);
    }
    return status;
}

StatusCode ZoneMetaDataTracker::WriteBackRange(uint32_t zone, uint64_t lba, uint32_t count,
                                               CacheTrackerObject& cto, IOTracker&) {
    return transfer(zone, lba, count, cto.mWindow, true);
}

// Moves the range sector by sector between the window (count sectors long) and the zone.
StatusCode ZoneMetaDataTracker::transfer(uint32_t zone, uint64_t lba, uint32_t count, DataWindow& window,
                                         bool toZone) {
    std::lock_guard<std::mutex> hold(mStoreLock);
    if (faulted(zone, lba, count, toZone ? WriteFault : ReadFault)) {
        return StatusCode::MediaError;
    }
    DataWindowCursor cursor(window);
    for (uint64_t sector = lba; sector < lba + count; ++sector) {
        Sector zeros{};
        Sector* stored = &zeros;
        if (toZone) {
            stored = &mSectors[{zone, sector}];
        } else if (auto found = mSectors.find({zone, sector}); found != mSectors.end()) {
            stored = &found->second;
        }
        for (uint32_t done = 0; done < kSectorSize && !cursor.AtEnd();) {
            unsigned long const n = std::min<unsigned long>(cursor.Available(), kSectorSize - done);
            if (toZone) {
                std::memcpy(stored->data() + done, cursor.Data(), n);
            } else {
                std::memcpy(cursor.Data(), stored->data() + done, n);
            }
            done += uint32_t(n);
            cursor.Advance(n);
        }
    }
    return StatusCode::Success;
}
