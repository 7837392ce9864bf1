// What the layout manager and the CAT ask of the disk utilisation daemon above them: its cached zone
// counts, its red watermark and watermark status, a recalculation now, the capacity event, and its
// pace once the cluster manager's first scan is done. The daemon provides the one instance
// (GetInstance is defined in snoop/).
#pragma once

#include <cstdint>

class UtilizationHooks {
  public:
    static UtilizationHooks* GetInstance();

    UtilizationHooks(UtilizationHooks const&) = delete;
    UtilizationHooks& operator=(UtilizationHooks const&) = delete;

    virtual void GetCachedZoneCounts(uint32_t& potential, uint32_t& allocated, uint32_t& free) = 0;
    // Hundredths of a percent.
    virtual uint32_t HighWatermark() const = 0;
    virtual uint32_t WatermarkStatus() const = 0;
    // The counts recalculated (an update that need not be forced).
    virtual void Update() = 0;
    virtual void PostEventCapacity() = 0;
    // The cluster manager's first scan is done: the daemon's own pace from now on, and an update.
    virtual void FirstScanDone() = 0;

  protected:
    UtilizationHooks() = default;
    ~UtilizationHooks() = default;
};
