// The controller's central object: it starts the system, building and starting every manager in a
// fixed order while the ten-LED bar shows the progress, keeps the process-wide mode flags other
// subsystems read, stores the reboot reason with the kernel side, and shuts down or reboots the
// array. One instance (GetInstance); the start-up task calls Initialize once, any task may read
// the flags. The pack load, standby and the saved state come with system control; the managers it
// builds keep their own least forms until their subsystems complete them.
#pragma once

#include <cstdint>
#include <string>

#include "services/EventType.h"
#include "util/StatusCode.h"

class HostLbaTracker;
class ZoneMetaDataTracker;
class RegionMetaDataTracker;
class DiskLBAMetaDataTracker;
class EventLogManager;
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

class SystemManager {
  public:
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
    void bootCheckpoint(std::string what, bool final);

    // The board's requests through the register device, each answering the request's result: the
    // NVRAM battery on or off ("*** TURNING PSRAM BATTERY POWER ON ***" / "... OFF ***" on
    // coutTrace first), the firmware boot count back to 0, the running flash image duplicated.
    int psramBatteryPowerOn();
    int psramBatteryPowerOff();
    int ResetFirmwareBootCount();
    int DupFlashImage();

    // The second stage of a pack load: the NVRAM CORRUPT banner when the journal doubts its PSRAM,
    // then each manager's LoadDiskPack in order (the region manager, the zone-0 directory, the calendar, the
    // event log, the error policy, the scavenger store, the host write monitor, the host request manager),
    // each announced with its name and " LoadDiskPack called", then " passed" or " failed". False when a pack
    // is loaded already or a step failed (what loaded stays loaded); true marks the pack loaded and enables
    // the host transport. Called by LoadDiskPack2.
    bool secondStageLoadDiskPack2();
    // Each manager's UnloadDiskPack in order; the first failure prints its name and " UnloadDiskPack
    // failed" and answers false with the pack still loaded. False with no pack loaded. The journal's
    // and then the disk manager's unloads come last, and also without a pack when they are loaded.
    bool UnloadDiskPack();
    // The cold start's trial load: the region manager's metadata of every member, read without
    // writing anything (the zone manager's part joins with its subsystem). InternalError while a
    // pack or a trial load is loaded; DiskPackNotLoaded when the region manager's load failed.
    StatusCode LoadDiskPackReadOnly();
    // Undoes the trial load: Success whatever the unloads answered; InternalError while a pack is
    // loaded, DiskPackNotLoaded without a trial load.
    StatusCode UnloadDiskPackReadOnly();

    // Composes the build date and firmware version texts into mBuildDate and mVersion and prints
    // them with the build's features on coutTrace. Called once by Initialize.
    void ReportDateAndFeatures();

    // Unloads the pack and prints "System shutdown, it is now safe to power off"; always true.
    bool Shutdown();

    // Stores the reason (time-stamped) with the kernel side, flushes every disk's write cache and
    // the log device, and asks the kernel side to reboot. Never returns.
    [[noreturn]] void Reboot(char const* reason);

    // The first stage of a pack load: event handling held back around the disk bring-up (which
    // replays the journal to the disks present), the disk power manager's task resumed, then the disk
    // pack's cold start under the 600-second load alarm; the cold start runs the second stage. The
    // disk bring-up's failure, else Success whether or not a pack loaded.
    StatusCode LoadDiskPack(bool clearDisk);
    // The second stage for the cold start: secondStageLoadDiskPack2, then, when it loaded, the system
    // policy told; its outcome (Success or DiskPackNotLoaded) goes to the disk pack's
    // diskPackLoadStatus. The stage's result.
    bool LoadDiskPack2();
    // Loads the metadata journal for the pack about to load (J2Manager::LoadDiskPack).
    StatusCode prepForPackLoad();

    // Halts the system for over-temperature: run state 2 first, then the disks flushed, hot plug
    // ignored, the drives put into standby and their slots powered off. Returns with the system
    // halted; true. This least form has no host transport, journal or background work to stop.
    bool overTempHalt();

    // Hands the text (at most 256 bytes, byte 255 forced to zero) to the kernel side, which keeps
    // it across the reboot; a failing call prints "System call error, code = %d\n".
    void SetLastRebootReason(char const* text) const;

    // System call 0x6904 with `on`; answers the call's result.
    int ControlWvLogging(unsigned long on);

    // The descriptor of "/KOV_REGISTER" (mRegisterFd), opened again when it could not be opened
    // before (the platform not yet bound to a box); -1 while it cannot be opened.
    int GetRegisterDevice();

    // Sets every object pool up once, in start-up order, each 32-byte aligned and zeroed; later
    // calls do nothing. False (with "SM::Initialize: CAN'T MALLOC OBJECT POOL " and the pool's
    // type printed) when a pool's block cannot be had; the pools before it stay.
    bool AllocateObjectPools();

    // The time since start as "%d days, %d hrs, %d mins, %d secs", leading zero units left out.
    const std::string& getUptimeString();

    // Posts the host transport's new state (0 link up, 1 link down) to the system manager's event
    // type; the work happens on its event task. What posting answers. Called by the host request
    // manager on every link notice.
    bool transportStateChange(int state);
    // The handler Initialize puts first on the system manager's event type: while link events are
    // deferred it drops them, else a state of 0 or 1 goes to transportStateChangeEventHandler.
    static void doSmEvent(EVENT_TYPE type, void* context, unsigned long argument, void* argumentPointer);
    // A link change, on the event task: the scavenger's ticker hears that the link came up or went
    // down. Standby and resume come with system control.
    void transportStateChangeEventHandler(int state);

    bool hotPlugIgnore() const { return mHotPlugIgnore; }
    bool hotPlugAllowed() const { return !mInStandby; }

    // The members other subsystems read, in the system's order.
    HostLbaTracker* pHostLbaCacheTracker = nullptr;
    ZoneMetaDataTracker* pMetaDataTracker = nullptr;
    RegionMetaDataTracker* pRegionMetaDataTracker = nullptr;
    DiskLBAMetaDataTracker* pDiskLBAMetaDataTracker = nullptr;
    EventLogManager* pEventLogManager = nullptr;
    DebugClass* pDebugClass = nullptr;
    EventManager* pEventManager = nullptr;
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
    int mRegisterFd = -1;
    bool mDiskPackLoaded = false;
    bool mReadOnlyLoaded = false;
    bool mCleanShutdown = true;
    std::string mBuildDate;
    std::string mVersion;
    std::string mUptimeString;
    bool mInStandby = false;
    bool mHotPlugIgnore = false;
    // The run state, read without a lock: 2 while halted for over-temperature, 3 after a completed
    // standby.
    volatile uint32_t mPowerState = 0;
    bool mNoHost = false;
    bool mDeferLinkEvents = false;
    bool mBgThreadsAllowed = true;
    bool mHostReadOnly = false;
    bool mReadOnly = false;
    bool mNewLunCreated = false;
    uint8_t* pZone0Buffer = nullptr;
    bool mObjectPoolsAllocated = false;

  private:
    SystemManager();
    ~SystemManager();

    // The start-up's steps, in their order (SystemManagerStartup.cpp).
    void redirectOutput(bool noOutput);
    void installSignalHandler();
    static void printClearDiskBanner();
    void startDebugAccess();
    void readModeKeys();
    void takeSingletons();
    bool allocateZone0Buffer();
    bool startEventLog();
    void postLastRebootReason();
    void startSystemPolicy();
    bool runMandatorySteps(bool clearDisk);
    // A mandatory step's end: a checkpoint with its name and " Initialize passed", or its name and
    // " Initialize failed" printed and false.
    bool mandatoryStep(char const* name, StatusCode status);
    void createCaches();
    void coldStartUnderAlarm(bool clearDisk);
    void reportLoadFailure();
    // The journal's unload when it is loaded, then the disk manager's when its disks are up.
    void unloadJournalAndDisks();
    // With a host allowed and not halted: the host transport enabled.
    void enableHost();
    static bool loadStep(char const* name, StatusCode status);
    static bool unloadStep(char const* name, StatusCode status);
};
