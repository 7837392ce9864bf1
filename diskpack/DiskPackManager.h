// The disk pack manager: which drives form the pack and under which logical disk numbers. This is
// its least form, for the debug console: no pack is ever loaded, so its dump and its checks answer
// as for an unloaded pack. The disk-pack subsystem completes it. One instance (GetInstance).
#pragma once

#include <iosfwd>

#include "util/ManagerBase.h"

class DiskPackManager : public ManagerBase {
  public:
    static DiskPackManager* GetInstance();

    DiskPackManager(DiskPackManager const&) = delete;
    DiskPackManager& operator=(DiskPackManager const&) = delete;

    StatusCode Initialize() override;
    // FunctionNotImplemented: this form loads no pack.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;

    // Nothing to find without a pack: Success.
    StatusCode internalConsistencyCheck(std::ostream& out) override;
    StatusCode externalConsistencyCheck(std::ostream& out) override;

    // The manager's state; nothing while no pack is loaded.
    void Dump(std::ostream& out, bool verbose) const;

  private:
    DiskPackManager() = default;
};

// Dump(out, true).
std::ostream& operator<<(std::ostream& out, DiskPackManager const& manager);
