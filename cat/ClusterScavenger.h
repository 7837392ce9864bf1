// The cluster scavenger: it reclaims the clusters of host space that the host has freed. This is its
// least form: its wake-up, which the space tables and the allocation-block update bitmaps give
// after recording freed space, its stop and the priority the disk utilisation daemon sets; nothing
// runs a pass yet. The scavenger subsystem completes it.
// One instance (GetInstance); any task may wake it.
#pragma once

#include <atomic>

#include "platform/Semaphores.h"
#include "system/scheduler/sched.h"
#include "util/StatusCode.h"

class ClusterScavenger {
  public:
    static ClusterScavenger* GetInstance();

    ClusterScavenger(ClusterScavenger const&) = delete;
    ClusterScavenger& operator=(ClusterScavenger const&) = delete;

    // Gives the wake-up semaphore, so that an idle scavenger makes a new pass; returns at once.
    void WakeUp();
    // The scavenger's wait: true once woken within `ticks` (NO_WAIT: only a wake-up already given),
    // the wake-up taken.
    bool WaitForWakeUp(int ticks);
    // Start and end the scavenger's task at a pack load and unload: none in this form. Success.
    StatusCode LoadDiskPack();
    StatusCode UnloadDiskPack();
    // Stops reclaiming (a LUN whose blocks are bigger than 512 bytes cannot be scavenged safely; a
    // LUN resize pauses it) until Resume; any task.
    void Stop() { mStopped = true; }
    // Reclaiming allowed again (no such LUN is left); any task.
    void Resume() { mStopped = false; }
    bool IsStopped() const { return mStopped; }
    // The priority of the scavenger's background job, kept until the job exists (NORMAL at
    // first); any task.
    void SetPriority(JobControlBlock::Priority priority) { mPriority = priority; }
    JobControlBlock::Priority GetPriority() const { return mPriority; }

  private:
    ClusterScavenger();

    SEM_ID mWakeUp;
    std::atomic<bool> mStopped{false};
    std::atomic<JobControlBlock::Priority> mPriority{JobControlBlock::NORMAL};
};
