// The disk utilisation daemon: used capacity, the watermarks and the capacity meter. This is its
// least form, for the system policy and the host management protocol: there is no pack to measure,
// so an update finds nothing to recalculate or post, a wake-up has no task to wake and there are no
// capacity figures; the watermarks and the time of the host application's last request are kept.
// The space-accounting subsystem completes it. One instance (GetInstance); any task may call it.
// The public words are read and written whole without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/StatusCode.h"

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

    // Starts the daemon's task: none in this form. Success.
    StatusCode Initialize();

    // Recalculates capacity and the watermarks and posts them ("eDUDWMark"); `force` posts even
    // when nothing changed. Without a pack: nothing.
    void DUDUpdate(bool force);
    // Has the daemon's task start a pass at once (the meter redrawn). Without the task: nothing.
    void WakeDUD();

    // The host application takes the capacity meter over: from then on the daemon draws it only
    // on a forced update.
    void StopManagingCapacityLEDs();
    // The host's used figure (bytes) replaces the array's own for the meter and the watermarks from
    // the next update; the meter goes back to the daemon.
    void SetUsedCapacityHost(uint64_t usedBytes);

    // The user capacity in bytes: free, used and unprotected. InternalError without a loaded pack,
    // the outputs untouched (always, in this form).
    StatusCode GetArrayCapacityInfo(uint64_t& freeBytes, uint64_t& usedBytes, uint64_t& unprotectedBytes);

    // Hundredths of a percent of used capacity.
    std::atomic<uint32_t> mHighWatermark{9500};  // red
    std::atomic<uint32_t> mLowWatermark{8500};   // yellow
    std::atomic<uint32_t> mWatermarkStatus{WATERMARK_STATUS_NONE};
    // Seconds since boot of the host application's last management request.
    std::atomic<uint32_t> mLastUICallTime{0};
    std::atomic<bool> mManageCapacityLEDs{true};      // the daemon draws the capacity meter
    std::atomic<bool> mbShowCapacityHostView{false};  // the host's used figure is in force
    std::atomic<uint64_t> mUsedCapacityHost{0};       // the host's used figure, bytes

  private:
    DiskUtilizationDaemon() = default;
};
