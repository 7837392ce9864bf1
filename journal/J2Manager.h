// The metadata journal manager. This is its least form, for the debug console: no journal is
// loaded, so a forced flush has nothing to spill and only says so. The journal subsystem completes
// it. One instance (GetInstance).
#pragma once

#include "util/ManagerBase.h"

class J2Manager : public ManagerBase {
  public:
    static J2Manager* GetInstance();

    J2Manager(J2Manager const&) = delete;
    J2Manager& operator=(J2Manager const&) = delete;

    StatusCode Initialize() override;
    // FunctionNotImplemented: this form loads no pack.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;

    // Spills the journal when it is loaded; otherwise traces that it does not.
    void forceFlush(bool wait);

  private:
    J2Manager() = default;
};
