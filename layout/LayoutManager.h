// The layout manager: background repair, relayout and rebalancing of the pack's zones. This is its
// least form, for the start-up sequence and the zone table's protection pass: there is nothing to
// lay out yet, so starting it does nothing and no relayout is ever in progress. The layout
// subsystem completes it. One instance (GetInstance).
#pragma once

#include <string>
#include <vector>

#include "util/CallRecord.h"
#include "util/StatusCode.h"

class LayoutManager {
  public:
    static LayoutManager* GetInstance();

    LayoutManager(LayoutManager const&) = delete;
    LayoutManager& operator=(LayoutManager const&) = delete;

    // Starts the manager's tasks: none in this form. Success.
    StatusCode Initialize();

    // Whether a relayout is under way (the protection pass then leaves the reserve alone).
    bool mRelayoutInProgress = false;

    // Asks the repair task to look for work (the zone allocator, once MirrorOnly zones may be
    // relaid out). This form has no task: it only records the request ("InitiateBackgroundRepair").
    void InitiateBackgroundRepair();
    // The requests received, oldest first.
    std::vector<std::string> Calls() const { return mCalls.calls(); }
    void ClearCalls() { mCalls.clear(); }

  private:
    LayoutManager() = default;

    CallRecord mCalls{"LayoutManager"};
};
