// What the zone manager asks of the layout manager above it: a failed or missed copy to repair, a
// repair pass to start, the relayout's state, and the host-write hooks of a zone being relaid out.
// The layout manager provides the one instance (GetInstance is defined in layout/).
#pragma once

#include "util/StatusCode.h"

class DataWindow;
class IOTracker;

class LayoutHooks {
  public:
    static LayoutHooks* GetInstance();

    LayoutHooks(LayoutHooks const&) = delete;
    LayoutHooks& operator=(LayoutHooks const&) = delete;

    virtual void InitiateBackgroundRepair() = 0;
    virtual void InitiateBackgroundPatch(unsigned long zone, unsigned long zoneOffset, unsigned int dataCopy,
                                         IOTracker& tracker) = 0;
    virtual void MarkMissedCopy(unsigned long zone, unsigned long zoneOffset, unsigned int dataCopy,
                                IOTracker& tracker) = 0;
    virtual bool RelayoutInProgress() const = 0;
    virtual bool MirroredCopyOrdering(unsigned long zone) const = 0;
    virtual void AvoidRepairOverlap(unsigned long zone, unsigned long zoneOffset, DataWindow& window) = 0;
    virtual StatusCode UpdateRepairData(unsigned long zone, unsigned long zoneOffset, DataWindow& window,
                                        IOTracker& tracker) const = 0;

  protected:
    LayoutHooks() = default;
    ~LayoutHooks() = default;
};
