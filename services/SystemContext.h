// The process-wide state the subsystems below the system manager read and set: the metadata caches,
// the event log, the mode flags, and the few system-wide actions they start (a boot checkpoint, the
// pack load's stages, a disk's membership notices, a reboot or halt). The system manager is the one
// instance (it derives from this and builds it on the first GetInstance); keeping the members here
// lets those subsystems reach them without depending on the system manager itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "util/StatusCode.h"

class HostLbaTracker;
class ZoneMetaDataTracker;
class RegionMetaDataTracker;
class DiskLBAMetaDataTracker;
class EventLogManager;

class SystemContext {
  public:
    // The system manager, built on the first call.
    static SystemContext* GetInstance();

    SystemContext(const SystemContext&) = delete;
    SystemContext& operator=(const SystemContext&) = delete;

    // One step of the start-up on the ten-LED bar and the console; `final` darkens the bar.
    virtual void bootCheckpoint(std::string what, bool final) = 0;
    // The metadata journal loaded for the pack about to load.
    virtual void prepForPackLoad() = 0;
    // The pack load's trial load and its undoing, and the second stage once the pack is chosen.
    virtual StatusCode LoadDiskPackReadOnly() = 0;
    virtual StatusCode UnloadDiskPackReadOnly() = 0;
    virtual bool LoadDiskPack2() = 0;
    // The pack unloaded and the caches deleted; always true.
    virtual bool Shutdown() = 0;
    // Stores the reason and reboots (rebootSystem); never returns. Not virtual itself: a call through
    // a virtual function loses its noreturn.
    [[noreturn]] void Reboot(char const* reason);
    // Halts the array for over-temperature until a power cycle; always true.
    virtual bool overTempHalt() = 0;
    // The disk pack's membership notices, after it changed the pack.
    virtual void AddDisk(unsigned short logicalDisk, unsigned short slot) = 0;
    virtual void RemoveDisk(unsigned short logicalDisk, unsigned short slot) = 0;
    virtual void ExpungeDisk(unsigned short logicalDisk, unsigned short slot) = 0;
    // Posts the host transport's new state (0 link up, 1 link down); what posting answers.
    virtual bool transportStateChange(int state) = 0;
    // Hands the text to the kernel side, which keeps it across the reboot.
    virtual void SetLastRebootReason(char const* text) const = 0;

    // Posts the text on the event log, when there is one.
    static void postEvent(std::string const& text);

    bool hotPlugIgnore() const { return mHotPlugIgnore; }
    // A slot power operation begins: the slots' insert and remove events are the operation's own
    // until the hot-plug task meets the end it posts (endHotPlugIgnore with this generation).
    uint32_t beginHotPlugIgnore() {
        mHotPlugIgnore = true;
        return ++mHotPlugIgnoreGeneration;
    }
    // The end of the operation of that generation; an end left over from an earlier operation, met
    // after a later one began, ends nothing.
    void endHotPlugIgnore(uint32_t generation) {
        if (generation == mHotPlugIgnoreGeneration) {
            mHotPlugIgnore = false;
        }
    }
    uint32_t hotPlugIgnoreGeneration() const { return mHotPlugIgnoreGeneration; }
    bool hotPlugAllowed() const { return !mInStandby; }

    // Whether a pack is loaded; the load marks it once every manager loaded, the unload clears it.
    bool diskPackLoaded() const { return mDiskPackLoaded; }
    void markDiskPackLoaded(bool loaded) { mDiskPackLoaded = loaded; }
    // The firmware version text the start-up composed; empty before.
    std::string const& version() const { return mVersion; }

    // The metadata caches and the event log other subsystems use; null while none is installed.
    // The start-up installs each one still missing and the shutdown takes the caches back.
    HostLbaTracker* hostLbaCacheTracker() const { return pHostLbaCacheTracker; }
    ZoneMetaDataTracker* metaDataTracker() const { return pMetaDataTracker; }
    RegionMetaDataTracker* regionMetaDataTracker() const { return pRegionMetaDataTracker; }
    DiskLBAMetaDataTracker* diskLBAMetaDataTracker() const { return pDiskLBAMetaDataTracker; }
    EventLogManager* eventLogManager() const { return pEventLogManager; }
    void setHostLbaCacheTracker(HostLbaTracker* cache) { pHostLbaCacheTracker = cache; }
    void setMetaDataTracker(ZoneMetaDataTracker* cache) { pMetaDataTracker = cache; }
    void setRegionMetaDataTracker(RegionMetaDataTracker* cache) { pRegionMetaDataTracker = cache; }
    void setDiskLBAMetaDataTracker(DiskLBAMetaDataTracker* cache) { pDiskLBAMetaDataTracker = cache; }
    void setEventLogManager(EventLogManager* log) { pEventLogManager = log; }

    // A LUN was created while a pack was loaded: the next standby is a reboot.
    bool newLunCreated() const { return mNewLunCreated; }
    void markNewLunCreated() { mNewLunCreated = true; }

    // In standby from its locking of the disks until the resume: hot plug is locked out. Set by the
    // standby and the resume.
    bool inStandby() const { return mInStandby; }
    void setInStandby(bool inStandby) { mInStandby = inStandby; }
    // The run state, read without a lock: 2 while halted for over-temperature, 3 after a completed
    // standby. Set by the standby, the resume and the over-temperature halt.
    uint32_t powerState() const { return mPowerState; }
    void setPowerState(uint32_t state) { mPowerState = state; }

    // The mode switches the start reads from the flash configuration: nothing written to the
    // disks, host writes answered and dropped, the background threads held until
    // "enableBgThreads" allows them.
    bool readOnly() const { return mReadOnly; }
    bool hostReadOnly() const { return mHostReadOnly; }
    bool bgThreadsAllowed() const { return mBgThreadsAllowed; }
    void allowBgThreads() { mBgThreadsAllowed = true; }

  protected:
    bool mBgThreadsAllowed = true;
    bool mHostReadOnly = false;
    bool mReadOnly = false;
    HostLbaTracker* pHostLbaCacheTracker = nullptr;
    ZoneMetaDataTracker* pMetaDataTracker = nullptr;
    RegionMetaDataTracker* pRegionMetaDataTracker = nullptr;
    DiskLBAMetaDataTracker* pDiskLBAMetaDataTracker = nullptr;
    EventLogManager* pEventLogManager = nullptr;
    bool mNewLunCreated = false;
    bool mDiskPackLoaded = false;
    std::string mVersion;

    SystemContext() = default;
    ~SystemContext() = default;

    // The reboot behind Reboot; it does not return.
    virtual void rebootSystem(char const* reason) = 0;

  private:
    // Set by system control's task, read and ended by the hot-plug task.
    std::atomic<bool> mHotPlugIgnore{false};
    bool mInStandby = false;
    volatile uint32_t mPowerState = 0;
    std::atomic<uint32_t> mHotPlugIgnoreGeneration{0};
};
