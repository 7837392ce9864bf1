// The disk utilisation daemon's side of the layout manager's and the CAT's look-ups
// (layout/UtilizationHooks.h).
#include "layout/UtilizationHooks.h"
#include "snoop/DiskUtilizationDaemon.h"

namespace {

// Holds no state: each call fetches the daemon's singleton and forwards to it, so layout code can
// reach the daemon through the interface alone.
class DiskUtilizationHooks final : public UtilizationHooks {
  public:
    void GetCachedZoneCounts(uint32_t& potential, uint32_t& allocated, uint32_t& free) override {
        DiskUtilizationDaemon::GetInstance()->GetCachedZoneCounts(potential, allocated, free);
    }
    uint32_t HighWatermark() const override { return DiskUtilizationDaemon::GetInstance()->HighWatermark(); }
    uint32_t WatermarkStatus() const override {
        return DiskUtilizationDaemon::GetInstance()->WatermarkStatus();
    }
    void Update() override { DiskUtilizationDaemon::GetInstance()->DUDUpdate(false); }
    void PostEventCapacity() override { DiskUtilizationDaemon::GetInstance()->PostEventCapacity(); }
    // The daemon is told of the finished scan before the update runs, so that DUDUpdate already
    // works with that state.
    void FirstScanDone() override {
        DiskUtilizationDaemon* const dud = DiskUtilizationDaemon::GetInstance();
        dud->FirstScanDone();
        dud->DUDUpdate(false);
    }
};

}  // namespace

UtilizationHooks* UtilizationHooks::GetInstance() {
    // Constructed on the first call and kept until the program ends; callers get a borrowed
    // pointer and must not delete it.
    static DiskUtilizationHooks hooks;
    return &hooks;
}
