// The four structures the partition-table parsers share with the cluster scavenger, taken
// exclusively and extended to the parse's transaction in the monitor's order (container of DSTs,
// the LUN's DST, AST, bitmaps' container) for a scope, and released in reverse. A LUN without a
// DST (one past the tables' range) takes the other three.
#pragma once

#include <optional>

#include "snoop/AbubContainer.h"
#include "snoop/AllocatedSpaceTable.h"
#include "snoop/BitmapBlockUpdatesMonitor.h"
#include "snoop/DeallocatedSpaceTable.h"
#include "snoop/ExtendedLockInstance.h"

class SharedStructuresHold {
  public:
    SharedStructuresHold(BitmapBlockUpdatesMonitor& monitor, unsigned long lun, IOTracker& iot)
        : mContainer(monitor.mDstContainer, iot) {
        if (DeallocatedSpaceTable* const dst = monitor.mDstContainer->GetDeallocatedSpaceTable(lun)) {
            mDst.emplace(dst, iot);
        }
        mAst.emplace(monitor.mAst, iot);
        mAbubs.emplace(monitor.mAbubContainer, iot);
    }
    ~SharedStructuresHold() {
        mAbubs.reset();
        mAst.reset();
        mDst.reset();
    }
    SharedStructuresHold(SharedStructuresHold const&) = delete;
    SharedStructuresHold& operator=(SharedStructuresHold const&) = delete;

  private:
    ExtendedLockInstance<DeallocatedSpaceTableContainer> mContainer;
    std::optional<ExtendedLockInstance<DeallocatedSpaceTable>> mDst;
    std::optional<ExtendedLockInstance<AllocatedSpaceTable>> mAst;
    std::optional<ExtendedLockInstance<AbubContainer>> mAbubs;
};
