// The zone metadata cache over a pack, whose write-backs of a chosen zone sector range can be
// made to fail as a failing disk would make them.
#pragma once

#include <cstdint>

#include "services/IOTracker.h"
#include "util/DataWindow.h"
#include "util/StatusCode.h"
#include "zone/ZoneMetaDataTracker.h"

namespace kovtest {

class WriteFaultZoneCache : public ZoneMetaDataTracker {
  public:
    void SetWriteFault(uint32_t zone, uint64_t firstSector, uint64_t sectors) {
        mFault = {true, zone, firstSector, firstSector + sectors};
    }
    void ClearWriteFault() { mFault.armed = false; }

  protected:
    StatusCode writeZone(uint32_t zone, uint32_t zoneOffset, DataWindow& data, IOTracker& iot) override {
        uint64_t const first = zoneOffset / 512;
        uint64_t const end = first + (data.GetLength() + 511) / 512;
        if (mFault.armed && mFault.zone == zone && first < mFault.end && mFault.first < end) {
            return StatusCode::MediaError;
        }
        return ZoneMetaDataTracker::writeZone(zone, zoneOffset, data, iot);
    }

  private:
    struct {
        bool armed = false;
        uint32_t zone = 0;
        uint64_t first = 0;
        uint64_t end = 0;
    } mFault;
};

}  // namespace kovtest
