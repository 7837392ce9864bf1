// The layout manager: background repair, relayout and rebalancing of the pack's zones. This is its
// least form, for the start-up sequence, the pack's membership notices, the zone table's protection
// pass and the zone data path: there is nothing to lay out yet, so starting it does nothing, a
// repair or rebuild request is only counted, the zone paths' repair requests are only kept, in
// order (also printed on the console trace), no relayout is ever in progress and so the two write
// hooks do nothing. The layout subsystem completes it. One instance (GetInstance); any task may
// call it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "util/CallRecord.h"
#include "util/StatusCode.h"

class DataWindow;
class IOTracker;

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

    // ---- Requests of the zone data path ----

    // A copy (0 data, 1 first redundancy or P, 2 second redundancy or Q) of the zone failed at the
    // offset: traced on lmTraceVRBMFlow and kept as "InitiateBackgroundPatch ZONE OFFSET COPY".
    void InitiateBackgroundPatch(unsigned long zone, unsigned long zoneOffset, unsigned int dataCopy,
                                 IOTracker& tracker);
    // Before the write path locks a piece: waits for a section copy that overlaps it. No relayout is
    // ever in progress in this form, so it returns at once.
    void AvoidRepairOverlap(unsigned long zone, unsigned long zoneOffset, DataWindow& window);
    // After the write path wrote a piece: while the zone (not zone 1) is the one being relaid out,
    // writes the piece at the same offset of the scratch zone 1 and answers that write's status;
    // otherwise Success.
    StatusCode UpdateRepairData(unsigned long zone, unsigned long zoneOffset, DataWindow& window,
                                IOTracker& tracker) const;

    // The repair requests received, oldest first (the newest CallRecord::kMaxCalls).
    std::vector<std::string> Calls() const { return mCalls.calls(); }
    void ClearCalls() { mCalls.clear(); }

    // Whether a relayout is under way (the protection pass then leaves the reserve alone).
    bool mRelayoutInProgress = false;
    // The zone being relaid out; 1 (the scratch zone) when none is.
    unsigned long mRelayoutZone = 1;

  private:
    LayoutManager() = default;

    // Whether the write hooks act for the zone: a relayout of it (not of zone 1) is in progress.
    bool relayingOut(unsigned long zone) const;

    CallRecord mCalls{"LayoutManager"};
};
