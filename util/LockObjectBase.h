// The common base of the lock family. For now it holds only the process-wide bypass switch: set by
// the fatal assertion reporters and never cleared, it makes every take, release and ownership test
// of the lock classes return at once, so a report never waits on a lock a suspended task holds.
// Read by any task without a lock; written once, by the reporting task.
#pragma once

#include <atomic>

class LockObjectBase {
  public:
    static inline std::atomic<bool> bypass{false};
};
