// The journal dump's account of a write's disk address (journal/J2AddressDecoder.h): the logical
// disk of its slot, the region holding it, then the zone manager's decoding of that region.
#include <ostream>

#include "diskpack/DiskPackManager.h"
#include "journal/J2AddressDecoder.h"
#include "region/RegionManager.h"
#include "zone/ZoneManager.h"

namespace {

void decodeWrite(std::ostream& out, uint16_t drive, uint32_t lba) {
    unsigned short ld = 0;
    unsigned long region = 0, offset = 0;
    if (DiskPackManager::GetInstance()->getLdNum(drive, ld) == StatusCode::Success &&
        RegionManager::GetInstance()->getRegionNumber(ld, lba, region, offset, nullptr) ==
            StatusCode::Success) {
        out.flush();
        ZoneManager::GetInstance()->DecodeRegion(ld, region, offset);
    }
}

J2AddressDecoder const decoder(&decodeWrite);

}  // namespace
