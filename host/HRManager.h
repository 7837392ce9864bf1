// The host request manager: the host I/O path's front end. This is its least form: the unit's
// serial number and the battery state at boot for the event log's boot line, read from the kernel
// side; no host requests are served, so its state and statistics print nothing. The host I/O
// subsystem completes it. One instance (GetInstance); every call may come from any task.
#pragma once

#include <iosfwd>

#include "util/StatusCode.h"

class HRManager {
  public:
    static HRManager* GetInstance();

    HRManager(HRManager const&) = delete;
    HRManager& operator=(HRManager const&) = delete;

    // Starts the transport and its receivers: none in this form. Success.
    StatusCode Initialize();

    // Copies the unit's serial number, NUL-terminated and cut to fit, into buffer (size bytes, at
    // least 1). InternalError, with buffer untouched, when it cannot be read.
    StatusCode getSerialNumber(char* buffer, int size) const;
    // Whether the NVRAM battery was on at boot; InternalError (on untouched) when unknown.
    StatusCode getBattBootState(bool& on) const;

    // The manager's state (debug request 7), and its statistics shown and cleared (8 and 9):
    // nothing is kept, so nothing is printed or changed.
    void stateShow(std::ostream& out);
    void statsShow(std::ostream& out);
    void statsClear(std::ostream& out);

  private:
    HRManager() = default;
};
