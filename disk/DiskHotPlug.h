// The hot-plug and temperature monitor: the task "tHotPlug" receives the SATA driver's events from
// "/PNPMQ0", turns an insertion into an "eHotplugDisk" event once its slot has been quiet for 2
// seconds and a removal into one at once, halts the system on an over-temperature alarm, reports
// drive start failures and reboots on an adapter failure. Everything but Initialize and Shutdown
// runs in "tHotPlug" (the debounce check is called inside its own wait), so the debounce states
// need no lock. One object (GetInstance).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Types.h"
#include "util/StatusCode.h"

class DiskHotPlug {
  public:
    // One slot's debounce of an insertion.
    class DebounceState {
      public:
        enum : int32_t { kIdle = 17, kDebouncing = 5 };

        explicit DebounceState(uint32_t disk) : mDisk(disk) {}
        // Posts the add event of a debounce whose 2 seconds are up and goes idle; a state that is
        // neither idle nor debouncing is reported and reset.
        void CheckDebounceTimer();

        int32_t mState = kIdle;
        uint32_t mDisk;
        uint32_t mStartTick = 0;  // of the insertion that started the debounce; 0 when idle
    };

    static DiskHotPlug* GetInstance();

    DiskHotPlug(DiskHotPlug const&) = delete;
    DiskHotPlug& operator=(DiskHotPlug const&) = delete;

    // Creates the debounce states, opens the driver's event queue and starts "tHotPlug". False (no
    // task started) when an over-temperature alarm was already waiting; a task that cannot be
    // created is a fatal assertion.
    bool Initialize();
    // Stops the driver's event service, then releases the debounce states; the task handles no
    // event after this and suspends itself.
    void Shutdown();

    // The task body; returns only by the task suspending itself.
    void MainLoop(void*);
    // Codes 0 and 1: start (or continue) a debounce; post a removal at once unless the slot is
    // debouncing an insertion. Success, or DiskNotPresent when the inserted drive cannot be opened.
    StatusCode InsertDisk(unsigned short slot);
    StatusCode RemoveDisk(unsigned short slot);
    // The driver layer's callback: every slot's debounce check, slots 0 to 3.
    static void CheckDebounceTimers();
    // Ends the slot power operation of that generation once the task has met every event queued
    // before this call (the slots' events of the power-up that ran): those stay ignored, later
    // ones are handled. Returns at once.
    void EndPowerOperation(uint32_t generation);

    // Read-only views for the reports and the tests.
    DebounceState const* GetDebounceState(unsigned short slot) const {
        return slot < 4 ? mDebounceStates[slot] : nullptr;
    }
    TASK_ID GetTaskId() const { return mTaskId; }

  private:
    DiskHotPlug() = default;

    void Dispatch(uint32_t code, uint32_t slot);
    [[noreturn]] void RebootInLockout(char const* what, unsigned short slot, char const* reason);

    DebounceState* mDebounceStates[4] = {};
    std::atomic<bool> mShutdown{false};
    TASK_ID mTaskId = 0;
    std::atomic<uint32_t> mGeneration{0};  // of the Initialize that started the running task
};

// The entry of "tHotPlug".
int diskHotPlugThread(void*);

// Console command "setOvertemp": halts the system for over-temperature. Answers 0.
int setSystemOvertempCommand(int argc, char** argv, std::ostream& out);
