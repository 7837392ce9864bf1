// The zone metadata cache over zones kept in memory, for tests whose box loads no zone manager: a
// sector never written reads as zero, writes land at once (journalling nothing, so a commit finds
// no open set), flushes do nothing. It also stands in for the media errors of the zones' disks,
// which a test sets on a sector range: like a disk's, they fail only the reads and writes that
// reach the zone, not data already cached. Any task may call it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "util/DataWindow.h"
#include "util/DataWindowCursor.h"
#include "zone/ZoneMetaDataTracker.h"

namespace kovtest {

class MemoryZoneCache : public ZoneMetaDataTracker {
  public:
    // Which accesses a media fault fails.
    enum FaultKind : unsigned { ReadFault = 1, WriteFault = 2 };

    // A read or write (as `kinds` says) touching [firstSector, firstSector + sectors) of the zone
    // answers MediaError and transfers nothing, until the faults are cleared.
    void SetMediaFault(unsigned long zone, unsigned long long firstSector, unsigned long sectors,
                       unsigned kinds) {
        std::lock_guard<std::mutex> hold(mStoreLock);
        mFaults.push_back(Fault{uint32_t(zone), firstSector, firstSector + sectors, kinds});
    }
    void ClearMediaFaults() {
        std::lock_guard<std::mutex> hold(mStoreLock);
        mFaults.clear();
    }

  protected:
    StatusCode readZone(uint32_t zone, uint32_t zoneOffset, DataWindow& data, IOTracker&) override {
        return transfer(zone, zoneOffset, data, false);
    }
    StatusCode writeZone(uint32_t zone, uint32_t zoneOffset, DataWindow& data, IOTracker&) override {
        return transfer(zone, zoneOffset, data, true);
    }
    StatusCode flushZone(uint32_t, IOTracker&) override { return StatusCode::Success; }

  private:
    struct Fault {
        uint32_t zone;
        uint64_t first;
        uint64_t end;
        unsigned kinds;
    };
    using Sector = std::array<uint8_t, kSectorSize>;

    // Moves the window sector by sector between it and the zone.
    StatusCode transfer(uint32_t zone, uint32_t zoneOffset, DataWindow& window, bool toZone) {
        std::lock_guard<std::mutex> hold(mStoreLock);
        uint64_t const lba = zoneOffset / kSectorSize;
        uint64_t const count = (window.GetLength() + kSectorSize - 1) / kSectorSize;
        unsigned const kind = toZone ? WriteFault : ReadFault;
        if (std::any_of(mFaults.begin(), mFaults.end(), [&](Fault const& fault) {
                return (fault.kinds & kind) != 0 && fault.zone == zone && lba < fault.end &&
                       fault.first < lba + count;
            })) {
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

    std::mutex mStoreLock;  // guards the sectors and the faults
    std::map<std::pair<uint32_t, uint64_t>, Sector> mSectors;
    std::vector<Fault> mFaults;
};

}  // namespace kovtest
