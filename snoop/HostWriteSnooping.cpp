// Host write snooping's side of the host I/O path's look-ups (host/HostWriteSnoop.h).
#include "host/HostWriteSnoop.h"
#include "snoop/AlignmentManager.h"
#include "snoop/BitmapBlockUpdatesMonitor.h"

namespace {

class HostWriteSnooping final : public HostWriteSnoop {
  public:
    AdjustedRuns PartitionsCheckAndAdjust(ClientRequest& request) override {
        return BitmapBlockUpdatesMonitor::GetInstance()->PartitionsCheckAndAdjust(request);
    }
    AdjustedRuns Adjust(ClientRequest& request) const override {
        return BitmapBlockUpdatesMonitor::GetInstance()->Adjust(request);
    }
    void AllocBlockCheck(ClientRequest const& request) override {
        BitmapBlockUpdatesMonitor::GetInstance()->AllocBlockCheck(request);
    }
    uint64_t GetAdjustedLba(unsigned long lun, uint64_t hostLba) const override {
        return AlignmentManager::GetInstance()->GetAdjustedLba(lun, hostLba);
    }
    uint64_t MaxAddressableLba() const override { return AlignmentManager::MaxAddressableLba; }
};

}  // namespace

HostWriteSnoop* HostWriteSnoop::GetInstance() {
    static HostWriteSnooping snoop;
    return &snoop;
}
