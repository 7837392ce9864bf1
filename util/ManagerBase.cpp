#include "util/ManagerBase.h"

#include <ostream>

#include "util/DrivePackInfo.h"

StatusCode ManagerBase::ReadConfigData(unsigned long& /*size*/, unsigned char* /*buffer*/) {
    return StatusCode::Success;
}

StatusCode ManagerBase::CopyDrivePackData() {
    mClusterSize = SystemDrivePackInfo.mClusterSize;
    mZoneSize = SystemDrivePackInfo.mZoneSize;
    mRegionSize = SystemDrivePackInfo.mRegionSize;
    // A region size not yet set must not end the process with a division by zero.
    mRegionsPerZone = mRegionSize != 0 ? mZoneSize / mRegionSize : 0;
    mSectorSize = 512;
    return StatusCode::Success;
}

StatusCode ManagerBase::internalConsistencyCheck(std::ostream& out) {
    out << "intConsistency: Not implemented in this module" << std::endl;
    return StatusCode::Success;
}

StatusCode ManagerBase::externalConsistencyCheck(std::ostream& out) {
    out << "extConsistency: Not implemented in this module" << std::endl;
    return StatusCode::Success;
}
