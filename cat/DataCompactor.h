// The data compactor: background compaction of the pack's clusters, which the consistency checks
// pause while they run. This is its least form: no compaction task runs, so the compactor always
// reports itself paused and a pause takes effect at once. The cluster-allocation subsystem
// completes it. One instance (GetInstance); the pause request is set and cleared by the checks.
#pragma once

#include <atomic>
#include <iosfwd>

#include "util/ManagerBase.h"

class DataCompactor : public ManagerBase {
  public:
    static DataCompactor* GetInstance();

    DataCompactor(DataCompactor const&) = delete;
    DataCompactor& operator=(DataCompactor const&) = delete;

    StatusCode Initialize() override;
    // Nothing to load in this form: Success.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;

    // Sets the pause request and waits, 10 ticks at a time, until the compactor reports itself
    // paused. The caller clears mPauseRequested to let it run on.
    void PauseCompactor();
    // "state datacompactor": the pause request and whether the compactor is paused.
    void Dump(std::ostream& out, bool verbose) const;

    std::atomic<bool> mPauseRequested{false};
    std::atomic<bool> mPaused{true};  // no compaction task runs in this form

  private:
    DataCompactor() = default;
};
