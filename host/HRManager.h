// The host request manager: the host I/O path's front end. This is its least form, for the debug
// requests: no host requests are served, so its state and statistics print nothing. The host I/O
// subsystem completes it. One instance (GetInstance).
#pragma once

#include <iosfwd>

class HRManager {
  public:
    static HRManager* GetInstance();

    HRManager(HRManager const&) = delete;
    HRManager& operator=(HRManager const&) = delete;

    // The manager's state (debug request 7), and its statistics shown and cleared (8 and 9):
    // nothing is kept, so nothing is printed or changed.
    void stateShow(std::ostream& out);
    void statsShow(std::ostream& out);
    void statsClear(std::ostream& out);

  private:
    HRManager() = default;
};
