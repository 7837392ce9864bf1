// The drives' power as a group: before every transfer the disk objects ask it to wake the drives,
// and it power-cycles single slots on request. Any task may call it.
// This is its least form: the drives are always awake (the inactivity monitor, spin-down,
// power-down and staggered wake-ups come with the power manager's own work), and a slot power
// cycle switches the slot off; switching it on again is the monitor task's.
#pragma once

#include <cstdint>

#include "platform/Types.h"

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

    // The one manager, built on the first call.
    static DiskPowerManager* GetInstance();

    DiskPowerManager(const DiskPowerManager&) = delete;
    DiskPowerManager& operator=(const DiskPowerManager&) = delete;

    // Brings the drives to the active state, `slot` (or -1) first. Answers the time-out in
    // seconds for the caller's request: 0 while the system is halted for over-temperature (nothing
    // is woken then), else 20.
    uint32_t WakeupSystem(int slot);

    // Writes "SlotPowerCycleAsync %d \n" on the error trace and switches the slot's power off.
    void SlotPowerCycleAsync(unsigned long slot);

    // The semaphore that spin-up requests signal on completion; it exists only while a spin-up
    // runs (null otherwise).
    SEM_ID GetSpinUpSemaphore() const { return mSpinUpSemaphore; }

    DiskPMStateType mState = NOT_STARTED;

  private:
    DiskPowerManager() = default;

    SEM_ID mSpinUpSemaphore = nullptr;
};
