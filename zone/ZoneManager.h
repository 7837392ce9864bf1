// The zone manager: the pack's zones, their redundancy and the zone table. This is its least form,
// for the debug console and the deadlock watchdog: no pack is loaded, so there are no zones, its
// dump and checks answer as for an unloaded pack, and "eZoneTableLock" guards nothing yet. The zone
// subsystem completes it. One instance (GetInstance).
#pragma once

#include <iosfwd>

#include "util/ExtendingLockObject.h"
#include "util/ManagerBase.h"

class IOTracker;

class ZoneManager : public ManagerBase {
  public:
    static ZoneManager* GetInstance();

    ZoneManager(ZoneManager const&) = delete;
    ZoneManager& operator=(ZoneManager const&) = delete;

    StatusCode Initialize() override;
    // FunctionNotImplemented: this form loads no pack.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;

    // The zone manager's own internal check (beside the common one, which it keeps) and its
    // external check: nothing to find without a pack, Success.
    using ManagerBase::internalConsistencyCheck;
    StatusCode internalConsistencyCheck(std::ostream& out, bool verbose);
    StatusCode externalConsistencyCheck(std::ostream& out) override;

    // Verifies the redundancy of every valid zone but zone 1, with progress and totals on the
    // console trace; the status of the last zone that failed, or Success. Without a pack there are
    // no zones: the totals are 0.
    StatusCode VerifyRedundancy(IOTracker& transaction);

    // The manager's state; nothing while no pack is loaded.
    void Dump(std::ostream& out, bool verbose) const;

    // The zone table's lock; the deadlock watchdog takes it once a minute.
    ExtendingLockObject mZoneTableLock{"eZoneTableLock", 0};

  private:
    ZoneManager() = default;
};

// Dump(out, true).
std::ostream& operator<<(std::ostream& out, ZoneManager& manager);
