// The controller's central object: it starts the system, building and starting every manager in a
// fixed order while the ten-LED bar shows the progress, loads and unloads the disk pack in its
// fixed order, keeps the saved system state in zone 0 and the process-wide mode flags other
// subsystems read, stores the reboot reason with the kernel side, and shuts down or reboots the
// array. One instance (GetInstance); the start-up task calls Initialize once, any task may read
// the flags. Standby, resume and the over-temperature halt (SystemManagerStandby.cpp) run on the
// system manager's event task for link changes, on the console's task for its commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "services/EventType.h"
#include "services/SystemContext.h"
#include "util/PlainMutex.h"
#include "util/StatusCode.h"
#include "util/ThreadSafety.h"

class DebugClass;
class EventManager;
class DiskManager;
class RegionManager;
class ZoneManager;
class Zone0InfoTable;
class CATManager;
class ClusterManager;
class DiskUtilizationDaemon;
class HAManager;
class J2Manager;
class BitmapBlockUpdatesMonitor;
class OnDiskStore;
class ScavengerTicker;
class ClusterScavenger;
class DataCompactor;
class SystemPolicy;
class LayoutManager;
class HRManager;

class SystemManager : public SystemContext {
  public:
    // How the array last stopped, as saved in zone 0; MOUNT_NOTHING_SAVED is never written.
    enum MountState : uint32_t { BOOTING = 0, RUNNING = 1, IN_STANDBY = 2, MOUNT_NOTHING_SAVED = 3 };
    // The NVRAM battery as saved with it; BAT_NOTHING_SAVED is never written.
    enum BatState : uint32_t { OFF = 0, ON = 1, BAT_NOTHING_SAVED = 2 };
    // The values of powerState(), for the code outside that reaches or checks a power state.
    static constexpr uint32_t kPowerRunning = 0;
    static constexpr uint32_t kPowerOverTemperature = 2;
    static constexpr uint32_t kPowerStandby = 3;

    // The one instance, built on the first call; its constructor opens "/KOV_REGISTER".
    static SystemManager* GetInstance();

    SystemManager(const SystemManager&) = delete;
    SystemManager& operator=(const SystemManager&) = delete;

    // The start-up sequence (SystemManagerStartup.cpp): the console (redirected onto "diagLog0"
    // with `redirect`, log only with `noOutput`), the version report, the fault signals' handler,
    // the mode keys, the singletons, the object pools, the idle monitor, the events and the event
    // log, the reboot reasons, the system policy, the mandatory steps, the caches and the pack
    // load. False, with its line printed, when a mandatory step failed (what started stays
    // started). A pack that does not load does not fail the start. Called once by the start-up
    // task.
    bool Initialize(bool clearDisk, bool redirect, bool noOutput);

    // One step of the start-up on the ten-LED bar and the console (system/BootProgress.h); `final`
    // darkens the bar. Called by the start-up task and by the task of a pack load.
    void bootCheckpoint(std::string what, bool final) override;

    // The board's requests through the register device, each answering the request's result: the
    // NVRAM battery on or off ("*** TURNING PSRAM BATTERY POWER ON ***" / "... OFF ***" on
    // coutTrace first), the firmware boot count back to 0, the running flash image duplicated.
    int psramBatteryPowerOn();
    int psramBatteryPowerOff();
    int ResetFirmwareBootCount();
    int DupFlashImage();

    // The pack load (SystemManagerLoad.cpp). The first stage: event handling held back (only disk
    // insertions delivered) while the disks come up and replay the journal, then the disk pack's
    // cold start under the 600-second load alarm, whose expiry before the pack is loaded is fatal
    // ("LOAD DISK PACK HAS TAKEN TOO LONG"). True when the disks came up, whether or not a pack
    // loaded. Called by the start-up task.
    bool LoadDiskPack(bool clearDisk);
    // The load alarm's handler, first on the calendar events' list.
    static void alarmEvent(EVENT_TYPE type, void* context, unsigned long argument, void* argumentPointer);
    // The metadata journal loaded for the pack about to load; what it answers is not looked at.
    // Called by the cold start while it chooses the pack.
    void prepForPackLoad() override;
    // The cold start's trial load: the region and zone managers' metadata, read without writing.
    // InternalError while a pack or a trial load is loaded; DiskPackNotLoaded when either load
    // failed (the region manager's then unloaded again). Past the regions, a missing region
    // metadata cache is fatal, as in the second stage.
    StatusCode LoadDiskPackReadOnly() override;
    // Undoes the trial load, zones first: Success whatever the unloads answered; InternalError while
    // a pack is loaded, DiskPackNotLoaded without a trial load.
    StatusCode UnloadDiskPackReadOnly() override;
    // The second stage for the cold start once the pack is chosen; its outcome (Success or
    // DiskPackNotLoaded) goes to the disk pack's diskPackLoadStatus. The stage's result.
    bool LoadDiskPack2() override;
    // The second stage: every manager's LoadDiskPack in the fixed order, each announced and ended
    // with " LoadDiskPack passed" (mostly a boot checkpoint) or " LoadDiskPack failed", the caches
    // flushed between the first steps, the saved state checked after the zone-0 directory (and
    // BOOTING saved at once); then the pack marked loaded, RUNNING saved, the members' slots
    // mounted, repair started, the host transport enabled, the external check run and the disk
    // power monitor resumed. False at once while a pack or a trial load is loaded; false at the
    // first failed step, with what loaded left loaded.
    bool secondStageLoadDiskPack2();
    // Each manager's UnloadDiskPack in the fixed order, after a journal flush and the internal
    // consistency check (fatal when it fails), with IN STANDBY saved between the event log and the
    // zone-0 directory; the first failure prints its name and " UnloadDiskPack failed" and answers
    // false with the pack still loaded. Without a pack: false, printing nothing (the journal and the
    // disks, which come up without a pack, are unloaded).
    bool UnloadDiskPack();

    // Composes the build date and firmware version texts into mBuildDate and mVersion and prints
    // them with the build's features on coutTrace. Called once by Initialize.
    void ReportDateAndFeatures();

    // Prints the object pools' statistics, leaves standby (a standby in progress gives way),
    // unloads the pack, prints "System shutdown, it is now safe to power off" and deletes the four
    // metadata caches (their pointers null until a new start); always true
    // (SystemManagerReboot.cpp). No standby starts after it.
    bool Shutdown() override;

    // Stores the reason, time-stamped, with the kernel side, flushes every disk's write cache past
    // the disk queues and the log device, and asks the kernel side to reboot. Never returns: a
    // reboot call that returns is a fatal assertion. Any task or timer thread may call it.
    [[noreturn]] void Reboot(char const* reason);
    // Takes the host link down, quiesces the array as for standby (without waits) and reboots with
    // "SystemManager::safeReboot called". Never returns.
    [[noreturn]] void safeReboot();

    // ---- Standby, resume and the over-temperature halt (SystemManagerStandby.cpp) ----

    // Quiesces the array: the staged host writes drained, the metadata journal emptied, a running
    // relayout awaited, IN STANDBY saved, background work paused and the DIS and journal locks
    // held, the disks flushed, and after a 30-second grace the disks spun down and their slots
    // switched off. True when the standby completed; false when it was refused (one at a time, and
    // not while in standby: "Systems already in standby mode") or aborted by a host link coming up
    // (unless `ignoreTransports`). `immediate` skips the relayout wait and the grace. A LUN created
    // since the load makes it a reboot. Any task; the held locks pass to the task that resumes.
    // Not checked: it leaves the scheduler paused and the pack locked for the task that resumes.
    bool standby(bool ignoreTransports, bool immediate) NO_THREAD_SAFETY_ANALYSIS;
    // Leaves standby: the battery on, the disks woken (unless `aborted`: they never went down), a
    // changed pack rebooted, the locks released, RUNNING/ON saved and the LEDs restored. Outside
    // standby it only prints "System cannot be resumed, NOT IN STANDBY". Waits for a standby in
    // progress on another task. Any task.
    void resume(bool aborted);
    // Halts the array for over-temperature: run state 2, the host link down, the over-temperature
    // LEDs, the staged writes drained for at most 60 seconds, the journal flushed, background work
    // paused and the locks held for good, the disks flushed and powered off; the battery stays on
    // while the journals are dirty or staged writes remain. Always true; only a power cycle ends it.
    // Not checked: it leaves the scheduler paused and the pack locked for good.
    bool overTempHalt() override NO_THREAD_SAFETY_ANALYSIS;

    // The saved system state in zone-0 entry 11 (SystemManagerState.cpp). saveState writes it in a
    // transaction of its own, committed with the journal flush asked for, creating the entry when
    // it is missing or foreign; a failed write erases the entry (so the next load finds nothing
    // rather than an old state) and posts the status. loadSavedState answers MOUNT_NOTHING_SAVED
    // and BAT_NOTHING_SAVED when no valid record is stored. Both need the zone metadata cache and
    // pZone0Buffer; their uses of the buffer are serialised.
    void saveState(MountState mount, BatState battery) const;
    void loadSavedState(MountState& mount, BatState& battery);

    // The disk pack's membership notices, after it changed the pack: each is posted to the event
    // log ("SM: add physical disk " SLOT " (logical disk " LD ")", "remove", "expunge") and told to
    // the capacity daemon, the layout manager and the system policy. Called on the hot-plug
    // event's task.
    void AddDisk(unsigned short logicalDisk, unsigned short slot) override;
    void RemoveDisk(unsigned short logicalDisk, unsigned short slot) override;
    void ExpungeDisk(unsigned short logicalDisk, unsigned short slot) override;

    // Rebuilds LUN 0 at a new size with the pack loaded (SystemManagerLun.cpp): the size, at most
    // 16 TiB, stored under "maxlunsize"; the host link down (its own link events dropped), the
    // staged writes drained, compaction and scavenging paused, the CAT and cluster allocation
    // released and reloaded, the host told LUN 0's new highest LBA, then everything resumed and
    // the link up again. A failed rebuild step prints its line and the rest still run; the answer
    // is the first failure's status, else the link's. A size of 0 changes nothing: BadCommand.
    StatusCode ChangeLUNSize(unsigned long sizeTiB);

    // Hands the text (at most 256 bytes, byte 255 forced to zero) to the kernel side, which keeps
    // it across the reboot; a failing call prints "System call error, code = %d\n". Once Reboot has
    // stored its reason, nothing more is stored.
    void SetLastRebootReason(char const* text) const override;

    // System call 0x6904 with `on`; answers the call's result.
    int ControlWvLogging(unsigned long on);

    // The descriptor of "/KOV_REGISTER" (mRegisterFd), opened again when it could not be opened
    // before (the platform not yet bound to a box); -1 while it cannot be opened.
    int GetRegisterDevice();

    // Sets every object pool up once, in start-up order, each 32-byte aligned and zeroed; later
    // calls do nothing. False (with "SM::Initialize: CAN'T MALLOC OBJECT POOL " and the pool's
    // type printed) when a pool's block cannot be had; the pools before it stay.
    bool AllocateObjectPools();

    // The time since start as "%d days, %d hrs, %d mins, %d secs", leading zero units left out
    // (under one second: empty). Kept in mUptimeString, written without a lock: use it at once.
    const std::string& getUptimeString();
    // The same text for a number of seconds.
    static std::string uptimeText(int seconds);

    // Posts the host transport's new state (0 link up, 1 link down) to the system manager's event
    // type; the work happens on its event task. What posting answers. Called by the host request
    // manager on every link notice.
    bool transportStateChange(int state) override;
    // The handler Initialize puts first on the system manager's event type: while link events are
    // deferred it drops them, else a state of 0 or 1 goes to transportStateChangeEventHandler.
    static void doSmEvent(EVENT_TYPE type, void* context, unsigned long argument, void* argumentPointer);
    // A link change, on the event task. Down: after a firmware installation a reboot instead;
    // otherwise a standby unless in standby or halted. Up: a resume when in standby. Either way the
    // link-up flag and the scavenger's ticker follow the link.
    void transportStateChangeEventHandler(int state);

    // The event manager taken, the first of the singletons the start-up takes (a host without a
    // start-up takes it alone), and read.
    void takeEventManager();
    EventManager* eventManager() const { return pEventManager; }
    // The zone-0 buffer of the saved state; one already there is kept. False, with
    // "SM::Initialize: CAN'T MALLOC ZONE0 BUFFER" printed, when it cannot be had.
    bool allocateZone0Buffer();
    // Whether the last run ended cleanly, as the load's saved-state check found; a management
    // request clears a bad shutdown.
    bool cleanShutdown() const { return mCleanShutdown; }
    void markCleanShutdown(bool clean) { mCleanShutdown = clean; }
    // The build date text ReportDateAndFeatures composed.
    std::string const& buildDate() const { return mBuildDate; }
    // Whether link events are dropped (while LUN 0 is rebuilt).
    bool linkEventsDeferred() const { return mDeferLinkEvents; }

    // The mode switches ("NoHost", "HostReadOnly", "ReadOnly", "NoBgThreads") set as the flash
    // configuration's keys hold them; the start reads them once.
    void readModeKeys();

  private:
    // Whether a trial load is loaded.
    bool mReadOnlyLoaded = false;
    EventManager* pEventManager = nullptr;
    int mRegisterFd = -1;
    bool mCleanShutdown = true;
    std::string mBuildDate;
    bool mDeferLinkEvents = false;
    uint8_t* pZone0Buffer PT_GUARDED_BY(mZone0BufferLock) = nullptr;
    mutable PlainMutex mZone0BufferLock;  // the saved state's uses of pZone0Buffer

  private:
    SystemManager();
    ~SystemManager();

    // The start-up's steps, in their order (SystemManagerStartup.cpp).
    void redirectOutput(bool noOutput);
    void installSignalHandler();
    static void printClearDiskBanner();
    void startDebugAccess();
    void takeSingletons();
    bool startEventLog();
    void postLastRebootReason();
    void startSystemPolicy();
    bool runMandatorySteps(bool clearDisk);
    // A mandatory step's end: a checkpoint with its name and " Initialize passed", or its name and
    // " Initialize failed" printed and false.
    bool mandatoryStep(char const* name, StatusCode status);
    void createCaches();
    void reportLoadFailure();
    // The journal's unload when it is loaded, then the disk manager's when its disks are up; false
    // at the first failure. `report` prints the journal's success.
    bool unloadJournalAndDisks(bool report);
    // The unload's steps after its check, in their order; false at the first that fails.
    bool unloadManagers();
    // With a host allowed and not halted: the host transport enabled.
    void enableHost();
    // The CAT and cluster steps of ChangeLUNSize; the first failure's status.
    StatusCode rebuildLunZero();
    // The steps of standby and resume (SystemManagerStandby.cpp).
    bool drainJ1(bool abortable, unsigned maxSeconds);
    bool awaitRelayout(bool abortable);
    bool flushUnderDis();
    // Not checked: the pack's locks it returns holding pass to the task that resumes.
    void lockPackFlushed() NO_THREAD_SAFETY_ANALYSIS;
    bool takeStandbyLocks();
    void adoptStandbyLocks();
    // Not checked: it gives back the standby's locks, taken on another task and adopted.
    void releaseStandbyLocks() NO_THREAD_SAFETY_ANALYSIS;
    bool graceBeforePowerDown(bool abortable);
    void powerDownDisks();
    // Not checked: it adopts the standby's holds, taken on another task, and releases them.
    void resumeHeld(bool aborted) NO_THREAD_SAFETY_ANALYSIS;
    bool abortStandby();
    bool hostOrStopInterrupts(bool heedHost) const;
    // Shutdown's first step: a standby in progress awaited (it gives way at its next step), and the
    // array resumed from one that completed, so that the unload finds the pack's locks free.
    void leaveStandbyForStop();
    // The steps of the pack load (SystemManagerLoad.cpp).
    bool loadStep(char const* name, StatusCode (*load)(), unsigned lines);
    void flushRegionCache();
    void flushZoneCache();
    void checkSavedState();
    bool loadManagers();
    bool afterLoad();
    static bool unloadStep(char const* name, StatusCode status);

    void rebootSystem(char const* reason) override;

    // The reason store; with `final` (a reboot's own) every later store is dropped, so no task's
    // stamp lands between the reboot's reason and the process's end.
    void storeRebootReason(char const* text, bool final) const;
    mutable PlainMutex mRebootReasonLock;
    mutable bool mRebootReasonFinal GUARDED_BY(mRebootReasonLock) = false;

    // The system's own members, in its order (those the subsystems below read are in SystemContext).
    DebugClass* pDebugClass = nullptr;
    DiskManager* pDiskManager = nullptr;
    RegionManager* pRegionManager = nullptr;
    ZoneManager* pZoneManager = nullptr;
    Zone0InfoTable* pZone0InfoTable = nullptr;
    CATManager* pCATManager = nullptr;
    ClusterManager* pClusterManager = nullptr;
    DiskUtilizationDaemon* pDiskUtilizationDaemon = nullptr;
    HAManager* pHAManager = nullptr;
    J2Manager* pJ2Manager = nullptr;
    BitmapBlockUpdatesMonitor* pBitmapBlockUpdatesMonitor = nullptr;
    OnDiskStore* pOnDiskStore = nullptr;
    ScavengerTicker* pScavengerTicker = nullptr;
    ClusterScavenger* pClusterScavenger = nullptr;
    DataCompactor* pDataCompactor = nullptr;
    SystemPolicy* pSystemPolicy = nullptr;
    LayoutManager* pLayoutManager = nullptr;
    HRManager* pHRManager = nullptr;
    std::string mUptimeString;
    bool mNoHost = false;
    bool mObjectPoolsAllocated = false;
    // One standby at a time; a resume waits for the standby in progress.
    PlainMutex mStandbyGuard;
    // The task holding the standby's locks (the scheduler, the DIS lock, the journal's build list).
    std::atomic<int32_t> mStandbyTask{0};
    // Set by Shutdown for good: no standby starts, and one in progress gives way to the unload.
    std::atomic<bool> mStopping{false};
};
