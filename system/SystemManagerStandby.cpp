// Standby, resume and the over-temperature halt, and the host link changes that drive them. Link
// changes arrive as events of the system manager's type and run on its event task one at a time,
// so a standby waiting there polls the transport's link count to notice a returning host. The
// console's commands and safeReboot run the same operations on their own tasks: mStandbyGuard lets
// one standby run at a time and makes a resume wait for it, and the locks a standby keeps are
// adopted by whichever task resumes. A shutdown ends any standby first: the unload needs the locks.
#include <iostream>
#include <mutex>

#include "disk/DiskHotPlug.h"
#include "disk/DiskManager.h"
#include "disk/DiskPowerManager.h"
#include "diskpack/DiskPackManager.h"
#include "host/HRManager.h"
#include "host/J1Tag.h"
#include "host/USBTransport.h"
#include "journal/J2Manager.h"
#include "layout/LayoutManager.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "services/EventManager.h"
#include "services/scheduler/sched.h"
#include "snoop/ScavengerTicker.h"
#include "system/HAManager.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "util/Assert.h"
#include "util/ExtendingLockObject.h"

namespace {

constexpr int kGraceSeconds = 30;
constexpr unsigned kOverTempDrainSeconds = 60;
constexpr int kLinkUp = 0;
constexpr int kLinkDown = 1;

void waitSeconds(int seconds) {
    taskDelay(seconds * sysClkRateGet());
}

bool transportUp() {
    return HRManager::GetInstance()->transportsUp() != 0;
}

ExtendingLockObject& disLock() {
    return DiskPackManager::GetInstance()->disLock();
}

LockObject& journalLock() {
    return J2Manager::GetInstance()->buildListLockRef();
}

// A journal that never started has not looked at what NVRAM holds: not known to be clean.
bool journalsClean() {
    J2Manager* const journal = J2Manager::GetInstance();
    return journal->isInitialized() && journal->journalsClean();
}

void print(char const* line) {
    std::cout << line << std::endl;
}

}  // namespace

bool SystemManager::transportStateChange(int state) {
    return EventManager::GetInstance()->NewEvent(eSysMgr, true, (unsigned long)state);
}

void SystemManager::doSmEvent(EVENT_TYPE type, void*, unsigned long argument, void*) {
    if (type != eSysMgr) {
        reportBinaryAssertion(__FILE__, __LINE__, "doSmEvent", "event", (unsigned long long)type,
                              "asserted to be ", "==", "SYSTEM_MANAGER_INTERNAL", eSysMgr);
    }
    SystemManager* const system = GetInstance();
    if (system->mDeferLinkEvents) {
        print("doSmEvent: USB event messages deferred ...");
        return;
    }
    if (argument == kLinkUp || argument == kLinkDown) {
        system->transportStateChangeEventHandler(int(argument));
    }
}

void SystemManager::transportStateChangeEventHandler(int state) {
    HRManager* const host = HRManager::GetInstance();
    if (state == kLinkDown) {
        if (HAManager::GetInstance()->FirmwareInstalled()) {
            postEvent(
                "SM: Because a new firmware has been installed, the system goes into reboot instead of "
                "standby.");
            waitSeconds(1);
            safeReboot();
        }
        if (!inStandby() && powerState() != kPowerOverTemperature) {
            standby(false, false);
        }
        host->setHostLinkUp(false);
        ScavengerTicker::GetInstance()->HostLinkHasGoneDown();
        return;
    }
    if (inStandby()) {
        resume(false);
    }
    host->setHostLinkUp(true);
    ScavengerTicker::GetInstance()->HostLinkHasComeUp();
}

// ---- Standby ----

bool SystemManager::standby(bool ignoreTransports, bool immediate) {
    std::unique_lock<PlainMutex> one(mStandbyGuard, std::try_to_lock);
    if (!one.owns_lock() || inStandby()) {
        print("Systems already in standby mode");
        return false;
    }
    if (mStopping) {
        return abortStandby();
    }
    immediate = immediate || mNewLunCreated;  // the reboot below needs no grace
    // Before the disks are locked a returning host aborts only a standby that heeds transports
    // and waits; the relayout wait and the grace heed `ignoreTransports` alone.
    bool const abortEarly = !ignoreTransports && !immediate;

    print("System standby waiting for J1");
    if (!drainJ1(abortEarly, 0)) {
        return abortStandby();
    }
    print("System standby has cleaned J1");
    if (!immediate && !awaitRelayout(!ignoreTransports)) {
        return abortStandby();
    }
    // Held until the resume: a pass left inside its transaction would wait for the DIS lock the
    // standby keeps while holding metadata sectors, which the resume's pack check clears under it.
    LayoutManager::GetInstance()->HoldRebuild();
    bool const clean = flushUnderDis();
    if (mDiskPackLoaded) {
        saveState(IN_STANDBY, clean ? OFF : ON);
    }

    Sched* const scheduler = Sched::GetInstance();
    scheduler->pauseAllScheduling();
    waitSeconds(2);
    if (hostOrStopInterrupts(abortEarly)) {
        abortStandby();
        scheduler->resumeAllScheduling();
        LayoutManager::GetInstance()->ReleaseRebuild();
        if (mDiskPackLoaded) {
            saveState(RUNNING, ON);
        }
        return false;
    }

    beginHotPlugIgnore();
    setInStandby(true);
    if (!takeStandbyLocks()) {
        print("J2 has DIRTY journals, leaving battery on");
    } else if (J1Tag::GetInstance()->numTagsAllocated() != 0 ||
               (ignoreTransports && USBTransport::GetInstance()->transportEnabled())) {
        // Staged after the drain, or stageable still by a host the standby let be: answered to
        // the host, and in NVRAM alone until the resume.
        print("J1 has staged writes, leaving battery on");
    } else {
        psramBatteryPowerOff();
    }
    if (mNewLunCreated) {
        print("Rebooting because we have a new LUN");
        Reboot("New LUN present during standby");
    }
    SystemPolicy::GetInstance()->SetSysState(SystemPolicy::Standby);
    if (!immediate && !graceBeforePowerDown(!ignoreTransports)) {
        resumeHeld(true);
        return false;
    }
    print("System standby powering DOWN disks");
    powerDownDisks();
    setPowerState(kPowerStandby);
    print("***** SYSTEM STANDBY COMPLETE *****");
    return true;
}

bool SystemManager::abortStandby() {
    print(mStopping ? "System standby ABORTED because the system is stopping"
                    : "System standby ABORTED because transports up");
    return false;
}

// Whether a standby's wait ends here: the system stops, or (when `heedHost`) a host link is up.
bool SystemManager::hostOrStopInterrupts(bool heedHost) const {
    return mStopping || (heedHost && transportUp());
}

void SystemManager::leaveStandbyForStop() {
    mStopping = true;
    PlainMutexHold one(mStandbyGuard);
    if (inStandby()) {
        resumeHeld(false);  // the disks may be down; the locks are adopted from the standby's task
    }
}

// The staged host writes drained: coalescing off and the worker woken, then a wait in one-second
// steps until no tag is allocated (at most `maxSeconds` steps, 0 without a bound); a returning
// host ends it early when `abortable`. The journal is flushed after a drain that was not aborted.
// Whether it was not aborted.
bool SystemManager::drainJ1(bool abortable, unsigned maxSeconds) {
    J1Tag* const j1 = J1Tag::GetInstance();
    j1->mWaitLimit = 0;
    if (j1->numTagsAllocated() != 0) {
        j1->WakeWorker(true);
    }
    // The host's writes received but not yet staged count too: each becomes a tag soon after.
    for (unsigned waited = 0; (j1->numTagsAllocated() != 0 || j1->writesInFlight() > 0) &&
                              (maxSeconds == 0 || waited < maxSeconds);
         ++waited) {
        waitSeconds(1);
        if (j1->numTagsAllocated() != 0) {
            j1->WakeWorker(true);  // staged since: no dispatcher waits out its time to coalesce
        }
        if (abortable && transportUp()) {
            j1->mWaitLimit = J1Tag::kWaitLimit;  // the host's writes coalesce again
            return false;
        }
    }
    J2Manager::GetInstance()->forceFlush(false);
    j1->mWaitLimit = J1Tag::kWaitLimit;
    return true;
}

// A running relayout awaited in one-second steps; false when the system stops or a returning
// host (when `abortable`) ends the wait.
bool SystemManager::awaitRelayout(bool abortable) {
    HAManager* const ha = HAManager::GetInstance();
    for (bool posted = false; ha->RelayoutInProgress(); posted = true) {
        if (!posted) {
            postEvent("SM::standby: waiting for layout to complete");
        }
        waitSeconds(1);
        if (hostOrStopInterrupts(abortable)) {
            return false;
        }
    }
    return true;
}

// With background work paused for two seconds, the journal flushed, then whether its journals
// are clean with membership held still. The flush runs before the DIS lock is taken: a spill waits
// for relayout chunks, which take the DIS lock.
bool SystemManager::flushUnderDis() {
    Sched* const scheduler = Sched::GetInstance();
    scheduler->pauseAllScheduling();
    waitSeconds(2);
    J2Manager::GetInstance()->forceFlush(false);
    bool clean;
    {
        ExtendingLockObject::ExclusiveLockInstance membership(&disLock());
        clean = journalsClean();
    }
    scheduler->resumeAllScheduling();
    return clean;
}

// The DIS lock (exclusive) and the journal's build list (shared) taken and kept, the journal
// flushed before them: no commit can follow once both are held. A commit that came between the
// flush and the locks leaves the journal dirty: the locks are let go and the flush tried again, a
// few times.
void SystemManager::lockPackFlushed() {
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        J2Manager::GetInstance()->forceFlush(false);
        (void)disLock().LockExclusive();  // the pack manager's lock is never destroyed
        journalLock().LockShared();
        if (journalsClean() || attempt == kAttempts) {
            return;
        }
        journalLock().LockRelease();
        disLock().LockRelease();
    }
}

// With background work already paused by this task: the pack locked with the journal flushed
// (lockPackFlushed), the locks kept, the disks flushed. Whether the journals are clean.
bool SystemManager::takeStandbyLocks() {
    lockPackFlushed();
    mStandbyTask = taskIdSelf();
    DiskPackManager::GetInstance()->flushDisks();
    return journalsClean();
}

// The standby's locks made the calling task's when another task took them.
void SystemManager::adoptStandbyLocks() {
    int32_t const self = taskIdSelf();
    int32_t const holder = mStandbyTask.exchange(self);
    if (holder == self) {
        return;
    }
    disLock().AdoptHold(holder);
    journalLock().AdoptHold(holder);
    Sched::GetInstance()->adoptAllScheduling(holder);
}

void SystemManager::releaseStandbyLocks() {
    disLock().LockRelease();
    journalLock().LockRelease();
    mStandbyTask = 0;
}

// The grace before the disks go down, in one-second steps; false when the system stops or a
// returning host (when `abortable`) ends it.
bool SystemManager::graceBeforePowerDown(bool abortable) {
    std::cout << "Waiting " << kGraceSeconds << " seconds before power down disks" << std::endl;
    for (int second = 0; second < kGraceSeconds; ++second) {
        if (hostOrStopInterrupts(abortable)) {
            print(mStopping ? "Aborting because the system is stopping"
                            : "Aborting because a transport came up ");
            return false;
        }
        waitSeconds(1);
    }
    return true;
}

void SystemManager::powerDownDisks() {
    DiskPowerManager* const power = DiskPowerManager::GetInstance();
    power->SetSystemState(DiskPowerManager::STANDBY);
    power->SetSystemState(DiskPowerManager::POWERED_DOWN);
}

// ---- Resume ----

void SystemManager::resume(bool aborted) {
    PlainMutexHold one(mStandbyGuard);
    resumeHeld(aborted);
}

void SystemManager::resumeHeld(bool aborted) {
    if (!inStandby()) {
        print("System cannot be resumed, NOT IN STANDBY");
        return;
    }
    adoptStandbyLocks();
    SystemPolicy::GetInstance()->SetSysState(SystemPolicy::Resuming);
    psramBatteryPowerOn();
    uint32_t const powerOperation = hotPlugIgnoreGeneration();
    if (aborted) {
        endHotPlugIgnore(powerOperation);  // the slots were never switched
    } else {
        DiskPowerManager::GetInstance()->WakeupSystem(-1);
        // The slots' power-up events may still wait for the hot-plug task: they are ours.
        DiskHotPlug::GetInstance()->EndPowerOperation(powerOperation);
    }
    if (DiskPackManager::GetInstance()->diskPackChanged()) {
        print("REBOOT INSTEAD OF RESUMING ... ");
        Reboot("Diskpack change detected during resume");
    }
    releaseStandbyLocks();
    setInStandby(false);
    Sched::GetInstance()->resumeAllScheduling();
    LayoutManager::GetInstance()->ReleaseRebuild();
    if (mDiskPackLoaded) {
        saveState(RUNNING, ON);
    }
    SystemPolicy::GetInstance()->resumeLEDs();
    setPowerState(kPowerRunning);
    print(aborted ? "***** SYSTEM STANDBY ABORTED *****" : "***** SYSTEM RESUME COMPLETE *****");
}

// ---- The over-temperature halt ----

bool SystemManager::overTempHalt() {
    setPowerState(kPowerOverTemperature);
    if (StatusCode const status = USBTransport::GetInstance()->transportEnable(false);
        status != StatusCode::Success) {
        // The halt goes on: the drain below waits for what the host still sends.
        std::cout << "OverTempHalt: unable to disable the host transport: " << status << std::endl;
    }
    SystemPolicy::GetInstance()->SetLEDOverTemp(true);
    postEvent("******** HALTING SYSTEM DUE TO OVERTEMP CONDITION ********");
    unsigned char temperatures[4] = {};
    int const drives = DiskManager::GetInstance()->GetDrivesTemp(temperatures, false);
    std::string line = "Disk temps ";
    for (int slot = 0; slot < drives && slot < 4; ++slot) {
        line += (slot > 0 ? "/" : "") + std::to_string(temperatures[slot]);
    }
    postEvent(line + "C");

    drainJ1(false, kOverTempDrainSeconds);
    unsigned const left = J1Tag::GetInstance()->numTagsAllocated();
    if (left == 0) {
        print("Over temp processing has cleaned J1");
    } else {
        std::cout << "OverTempHalt::Quiesce " << left
                  << " J1 Tags still remain allocated, proceeding anyways ....." << std::endl;
    }

    Sched::GetInstance()->pauseAllScheduling();  // for good, with the locks below
    waitSeconds(2);
    lockPackFlushed();

    print("OverTempHalt: Flush all disks .....");
    DiskPackManager::GetInstance()->flushDisks();
    print("OverTempHalt: power off all disks .....");
    beginHotPlugIgnore();
    powerDownDisks();
    // Staged writes still in NVRAM were answered to the host: the battery keeps them too.
    if (!journalsClean()) {
        print("J2 has DIRTY journals, leaving battery on");
    } else if (J1Tag::GetInstance()->numTagsAllocated() != 0) {
        print("J1 has staged writes, leaving battery on");
    } else {
        psramBatteryPowerOff();
    }
    return true;
}
