// The narrow faces of the disk pack manager its collaborators are made with: each is handed the
// pack's objects it works on (the master DIS, hotPlugLock, the load state) and the few services it
// calls, never the whole manager. The manager owns the objects and implements the services.
// The region layer's collaborators are made with the face of the transfers and records they use.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "diskpack/DIS.h"
#include "util/StatusCode.h"

class DataWindow;
class IOTracker;

// The pack's load state, the manager's own: the flags are atomic and read without a lock; the
// reason no pack is loaded is written by the load's steps and the DIS's viability check.
struct DiskPackLoadState {
    std::atomic<bool>& loaded;
    std::atomic<bool>& loading;
    std::atomic<bool>& pastCommitPoint;
    std::atomic<bool>& lockedOut;
    uint32_t& notLoadedReason;
};

// The pack's services its load and its run-time membership call, as DiskPackManager documents them.
class DiskPackServices {
  public:
    virtual DIS* discoverDis(unsigned short slot, DIS::LogicalDiskContainer** ld) = 0;
    virtual void checkDisRepair() = 0;
    virtual void updateCriticalDiskMap() = 0;
    // Bit n: LD n was critical at the last updateCriticalDiskMap.
    virtual uint32_t criticalLds() const = 0;
    virtual StatusCode UnloadDiskPack() = 0;
    virtual StatusCode expungeLogicalDisk(unsigned short ld, char const* reason) = 0;

  protected:
    ~DiskPackServices() = default;
};

// The pack's transfers and records the region layer's collaborators reach the disks through (the
// recovery blocks, the metadata copies), as DiskPackManager documents them.
class DiskPackRegionAccess {
  public:
    virtual StatusCode readData(unsigned short ld, DataWindow& data, unsigned long& lba,
                                IOTracker& trans) = 0;
    virtual StatusCode readThroughCache(void* buffer, int sectorCount, unsigned short ld,
                                        unsigned long const& lba, IOTracker& trans) = 0;
    virtual StatusCode writeThroughCache(void* buffer, int sectorCount, unsigned short ld,
                                         unsigned long const& lba, IOTracker& trans) = 0;
    virtual StatusCode getCapacity(unsigned short ld, unsigned long* capacity) = 0;
    virtual StatusCode getAvailableDiskList(std::vector<unsigned short>& disks) = 0;
    virtual DiskPackId getDiskPackId() = 0;
    // Where the LD's DIS areas and its region-manager metadata copies lie, and the copies' move.
    virtual StatusCode getDPMMetaDataLBA(unsigned short ld, unsigned short index, unsigned long& lba,
                                         unsigned long& count) = 0;
    virtual StatusCode getRMLBA(unsigned short ld, unsigned long& lba0, unsigned long& lba1) = 0;
    virtual StatusCode updateRMLBA(IOTracker& trans, unsigned short ld, unsigned long lba0,
                                   unsigned long lba1) = 0;

  protected:
    ~DiskPackRegionAccess() = default;
};
