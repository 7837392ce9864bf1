// Host write snooping's side of the host I/O path's look-ups (host/HostWriteSnoop.h).
#include "host/HostWriteSnoop.h"
#include "snoop/AlignmentManager.h"
#include "snoop/BitmapBlockUpdatesMonitor.h"

namespace {

class HostWriteSnooping final : public HostWriteSnoop {
  public:
    // The monitor (and with it the bitmaps, the tables and their console commands) is made when the
    // host path first asks for snooping, as it was when the path held the monitor itself.
    HostWriteSnooping() : mMonitor(BitmapBlockUpdatesMonitor::GetInstance()) {}

    AdjustedRuns PartitionsCheckAndAdjust(ClientRequest& request) override {
        return mMonitor->PartitionsCheckAndAdjust(request);
    }
    AdjustedRuns Adjust(ClientRequest& request) const override { return mMonitor->Adjust(request); }
    void AllocBlockCheck(ClientRequest const& request) override { mMonitor->AllocBlockCheck(request); }

  private:
    BitmapBlockUpdatesMonitor* mMonitor;
};

}  // namespace

HostWriteSnoop* HostWriteSnoop::GetInstance() {
    static HostWriteSnooping snoop;
    return &snoop;
}

uint64_t HostAdjustedLba(unsigned long lun, uint64_t hostLba) {
    return AlignmentManager::GetInstance()->GetAdjustedLba(lun, hostLba);
}

uint64_t HostMaxAddressableLba() {
    return AlignmentManager::MaxAddressableLba;
}
