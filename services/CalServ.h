// The calendar server: the wall clock across boots and the alarms of the subsystems. This is its
// least form, for the debug console's state report: no alarm is kept, so its dump is empty. The
// calendar task completes it. One instance (GetInstance).
#pragma once

#include <iosfwd>

#include "util/ManagerBase.h"

class CalServ : public ManagerBase {
  public:
    static CalServ* GetInstance();

    CalServ(CalServ const&) = delete;
    CalServ& operator=(CalServ const&) = delete;

    StatusCode Initialize() override;
    // FunctionNotImplemented: this form loads no pack.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;

    // The server's state; nothing while no alarm is kept.
    void Dump(std::ostream& out) const;

  private:
    CalServ() = default;
};

// Dump(out).
std::ostream& operator<<(std::ostream& out, CalServ const& server);
