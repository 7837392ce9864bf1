// The common base of the long-lived managers that system control drives through the life of a disk
// pack: each gets its error-injection points, a copy of the pack geometry and the common virtual
// interface. System control calls Initialize once at start-up, LoadDiskPack in the second stage of
// each pack load and UnloadDiskPack at unload, one at a time.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "util/ErrorInjection/ErrorInjection.h"
#include "util/StatusCode.h"

class ManagerBase {
  public:
    ManagerBase() = default;
    virtual ~ManagerBase() = default;
    ManagerBase(ManagerBase const&) = delete;
    ManagerBase& operator=(ManagerBase const&) = delete;

    virtual StatusCode Initialize() = 0;
    virtual StatusCode LoadDiskPack() = 0;
    virtual StatusCode UnloadDiskPack() = 0;

    // Success; writes neither argument.
    virtual StatusCode ReadConfigData(unsigned long& size, unsigned char* buffer);
    // Copies cluster, zone and region size from SystemDrivePackInfo (flags untested), derives the
    // regions per zone (0 while the region size is 0) and sets the sector size to 512.
    virtual StatusCode CopyDrivePackData();
    // "intConsistency: Not implemented in this module" (resp. "extConsistency: ..."); Success.
    virtual StatusCode internalConsistencyCheck(std::ostream& out);
    virtual StatusCode externalConsistencyCheck(std::ostream& out);

    ErrorInjection mErrorInjection;
    uint32_t mClusterSize = 0;  // bytes
    uint32_t mRegionSize = 0;   // bytes
    uint32_t mZoneSize = 0;     // bytes
    uint32_t mRegionsPerZone = 0;
    uint32_t mSectorSize = 512;
};
