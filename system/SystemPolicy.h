// The system policy: the user's view of the slots (slot status, LEDs) and the disk error limits.
// This is its least form, for the disk layer: it keeps a record of what it is told, in order (also
// printed on the console trace), and the slots it was told are failed. System control completes it.
// One instance (GetInstance); any task may call it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "util/StatusCode.h"

class SystemPolicy {
  public:
    static SystemPolicy* GetInstance();

    SystemPolicy(SystemPolicy const&) = delete;
    SystemPolicy& operator=(SystemPolicy const&) = delete;

    // Sets the error limits before the first pack load. Success.
    StatusCode Initialize();
    // Marks the slot's drive failed for the user. Success (callers ignore it).
    StatusCode DiskFail(unsigned short slot);
    // A drive that never came into service, or was already expunged, was pulled. Success.
    StatusCode RemoveDisk(unsigned short slot);
    // The over-temperature LED indication on or off.
    void SetLEDOverTemp(bool on);

    // Whether DiskFail was told of the slot since the last ClearCalls.
    bool IsDiskFailed(unsigned short slot) const;

    // What this form was told, one line per call, oldest first: "Initialize", "DiskFail SLOT",
    // "RemoveDisk SLOT", "SetLEDOverTemp 0|1".
    std::vector<std::string> Calls() const;
    void ClearCalls();

  private:
    SystemPolicy() = default;

    void record(std::string call);
    void setErrorLimits();

    mutable std::mutex mLock;
    std::vector<std::string> mCalls;
    uint32_t mFailedSlots = 0;  // bit n = slot n
};
