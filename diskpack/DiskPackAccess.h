// The narrow faces of the disk pack manager its collaborators are made with: each is handed the
// pack's objects it works on (the master DIS, hotPlugLock, the load state) and the few services it
// calls, never the whole manager. The manager owns the objects and implements the services.
#pragma once

#include <atomic>
#include <cstdint>

#include "diskpack/DIS.h"
#include "util/StatusCode.h"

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

  protected:
    ~DiskPackServices() = default;
};
