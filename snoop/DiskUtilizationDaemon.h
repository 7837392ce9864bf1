// The disk utilisation daemon: used capacity, the watermarks and the capacity meter. This is its
// least form, for the system policy: there is no pack to measure, so an update finds nothing to
// recalculate or post and a wake-up has no task to wake. The space-accounting subsystem completes
// it. One instance (GetInstance); any task may call it.
#pragma once

#include <cstdint>

// The watermark status word, posted with "eDUDWMark".
enum : uint32_t {
    WATERMARK_STATUS_NONE = 0x0,
    WATERMARK_STATUS_LOW = 0x1,   // used capacity at or above the low (yellow) watermark
    WATERMARK_STATUS_HIGH = 0x2,  // at or above the high (red) watermark
    WATERMARK_STATUS_BAD = 0x4,   // a degraded or self-mirrored zone exists
};

class DiskUtilizationDaemon {
  public:
    static DiskUtilizationDaemon* GetInstance();

    DiskUtilizationDaemon(DiskUtilizationDaemon const&) = delete;
    DiskUtilizationDaemon& operator=(DiskUtilizationDaemon const&) = delete;

    // Recalculates capacity and the watermarks and posts them ("eDUDWMark"); `force` posts even
    // when nothing changed. Without a pack: nothing.
    void DUDUpdate(bool force);
    // Has the daemon's task start a pass at once (the meter redrawn). Without the task: nothing.
    void WakeDUD();

  private:
    DiskUtilizationDaemon() = default;
};
