// The zone-0 directory: where the subsystems keep their records in zone 0. This is its least form,
// for the debug console: no pack is loaded, so there is no directory, and its dump, checks and
// statistics answer as for an unloaded pack. The zone-table subsystem completes it. One instance
// (GetInstance).
#pragma once

#include <iosfwd>

#include "util/ManagerBase.h"

class Zone0InfoTable : public ManagerBase {
  public:
    static Zone0InfoTable* GetInstance();

    Zone0InfoTable(Zone0InfoTable const&) = delete;
    Zone0InfoTable& operator=(Zone0InfoTable const&) = delete;

    StatusCode Initialize() override;
    // FunctionNotImplemented: this form loads no pack.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;

    // Nothing to find without a pack: Success.
    StatusCode internalConsistencyCheck(std::ostream& out) override;
    StatusCode externalConsistencyCheck(std::ostream& out) override;

    // The directory's statistics: none are kept, so these print and change nothing.
    void StatsShow(std::ostream& out, bool verbose) const;
    void ClearStats();

    // The manager's state; nothing while no pack is loaded.
    void Dump(std::ostream& out, bool verbose) const;

  private:
    Zone0InfoTable() = default;
};

// Dump(out, true).
std::ostream& operator<<(std::ostream& out, Zone0InfoTable const& manager);
