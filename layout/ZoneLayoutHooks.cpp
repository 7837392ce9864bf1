// The layout manager's side of the zone manager's hooks (zone/LayoutHooks.h).
#include "layout/LayoutManager.h"
#include "zone/LayoutHooks.h"

namespace {

// Passes each call straight to the single LayoutManager, arguments and results unchanged, so zone
// code can reach relayout and repair through the LayoutHooks interface alone. It holds no state
// and asks for the LayoutManager instance afresh on every call.
class ZoneLayoutHooks final : public LayoutHooks {
  public:
    void InitiateBackgroundRepair() override { LayoutManager::GetInstance()->InitiateBackgroundRepair(); }
    void InitiateBackgroundPatch(unsigned long zone, unsigned long zoneOffset, unsigned int dataCopy,
                                 IOTracker& tracker) override {
        LayoutManager::GetInstance()->InitiateBackgroundPatch(zone, zoneOffset, dataCopy, tracker);
    }
    void MarkMissedCopy(unsigned long zone, unsigned long zoneOffset, unsigned int dataCopy,
                        IOTracker& tracker) override {
        LayoutManager::GetInstance()->MarkMissedCopy(zone, zoneOffset, dataCopy, tracker);
    }
    bool RelayoutInProgress() const override { return LayoutManager::GetInstance()->RelayoutInProgress(); }
    bool MirroredCopyOrdering(unsigned long zone) const override {
        return LayoutManager::GetInstance()->MirroredCopyOrdering(zone);
    }
    // The window travels by reference, so any change the layout manager makes to it reaches the
    // caller.
    void AvoidRepairOverlap(unsigned long zone, unsigned long zoneOffset, DataWindow& window) override {
        LayoutManager::GetInstance()->AvoidRepairOverlap(zone, zoneOffset, window);
    }
    // Const covers only this stateless object, not the layout manager reached through its own
    // pointer.
    StatusCode UpdateRepairData(unsigned long zone, unsigned long zoneOffset, DataWindow& window,
                                IOTracker& tracker) const override {
        return LayoutManager::GetInstance()->UpdateRepairData(zone, zoneOffset, window, tracker);
    }
};

}  // namespace

LayoutHooks* LayoutHooks::GetInstance() {
    // Built on the first call, once even if several threads arrive together; callers share it and
    // must not delete it.
    static ZoneLayoutHooks hooks;
    return &hooks;
}
