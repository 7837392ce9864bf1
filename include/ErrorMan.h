// The error policy: where every disk error of the system is reported. A report returns at once;
// the policy counts it against the disk's limits and acts later, outside the I/O path.
// This is its least form: a report is checked and kept in a short record of recent reports (for
// tests and dumps); the accounting, limits and actions come with the policy's own work. Reports
// come from any task.
#pragma once

#include <cstdint>
#include <vector>

#include "util/StatusCode.h"

class ErrorPolicy {
  public:
    // Passed as a 32-bit value; 8 and 9 are not used.
    enum errorType : uint32_t {
        HARD_READ = 0,
        HARD_WRITE = 1,
        SOFT_READ = 2,
        SOFT_WRITE = 3,
        SHORT_TIMEOUT = 4,
        FULL_TIMEOUT = 5,
        RECOVERED_TIMEOUT = 6,
        DISK_START_FAILURE = 7,
        SLOT_POWER_CYCLED = 10,
    };

    // The one policy, built on the first call.
    static ErrorPolicy* GetInstance();

    ErrorPolicy(const ErrorPolicy&) = delete;
    ErrorPolicy& operator=(const ErrorPolicy&) = delete;

    // Reports one error of the disk in `slot` (0 to 3: anything else is a fatal assertion) at
    // `lba`, `length` blocks, `timeoutTime` milliseconds. `deferred` asks that the layers owning
    // the sectors see the error too.
    void blockError(errorType type, StatusCode status, unsigned short slot, unsigned long long lba,
                    unsigned long length, unsigned long timeoutTime, bool deferred);

    // One report as it was made.
    struct Report {
        errorType type;
        StatusCode status;
        unsigned short slot;
        unsigned long long lba;
        unsigned long length;
        unsigned long timeoutTime;
        bool deferred;
    };
    // The most recent reports (up to 256), oldest first; clearing forgets them.
    std::vector<Report> RecentReports() const;
    void ClearRecentReports();

  private:
    ErrorPolicy();
    ~ErrorPolicy() = default;
};
