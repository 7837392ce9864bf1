/*
 * Moves the drives down through idle, standby and power-off, and brings them back when a transfer
 * needs them. Going down to idle and standby is driven by MainLoop, whose receive time-out is the
 * clock for both the inactivity check and the power-on countdowns. Coming back runs on the task
 * that calls WakeupSystem, through WakeUp to SpinUpDrives or PowerupDrives. The two directions
 * meet in mState, while mLock admits one wake-up at a time. Initialize must come first, since it
 * creates the queue and the task that the rest relies on.
 */
#include "disk/DiskPowerManager.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "disk/DiskHooks.h"
#include "disk/DiskManager.h"
#include "disk/DiskObject.h"
#include "disk/DiskQueue.h"
#include "disk/ErrorMan.h"
#include "disk/SataDriverCalls.h"
#include "platform/Clock.h"
#include "platform/MessageQueues.h"
#include "platform/Semaphores.h"
#include "platform/Tasks.h"
#include "services/SystemContext.h"
#include "util/ConsoleCommand.h"
#include "util/OsWrappers.h"
#include "util/StreamFormatGuard.h"
#include "util/TimeDumper.h"
#include "util/Trace.h"
#include "util/Traces.h"

namespace {

constexpr int kTaskPriority = 101;
// At 60 ticks a second this is 900 seconds, counted from the moment the drives went idle, not from
// the last I/O.
constexpr int32_t kDefaultSpinDownDelay = 54000;  // ticks
constexpr uint64_t kIdleAfterTicks = 3600;
constexpr int kQueueMessages = 5;
constexpr size_t kQueueMessageBytes = 100;
constexpr int kReceiveTicks = 50;
// Counted in receive time-outs of kReceiveTicks, so a cycled slot stays off for about 5 * 50 = 250
// ticks, longer if further messages restart the wait.
constexpr uint32_t kPowerCycleCountdown = 5;
constexpr uint32_t kRunStateOverTemperature = 2;
constexpr uint32_t kTransferTimeoutSeconds = 20;
constexpr int kStaggerSeconds = 3;
constexpr int kPresencePolls = 13;
constexpr int kRebootPauseTicks = 5;
constexpr int kIdleMode = 13;
constexpr int kStandbyMode = 14;
constexpr int kNoDrive = 7;  // the driver's answer for an empty slot

// Tick differences in 64 bits with the 32-bit tick count as the low half.
uint64_t ticksSince(uint64_t then) {
    // The argument must not lie in the future: the unsigned difference would wrap to a huge span.
    return tick64Get() - then;
}

bool usableForSpinUp(DiskObject* disk) {
    uint16_t state = disk->GetDiskState();
    return state != DiskObject::kFailed && state != DiskObject::kBeingQualified;
}

void reportStartFailure(unsigned short slot) {
    ErrorPolicy::GetInstance()->blockError(ErrorPolicy::DISK_START_FAILURE, StatusCode::DiskError, slot, 0, 1,
                                           0, false);
}

int spinDownTimeCommand(int argc, char** argv, std::ostream& out) {
    if (argc != 2) {
        out << "usage: SpinDownTime  [time_secs]" << std::endl;
        return -1;
    }
    long seconds = std::strtol(argv[1], nullptr, 10);
    // Text that is not a number parses as 0 and is refused here. The upper bound of 2147483
    // seconds keeps the product with the clock rate inside int32_t for rates up to 1000 ticks a
    // second.
    if (seconds <= 0 || seconds > INT32_MAX / 1000) {
        out << "SpinDownTime  invalid" << std::endl;
        return -1;
    }
    // At 60 ticks a second, 900 becomes 54000. CheckForIOActivity reads the delay on each check,
    // so a new value also applies to an idle period already running.
    DiskPowerManager::GetInstance()->SetSpinDownDelay(int32_t(seconds * sysClkRateGet()));
    return 0;
}

ConsoleCommand spinDownTime("SpinDownTime", "SpinDownTime [time_secs]", spinDownTimeCommand);

}  // namespace

// Never destroyed: tasks may use it until the process ends.
DiskPowerManager* DiskPowerManager::GetInstance() {
    static DiskPowerManager* const instance = new DiskPowerManager;
    return instance;
}

DiskPowerManager::DiskPowerManager() : mLock("rDiskPwrMLock") {}

bool DiskPowerManager::Initialize() {
    mSpinDownDelay = kDefaultSpinDownDelay;
    mState = NOT_STARTED;
    std::fill(std::begin(mPowerOnCountdown), std::end(mPowerOnCountdown), 0);
    // The queue has to exist before the task, because MainLoop receives from it.
    mQueue = msgQCreate(kQueueMessages, kQueueMessageBytes, MSG_Q_PRIORITY);
    if (mQueue == nullptr) {
        tracef(powerTraceErrorFlow, "%s:%u DiskPowerMgr::Initialise: Can't create the queue, errno=%d\n",
               __FILE__, __LINE__, errno);
        return false;
    }
    int tid = 0;
    vxworks_thread_create(&tid, "DiskPwrMgrThr", diskPowerManagerThread, 0, kTaskPriority);
    mTaskId = tid;
    // The task stays parked until ResumeMonitor or SlotPowerCycleAsync resumes it.
    taskSuspend(mTaskId);
    return true;
}

void DiskPowerManager::ResumeMonitor() {
    // Set before the resume, so that the task finds the inactivity watch switched on at its first
    // time-out.
    mWatching = true;
    taskResume(mTaskId);
}

void DiskPowerManager::SetSpinDownDelay(int32_t ticks) {
    if (ticks != 0) {
        mSpinDownDelay = ticks;
    }
}

int diskPowerManagerThread(void*) {
    DiskPowerManager::GetInstance()->MainLoop();
    return 0;
}

void DiskPowerManager::MainLoop() {
    SetSystemState(ACTIVE);
    for (;;) {
        char message[kQueueMessageBytes];
        // Messages are one 32-bit slot number. The bounded wait doubles as the task's clock: only
        // a time-out advances the checks below, a received message does not.
        int got = msgQReceive(mQueue, message, sizeof(uint32_t), kReceiveTicks);
        if (got == int(sizeof(uint32_t))) {
            uint32_t slot;
            std::memcpy(&slot, message, sizeof slot);
            tracef(powerTraceErrorFlow, "%s:%u DiskPowerMgr::SlotPowerCycle: PowerCycling the drive %d\n",
                   __FILE__, __LINE__, int(slot));
            if (slot < 4) {
                // A second request for the same slot starts the countdown again at 5.
                mPowerOnCountdown[slot] = kPowerCycleCountdown;
            }
        } else if (got == ERROR && errno == S_objLib_OBJ_TIMEOUT) {
            if (mWatching) {
                (void)CheckForIOActivity();  // always Success
            }
            SlotPowerSwitchMonitor();
        }
    }
}

void DiskPowerManager::SlotPowerSwitchMonitor() {
    for (int slot = 0; slot < 4; ++slot) {
        // Zero means that no switch-on is pending. A countdown set to 5 reaches 0 on the fifth
        // call, which switches the slot on once and leaves it at rest.
        if (mPowerOnCountdown[slot] != 0 && --mPowerOnCountdown[slot] == 0) {
            SlotPowerSwitch(slot, 1);
        }
    }
}

void DiskPowerManager::SlotPowerCycleAsync(unsigned long slot) {
    tracef(powerTraceErrorFlow, "%s:%u SlotPowerCycleAsync %d \n", __FILE__, __LINE__, int(slot));
    if (slot >= 4) {
        return;
    }
    // The slot goes off on the caller's task; only the switch-on is left to the manager's task.
    // The send below blocks while the queue already holds its 5 messages.
    SlotPowerSwitch(int(slot), 0);
    uint32_t word = uint32_t(slot);
    msgQSend(mQueue, reinterpret_cast<char const*>(&word), sizeof word, WAIT_FOREVER, MSG_PRI_NORMAL);
    // A cycle asked for during a start (a channel failure while the pack is read) must end too: the
    // pack cannot load without the disk, and the task would otherwise wait for that load.
    taskResume(mTaskId);
}

StatusCode DiskPowerManager::CheckForIOActivity() {
    DiskManager* disks = DiskManager::GetInstance();
    if (!disks->IsLoaded()) {
        return StatusCode::Success;
    }
    int rate = sysClkRateGet();
    if (mState == ACTIVE) {
        uint64_t latest = 0;
        for (unsigned short slot = 0; slot < 4; ++slot) {
            if (disks->DriveIsPresent(slot)) {
                // The drives are judged as a group: the most recent I/O on one present drive keeps
                // them all active.
                latest = std::max(latest, disks->GetDiskObject(slot)->GetLastIOTick());
            }
        }
        // With no present drive, or no I/O tick noted yet, latest stays 0 and the drives are left
        // active.
        if (latest != 0 && ticksSince(latest) >= kIdleAfterTicks) {
            tracef(powerTraceErrorFlow,
                   "%s:%u No IO Activity for %d seconds, Setting drives into POWER IDLE MODE\n", __FILE__,
                   __LINE__, int(kIdleAfterTicks / uint64_t(rate)));
            SetSystemState(IDLE);
            // Taken after the commands have gone out, so the spin-down delay does not include the
            // time they needed.
            mIdleTick = tick64Get();
        }
    } else if (mState == IDLE) {
        // With the defaults the spin-down comes 3600 + 54000 = 57600 ticks after the last I/O, 960
        // seconds at 60 ticks a second. A negative delay turns into a huge unsigned number here,
        // so the drives would in practice stay in idle.
        if (ticksSince(mIdleTick) >= uint64_t(int64_t(mSpinDownDelay))) {
            tracef(powerTraceErrorFlow,
                   "%s:%u No IO Activity for %d seconds, SPIN-DOWN the Drives (Standby Mode)\n", __FILE__,
                   __LINE__, int((int64_t(mSpinDownDelay) + int64_t(kIdleAfterTicks)) / rate));
            SetSystemState(STANDBY);
            mStandbyTick = tick64Get();
        }
    }
    return StatusCode::Success;
}

void DiskPowerManager::SetSystemState(DiskPMStateType state) {
    // The state is published before the drives are commanded, so a concurrent WakeupSystem already
    // acts on the new state while the commands are still going out.
    mState = state;
    switch (state) {
        case NOT_STARTED:
        case ACTIVE:
            mState = ACTIVE;
            break;
        case IDLE:
            SendPowerMode(kIdleMode);
            break;
        case STANDBY:
            SendPowerMode(kStandbyMode);
            break;
        // Nothing is sent for this state: WakeUp sets it and then starts the drives itself.
        case WAKING:
            break;
        case POWERED_DOWN:
            SwitchSlotsOff();
            break;
    }
}

void DiskPowerManager::SendPowerMode(int mode) {
    DiskManager* disks = DiskManager::GetInstance();
    for (unsigned short slot = 0; slot < 4; ++slot) {
        if (!disks->DriveIsPresent(slot) ||
            disks->GetDiskObject(slot)->GetDiskState() == DiskObject::kFailed) {
            continue;
        }
        int answer = SetDrivePowerMode(slot, mode);
        // An empty slot is traced below but not reported as a start failure.
        if (answer != 0 && answer != kNoDrive) {
            reportStartFailure(slot);
        }
        if (answer != 0) {
            tracef(powerTraceErrorFlow, "%s:%u SetSystemState: Standby command Failed with Error %x\n",
                   __FILE__, __LINE__, unsigned(answer));
        }
    }
}

void DiskPowerManager::SwitchSlotsOff() {
    for (int slot = 0; slot < 4; ++slot) {
        // All four slots are switched, occupied or not, and a failure on one does not keep the
        // others on.
        int answer = SlotPowerSwitch(slot, 0);
        if (answer != 0) {
            tracef(powerTraceErrorFlow, "%s:%u SetSystemState: Slot power command Failed with Error %x\n",
                   __FILE__, __LINE__, unsigned(answer));
        }
    }
}

uint32_t DiskPowerManager::WakeupSystem(int slot) {
    if (SystemContext::GetInstance()->powerState() == kRunStateOverTemperature) {
        return 0;
    }
    // Read once, so that the branch taken and the state handed to WakeUp agree even if another
    // task changes mState meanwhile.
    DiskPMStateType state = mState;
    switch (state) {
        case IDLE:
            SetSystemState(ACTIVE);  // the drives leave idle by themselves at the next command
            break;
        case WAKING: {
            // The waking task holds the lock until the state is active again, so taking and
            // dropping it is the whole wait.
            ReentrantLockObject::LockInstance wait(&mLock);
            break;
        }
        case STANDBY:
        case POWERED_DOWN:
            WakeUp(state, slot);
            break;
        default:
            break;
    }
    return kTransferTimeoutSeconds;
}

// One wake-up at a time: a caller that finds the state changed once it holds the lock was served by
// another task's wake-up.
void DiskPowerManager::WakeUp(DiskPMStateType from, int slot) {
    int rate = sysClkRateGet();
    bool standby = from == STANDBY;
    {
        StreamFormatGuard guard(powerTraceErrorFlow);
        powerTraceErrorFlow << (standby ? "Total time in Spin-down mode: "
                                        : "Total time in Disk Power-down mode: ");
        // Dividing first drops the fraction of a second: 150 ticks at 60 a second give 2, then
        // 2000000.
        TimeDumper(ticksSince(mStandbyTick) / uint64_t(rate) * 1000000).dump(powerTraceErrorFlow, 1);
        powerTraceErrorFlow << std::endl;
    }
    {
        ReentrantLockObject::LockInstance hold(&mLock);
        if (mState != from) {
            return;
        }
        mWakeStartTick = tick64Get();
        // Callers arriving from now on take the waiting branch of WakeupSystem instead of starting
        // a wake-up of their own.
        SetSystemState(WAKING);
        if (standby) {
            SpinUpDrives(slot);
        } else {
            PowerupDrives();
        }
        // Still under the lock, so the tasks waiting on it go on only when the state is active.
        SetSystemState(ACTIVE);
    }
    tracef(powerTraceErrorFlow,
           standby ? "%s:%u Spin-up Time for all present drives : %d milliseconds\n"
                   : "%s:%u Disk Power-up Time (includes spinup) for all present drives : %d milliseconds\n",
           __FILE__, __LINE__, int(ticksSince(mWakeStartTick) * 1000 / uint64_t(rate)));
}

void DiskPowerManager::StartSpinUp(unsigned short slot, __DiskQReqStruct* request, uint32_t& started) {
    StatusCode status = DiskManager::GetInstance()->GetDiskObject(slot)->SpinupDrive(request);
    if (status == StatusCode::Success) {
        // Only requests really issued are counted, because SpinUpDrives waits for exactly one
        // signal for each of them.
        ++started;
    } else if (status != StatusCode::DiskNotPresent) {
        reportStartFailure(slot);
    }
}

void DiskPowerManager::SpinUpDrives(int slot) {
    DiskManager* disks = DiskManager::GetInstance();
    // Must exist before the first request goes out, since completions are signalled on it.
    mSpinUpSemaphore = semCCreate(SEM_Q_PRIORITY, 0);
    // The records live on this stack, so the function may not return before every started request
    // has completed.
    __DiskQReqStruct requests[4] = {};
    uint32_t started = 0;
    uint32_t present = disks->GetNumberOfPhysicalDrives();
    auto eligible = [&](int s) {
        // The range is checked before the cast, which would turn -1 into 65535.
        return s >= 0 && s < 4 && disks->DriveIsPresent(uint16_t(s)) &&
               usableForSpinUp(disks->GetDiskObject(uint16_t(s)));
    };
    if (slot != -1 && eligible(slot)) {
        StartSpinUp(uint16_t(slot), &requests[slot], started);
        // The pause keeps the drives from starting together; a single drive needs none.
        if (present > 1) {
            taskDelay(kStaggerSeconds * sysClkRateGet());
        }
    }
    for (int s = 0; s < 4; ++s) {
        if (s == slot || !eligible(s)) {
            continue;
        }
        StartSpinUp(uint16_t(s), &requests[s], started);
        // Saves the pause after the last drive. With drives in slots 0 and 2 and a call for slot
        // 2, slot 2 starts, 3 seconds pass, slot 0 starts and the loop ends at 2 == 2. If a start
        // fails, the count stays short and the loop runs through all slots.
        if (started == present) {
            break;
        }
        taskDelay(kStaggerSeconds * sysClkRateGet());
    }
    for (uint32_t i = 0; i < started; ++i) {
        semTake(mSpinUpSemaphore, WAIT_FOREVER);
    }
    SEM_ID done = mSpinUpSemaphore;
    // Cleared before the deletion, so that GetSpinUpSemaphore does not hand out a deleted
    // semaphore.
    mSpinUpSemaphore = nullptr;
    semDelete(done);
}

bool DiskPowerManager::WaitForPresence(unsigned short slot, int& polls) {
    int rate = sysClkRateGet();
    int answer = 0;
    // Up to 13 tries with 12 pauses of a twelfth of a second, about one second in all. The number
    // of tries goes back to the caller, which takes the time off its stagger.
    for (polls = 0; polls < kPresencePolls;) {
        answer = CheckDrivePresent(slot);
        ++polls;
        if (answer > 0) {
            break;
        }
        if (polls < kPresencePolls) {
            taskDelay(rate / 12);
        }
    }
    return answer > 0;
}

void DiskPowerManager::PowerupDrives() {
    DiskManager* disks = DiskManager::GetInstance();
    int rate = sysClkRateGet();
    bool present[4] = {};
    for (unsigned short slot = 0; slot < 4; ++slot) {
        int answer = SlotPowerSwitch(slot, 1);
        if (answer != 0) {
            tracef(powerTraceErrorFlow, "%s:%u PowerupDrives: Power-on command Failed with Error %x\n",
                   __FILE__, __LINE__, unsigned(answer));
        }
        int polls = 0;
        present[slot] = WaitForPresence(slot, polls);
        if (present[slot] && disks->DriveIsReadyNoLock(slot) && slot < 3) {
            // The time spent polling counts towards the 3 seconds: at 60 ticks a second, 4 polls
            // leave 180 - 20 = 160 ticks. Even 13 polls leave 115, so the delay stays positive.
            // Empty slots, drives out of service and the last slot add no pause.
            taskDelay(kStaggerSeconds * rate - polls * rate / 12);
        }
    }
    // Slots are compared with their earlier contents only after all four have been powered and
    // probed.
    probeAllDisks();
    for (unsigned short slot = 0; slot < 4; ++slot) {
        CheckPoweredUpSlot(slot, present[slot]);
    }
}

void DiskPowerManager::CheckPoweredUpSlot(unsigned short slot, bool present) {
    DiskManager* disks = DiskManager::GetInstance();
    DiskObject* disk = disks->GetDiskObject(slot);
    if (disk == nullptr) {
        return;  // not a slot of the box
    }
    // Both facts are read before RepairDisk, so the decisions below rest on what the slot was
    // before the repair.
    bool inService = disks->DriveIsReadyNoLock(slot);
    bool failed = disk->GetDiskState() == DiskObject::kFailed;
    if (!present) {
        // A slot that was empty before and is empty now needs nothing; only a drive known earlier
        // counts as removed.
        if (inService || failed) {
            RebootForSlot(slot, "removed", " REMOVED");
        }
        return;
    }
    disks->RepairDisk(slot);
    // A drive that is present but was neither in service nor failed sits in a slot that held none
    // before. A known failed drive goes to the failure policy instead, and a drive in service must
    // still prove its identity.
    if (!inService && !failed) {
        RebootForSlot(slot, "added", " ADDED");
    } else if (!inService) {
        DiskHooks::GetInstance()->PolicyDiskFailed(slot);
    } else if (!disk->verifyDiskIdentifier()) {
        RebootForSlot(slot, "changed", " CHANGED");
    }
}

void DiskPowerManager::RebootForSlot(unsigned short slot, char const* change, char const* word) {
    tracef(powerTraceErrorFlow, "%s:%u PowerupDrives: disk in slot %d has been %s, rebooting\n", __FILE__,
           __LINE__, int(slot), change);
    taskDelay(kRebootPauseTicks);
    // The word brings its own leading space, giving for example "DM:PowerupDrives: disk in slot 2
    // REMOVED".
    std::string reason = "DM:PowerupDrives: disk in slot " + std::to_string(slot) + word;
    SystemContext::GetInstance()->Reboot(reason.c_str());
}
