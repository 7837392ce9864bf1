// The four structures the partition-table parsers share with the cluster scavenger, taken
// exclusively and extended to the parse's transaction in the monitor's order (container of DSTs,
// the LUN's DST, AST, bitmaps' container) for a scope, and released in reverse. A LUN without a
// DST (one past the tables' range) takes the other three.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/Clock.h"
#include "snoop/AbubContainer.h"
#include "snoop/AllocatedSpaceTable.h"
#include "snoop/DeallocatedSpaceTable.h"
#include "snoop/ExtendedLockInstance.h"
#include "snoop/SharedStructures.h"
#include "util/PerfAccumulator.h"

// Microseconds of the time base since `start`, for the monitor's latency accumulators.
inline uint32_t microsecondsSince(uint64_t start) {
    uint64_t const us = (timeBaseGet() - start) / (kTimeBaseHz / 1000000);
    return us > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(us);
}

class SharedStructuresHold {
  public:
    // The wait for all four is the monitor's "locks on structures shared with tScavenger" sample.
    SharedStructuresHold(SharedStructures const& shared, unsigned long lun, IOTracker& iot)
        : SharedStructuresHold(shared.dsts, shared.ast, shared.abubs, shared.wait, lun, iot) {}
    // The same for a collaborator of the monitor, given the four and the sample's accumulator.
    SharedStructuresHold(DeallocatedSpaceTableContainer* dsts, AllocatedSpaceTable* ast, AbubContainer* abubs,
                         PerfAccumulator& wait, unsigned long lun, IOTracker& iot)
        : mStart(timeBaseGet()), mContainer(dsts, iot) {
        if (DeallocatedSpaceTable* const dst = dsts->GetDeallocatedSpaceTable(lun)) {
            mDst.emplace(dst, iot);
        }
        mAst.emplace(ast, iot);
        mAbubs.emplace(abubs, iot);
        wait.AddSample(microsecondsSince(mStart));
    }
    ~SharedStructuresHold() {
        mAbubs.reset();
        mAst.reset();
        mDst.reset();
    }
    SharedStructuresHold(SharedStructuresHold const&) = delete;
    SharedStructuresHold& operator=(SharedStructuresHold const&) = delete;

  private:
    uint64_t mStart;
    ExtendedLockInstance<DeallocatedSpaceTableContainer> mContainer;
    std::optional<ExtendedLockInstance<DeallocatedSpaceTable>> mDst;
    std::optional<ExtendedLockInstance<AllocatedSpaceTable>> mAst;
    std::optional<ExtendedLockInstance<AbubContainer>> mAbubs;
};
