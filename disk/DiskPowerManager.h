// The drives' power as a group: after a minute without disk I/O the drives are sent to idle, after
// a further delay spun down; before every transfer the disk objects ask it to wake them (spinning
// them up one after another, or powering the slots up and checking the drives); it power-cycles
// single slots on request. Its task "DiskPwrMgrThr" watches for inactivity and times the power
// cycles. WakeupSystem reads the state without a lock, so the active case costs nothing; spin-ups
// and power-ups run under "rDiskPwrMLock", and callers arriving during one wait on it. One object
// (GetInstance).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Types.h"
#include "util/ReentrantLockObject.h"
#include "util/StatusCode.h"
#include "util/ThreadSafety.h"

struct __DiskQReqStruct;

class DiskPowerManager {
  public:
    enum DiskPMStateType : uint32_t {
        NOT_STARTED = 0,
        ACTIVE = 1,
        IDLE = 2,
        STANDBY = 3,
        WAKING = 4,
        POWERED_DOWN = 5,
    };

    // The one manager, built on the first call (only its lock; the rest waits for Initialize).
    static DiskPowerManager* GetInstance();

    DiskPowerManager(const DiskPowerManager&) = delete;
    DiskPowerManager& operator=(const DiskPowerManager&) = delete;

    // Sets the defaults, creates the message queue and the task "DiskPwrMgrThr", suspended. False
    // when the queue cannot be created. Called once, by the disk manager's Initialize.
    bool Initialize();
    // Lets the task run: inactivity is watched from the first pack load on.
    void ResumeMonitor();

    // Brings the drives to the active state, `slot` (or -1) first. Answers the time-out in seconds
    // for the caller's request: 0 while the system is halted for over-temperature (nothing is woken
    // then), else 20. May take seconds (a spin-up or power-up); any task but "DiskPwrMgrThr".
    uint32_t WakeupSystem(int slot);
    // Enters a state, sending the drives the power mode or switching the slots off (0 and 1 both
    // end as active).
    void SetSystemState(DiskPMStateType state);
    // The task's inactivity check. Success.
    StatusCode CheckForIOActivity();
    // Staggered spin-up from standby, `slot` first; returns when every started drive answered.
    void SpinUpDrives(int slot) REQUIRES(mLock);
    // Staggered power-up from the powered-down state, with the check that each slot still holds the
    // same drive (a removed, added or changed drive reboots).
    void PowerupDrives() REQUIRES(mLock);
    // Switches the slot off at once and has the task switch it on five quiet periods later; the
    // task runs for it before the first pack load too (only the inactivity watch waits for that).
    void SlotPowerCycleAsync(unsigned long slot);
    // One step of the power-on countdowns.
    void SlotPowerSwitchMonitor();
    // The task body; never returns.
    void MainLoop();

    // Console command "SpinDownTime": the delay in seconds (a zero product is ignored).
    void SetSpinDownDelay(int32_t ticks);
    int32_t GetSpinDownDelay() const { return mSpinDownDelay; }

    // The semaphore that spin-up requests signal on completion; it exists only while a spin-up
    // runs (null otherwise).
    SEM_ID GetSpinUpSemaphore() const { return mSpinUpSemaphore; }
    TASK_ID GetTaskId() const { return mTaskId; }

    // The state, read without a lock (the temperature reports, the calendar server); written by the
    // task and by the wake-ups.
    DiskPMStateType state() const { return mState; }
    // When the task last sent the drives to idle and to standby.
    uint64_t idleTick() const { return mIdleTick; }
    uint64_t standbyTick() const { return mStandbyTick; }

  private:
    DiskPowerManager();

    int32_t mSpinDownDelay = 0;
    SEM_ID mSpinUpSemaphore = nullptr;
    TASK_ID mTaskId = 0;
    volatile DiskPMStateType mState = NOT_STARTED;
    uint64_t mIdleTick = 0;
    uint64_t mStandbyTick = 0;
    MSG_Q_ID mQueue = nullptr;
    uint32_t mPowerOnCountdown[4] = {};
    std::atomic<bool> mWatching{false};  // set by ResumeMonitor: inactivity is watched
    uint64_t mWakeStartTick = 0;
    ReentrantLockObject mLock;

    void SendPowerMode(int mode);
    void SwitchSlotsOff();
    void StartSpinUp(unsigned short slot, __DiskQReqStruct* request, uint32_t& started);
    bool WaitForPresence(unsigned short slot, int& polls);
    void CheckPoweredUpSlot(unsigned short slot, bool present);
    void RebootForSlot(unsigned short slot, char const* change, char const* word);
    void WakeUp(DiskPMStateType from, int slot);
};

// The entry of "DiskPwrMgrThr".
int diskPowerManagerThread(void*);
