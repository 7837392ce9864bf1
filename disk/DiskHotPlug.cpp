/*
 * Turns the records of the SATA driver's queue into add, remove, halt and reboot actions. One task
 * loops in MainLoop: it waits in mvCheckHotPlug, then passes the record to Dispatch. An insertion
 * just marks its slot as debouncing, and CheckDebounceTimers, which the driver layer calls back,
 * posts the add event later. Add and remove events leave through EventManager with operation and
 * slot packed into one argument. mShutdown and mGeneration tell a running loop to park itself, so
 * both are checked after the wait and before a record is handled.
 */
#include "disk/DiskHotPlug.h"

#include <ostream>

#include "disk/ErrorMan.h"
#include "disk/SataDriverCalls.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "services/EventManager.h"
#include "services/SystemContext.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/OsWrappers.h"
#include "util/Trace.h"

namespace {

constexpr int kTaskPriority = 119;
constexpr uint32_t kDebounceSeconds = 2;
constexpr int kOverTempPauseTicks = 600;
constexpr int kShutdownWaitTicks = 900;  // for the task to park itself (it may sleep 600 ticks)

enum : uint32_t {
    kInserted = 0,
    kRemoved = 1,
    kOverTemperature = 2,
    kStartFailure = 3,
    kAdapterFailure = 4,
    // Ours, not the driver's: the end of a slot power operation, its generation in the drive field.
    kPowerOperationEnd = 0x100,
};

// DiskManager::DoHotPlugDisk takes 1 as an add and every other value as a removal, so a new
// operation needs a branch there too.
constexpr unsigned long kAddOperation = 1;
constexpr unsigned long kRemoveOperation = 2;

// The operation goes into the upper 16 bits and the slot into the lower 16: a removal on slot 3 is
// posted as 0x20003.
void postHotplug(unsigned long operation, uint32_t slot) {
    EventManager::GetInstance()->NewEvent(eHotplugDisk, true, (operation << 16) | slot);
}

ConsoleCommand setOvertemp("setOvertemp", "Signal the system that an over-temperature alarm has occurred.",
                           setSystemOvertempCommand);

}  // namespace

// Never destroyed: tasks may use it until the process ends.
DiskHotPlug* DiskHotPlug::GetInstance() {
    static DiskHotPlug* const instance = new DiskHotPlug;
    return instance;
}

bool DiskHotPlug::Initialize() {
    for (uint32_t slot = 0; slot < 4; ++slot) {
        // A repeated Initialize keeps the objects that exist and overwrites them with idle ones;
        // after a Shutdown that released them, new ones are made.
        if (mDebounceStates[slot] == nullptr) {
            mDebounceStates[slot] = new DebounceState(slot);
        }
        *mDebounceStates[slot] = DebounceState(slot);
    }
    // Raised before mShutdown is cleared. A task of an earlier start that then reads the flag as
    // false is sure to see the new generation, and parks.
    ++mGeneration;
    mShutdown = false;
    // Hands over the debounce callback as well. On a failure mTaskId keeps its old value, since no
    // task is created.
    if (SetupHotPlug(CheckDebounceTimers) != 0) {
        return false;
    }
    int tid = 0;
    if (vxworks_thread_create(&tid, "tHotPlug", diskHotPlugThread, 0, kTaskPriority)) {
        reportUnaryAssertion("DiskHotPlug", 229, "Initialize", "false");
    }
    mTaskId = tid;
    return true;
}

// The states are released only once the task has parked itself, so a debounce check already
// running in it never sees them go.
void DiskHotPlug::Shutdown() {
    // Set before the driver service is stopped, so a record that arrives from now on makes the
    // loop park instead of being dispatched.
    mShutdown = true;
    ShutdownHotPlug();
    // Polls once per tick. If no task was ever started, mTaskId is 0 and the states are released
    // without a wait.
    for (int waited = 0; mTaskId != 0 && !taskIsSuspended(mTaskId) && waited < kShutdownWaitTicks; ++waited) {
        taskDelay(1);
    }
    if (mTaskId != 0 && !taskIsSuspended(mTaskId)) {
        return;  // still running: the states stay, harmlessly
    }
    // Walks by reference so that the members themselves become null: CheckDebounceTimers skips
    // null entries and the next Initialize allocates them again.
    for (DebounceState*& state : mDebounceStates) {
        delete state;
        state = nullptr;
    }
}

int diskHotPlugThread(void*) {
    DiskHotPlug::GetInstance()->MainLoop(nullptr);
    return 0;
}

// A task of an earlier Initialize (the monitor is started again only by tests) stops as a shut-down
// one does.
void DiskHotPlug::MainLoop(void*) {
    // Read once per task. A later Initialize raises the member, and the mismatch stops this task
    // even though mShutdown is false again.
    uint32_t const generation = mGeneration;
    taskDelay(0);
    for (;;) {
        SataHotPlugRecord record = {};
        mvCheckHotPlug(&record);
        if (mShutdown || generation != mGeneration) {
            dbgPrintf("DiskHotPlug", "****++++++Shutdown flag set - Suspending thread %s",
                      taskName(taskIdSelf()));
            // The loop suspends the task again should anything resume it, so a parked task never
            // gets back to the dispatching.
            for (;;) {
                taskSuspend(0);
            }
        }
        Dispatch(record.event, record.drive);
        taskDelay(0);
    }
}

// The second argument is a slot for the driver's codes but a generation for kPowerOperationEnd.
// Unknown codes are dropped.
void DiskHotPlug::Dispatch(uint32_t code, uint32_t slot) {
    switch (code) {
        case kInserted:
            // the disk manager traces a disk it cannot add
            (void)InsertDisk(static_cast<unsigned short>(slot));
            break;
        case kRemoved:
            // the disk manager traces a disk it cannot remove
            (void)RemoveDisk(static_cast<unsigned short>(slot));
            break;
        case kOverTemperature:
            dbgPrintf("DiskHotPlug",
                      "****++++++System Temperature Threshold Crossing Alert : SYSTEM SHUTTING DOWN, Please "
                      "Reboot .......\n");
            SystemContext::GetInstance()->overTempHalt();
            taskDelay(kOverTempPauseTicks);
            break;
        case kStartFailure:
            dbgPrintf("DiskHotPlug", "Drive %d Start Failure reported .\n", int(slot));
            // A slot number outside 0 to 3 is traced but not passed to the error policy.
            if (slot < 4) {
                ErrorPolicy::GetInstance()->blockError(ErrorPolicy::DISK_START_FAILURE, StatusCode::DiskError,
                                                       static_cast<unsigned short>(slot), 0, 1, 0, false);
            }
            break;
        case kAdapterFailure:
            dbgPrintf("DiskHotPlug", "Drive Adapter Failure reported: Rebooting.....\n");
            SystemContext::GetInstance()->Reboot("Drive Adapter Failure reported");
            break;
        case kPowerOperationEnd:
            SystemContext::GetInstance()->endHotPlugIgnore(slot);
            break;
        default:
            break;
    }
}

void DiskHotPlug::RebootInLockout(char const* what, unsigned short slot, char const* reason) {
    coutTrace << "-------------- " << what << " ON SLOT " << slot << " DURING HOT-PLUG LOCKOUT ... REBOOTING"
              << std::endl;
    SystemContext::GetInstance()->Reboot(reason);
}

StatusCode DiskHotPlug::InsertDisk(unsigned short slot) {
    SystemContext* system = SystemContext::GetInstance();
    // Tested before the lockout, so events caused by a slot power operation are dropped and cannot
    // reboot the system.
    if (system->hotPlugIgnore()) {
        coutTrace << "-------------- IGNORING HOT ADD ON SLOT " << slot << " DUE TO SLOT POWER OPERATION"
                  << std::endl;
        return StatusCode::Success;
    }
    if (!system->hotPlugAllowed()) {
        RebootInLockout("HOT ADD", slot, "HOT ADD ON SLOT DURING HOT-PLUG LOCKOUT");
    }
    // The range test comes first, so OpenDrive is not called for a slot without a debounce state.
    if (slot >= 4 || OpenDrive(slot) == -1) {
        return StatusCode::DiskNotPresent;
    }
    DebounceState* state = mDebounceStates[slot];
    coutTrace << "-------------- DEBOUNCING SYSTEM_ADD_DISK_EVENT for physical disk " << slot << std::endl;
    coutTrace << "StartDebounce DriveNumber:  " << state->mDisk << "OldState : " << state->mState
              << "NewState : " << int32_t(DebounceState::kDebouncing) << std::endl;
    // A further insertion keeps the first start tick: with insertions at ticks 1000 and 1050, the
    // two seconds still count from 1000.
    if (state->mState != DebounceState::kDebouncing) {
        state->mState = DebounceState::kDebouncing;
        state->mStartTick = tickGet();
    }
    return StatusCode::Success;
}

StatusCode DiskHotPlug::RemoveDisk(unsigned short slot) {
    SystemContext* system = SystemContext::GetInstance();
    if (system->hotPlugIgnore()) {
        coutTrace << "-------------- IGNORING HOT REMOVE ON SLOT " << slot << " DUE TO SLOT POWER OPERATION"
                  << std::endl;
        return StatusCode::Success;
    }
    if (!system->hotPlugAllowed()) {
        RebootInLockout("HOT REMOVE", slot, "HOT REMOVE ON SLOT DURING HOT-PLUG LOCKOUT");
    }
    if (slot >= 4) {
        return StatusCode::Success;
    }
    // A removal during a debounce posts nothing and leaves the debounce running. Its add event
    // still goes out, and DiskManager::AddDisk then asks the driver whether the drive is there.
    if (mDebounceStates[slot]->mState == DebounceState::kIdle) {
        coutTrace << "-------------- CALLING SYSTEM_REMOVE_DISK_EVENT for physical disk " << slot
                  << std::endl;
        postHotplug(kRemoveOperation, slot);
    }
    return StatusCode::Success;
}

// Behind the operation's own events in the driver's queue, so the task meets them first however
// late it runs; with no queue open there are none to meet.
void DiskHotPlug::EndPowerOperation(uint32_t generation) {
    SataHotPlugRecord const record{kPowerOperationEnd, generation};
    // Loaded once, so the null test and the send work on the same queue.
    MSG_Q_ID const queue = HotPlugMsgQueue.load();
    // NO_WAIT keeps the caller from blocking. If the send fails, for instance on a full queue, the
    // operation is ended here directly, so it cannot stay open for want of a record.
    if (queue == nullptr || mTaskId == 0 ||
        msgQSend(queue, reinterpret_cast<char const*>(&record), sizeof record, NO_WAIT, MSG_PRI_NORMAL) !=
            OK) {
        SystemContext::GetInstance()->endHotPlugIgnore(generation);
    }
}

void DiskHotPlug::CheckDebounceTimers() {
    DiskHotPlug* monitor = GetInstance();
    if (monitor->mShutdown) {
        return;
    }
    for (DebounceState* state : monitor->mDebounceStates) {
        if (state != nullptr) {
            state->CheckDebounceTimer();
        }
    }
}

void DiskHotPlug::DebounceState::CheckDebounceTimer() {
    if (mState == kIdle) {
        return;
    }
    if (mState == kDebouncing) {
        // At 60 ticks a second the limit is 120: after 119 ticks the state is left alone, at 120
        // the add is posted.
        if (tickGet() - mStartTick < kDebounceSeconds * uint32_t(sysClkRateGet())) {
            return;
        }
        coutTrace << "-------------- CALLING SYSTEM_ADD_DISK_EVENT for physical disk " << mDisk << std::endl;
        postHotplug(kAddOperation, mDisk);
    } else {
        coutTrace << "-------------- BAD DEBOUNCE STATE (" << mState << ") for physical disk " << mDisk
                  << std::endl;
    }
    // Reached after a post as well as after a bad state, so one debounce posts one add event.
    mStartTick = 0;
    mState = kIdle;
}

int setSystemOvertempCommand(int, char**, std::ostream& out) {
    out << "System Temperature Threshold Crossing Alert has been commanded" << std::endl;
    SystemContext::GetInstance()->overTempHalt();
    taskDelay(kOverTempPauseTicks);
    return 0;
}
