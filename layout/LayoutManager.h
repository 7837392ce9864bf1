// The layout manager: background repair, relayout and rebalancing of the pack's zones. This is its
// least form, for the start-up sequence, the pack's membership notices and the zone table's
// protection pass: there is nothing to lay out yet, so starting it does nothing, a repair or
// rebuild request is only counted and no relayout is ever in progress. The layout subsystem
// completes it. One instance (GetInstance); any task may call it.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/StatusCode.h"

class LayoutManager {
  public:
    static LayoutManager* GetInstance();

    LayoutManager(LayoutManager const&) = delete;
    LayoutManager& operator=(LayoutManager const&) = delete;

    // Starts the manager's tasks: none in this form. Success.
    StatusCode Initialize();

    // Starts rebuilding onto a new member, or after a member left (restarting a running rebuild).
    void InitiateAddDisk(unsigned short logicalDisk);
    void InitiateRemoveDisk(unsigned short logicalDisk);
    // Starts the repair check of degraded zones once a pack is loaded.
    void InitiateBackgroundRepair();

    // How many requests of each kind arrived (this form has nothing to start).
    std::atomic<uint32_t> mAddDiskRequests{0};
    std::atomic<uint32_t> mRemoveDiskRequests{0};
    std::atomic<uint32_t> mRepairRequests{0};

    // Whether a relayout is under way (the protection pass then leaves the reserve alone).
    bool mRelayoutInProgress = false;

  private:
    LayoutManager() = default;
};
