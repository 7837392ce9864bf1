// The disk layer's hooks into the journal, the disk pack and the system policy (disk/DiskHooks.h).
#include "disk/DiskHooks.h"
#include "diskpack/DiskPackManager.h"
#include "journal/J2Manager.h"
#include "region/RegionManager.h"
#include "system/SystemPolicy.h"
#include "zone/ZoneManager.h"

namespace {

// Keeps no data: each hook fetches the manager's instance at the call and forwards its arguments
// and result unchanged. The disk layer thus needs only the DiskHooks interface, not the managers'
// headers.
class SystemDiskHooks final : public DiskHooks {
  public:
    StatusCode JournalWrite(unsigned short slot, DataWindow& window, unsigned long long lba,
                            IOTracker& tracker) override {
        return J2Manager::GetInstance()->writeData(slot, window, lba, tracker);
    }
    void JournalStart() override { J2Manager::GetInstance()->startSoft(); }
    // Tells the journal alone. The disk pack hears of the same disk through PackDiskAdded, so the
    // caller must make both calls and decides their order; removal is split in the same way.
    void JournalDiskAdded(unsigned short slot) override {
        J2Manager::GetInstance()->hotPlug(slot, J2Manager::ADD);
    }
    void JournalDiskRemoved(unsigned short slot) override {
        J2Manager::GetInstance()->hotPlug(slot, J2Manager::REMOVE);
    }
    bool PackFindsDiskUsable(unsigned short slot) override {
        return DiskPackManager::GetInstance()->isDiskUsable(slot);
    }
    void PackDiskAdded(unsigned short slot) override {
        DiskPackManager::GetInstance()->hotPlug(slot, DiskPackManager::ADD);
    }
    void PackDiskRemoved(unsigned short slot) override {
        DiskPackManager::GetInstance()->hotPlug(slot, DiskPackManager::REMOVE);
    }
    // Translates a physical slot into a logical disk number. Check the status before using ld,
    // which comes back separately.
    StatusCode PackLogicalDiskOf(unsigned short slot, unsigned short& ld) override {
        return DiskPackManager::GetInstance()->getLdNum(slot, ld);
    }
    // Takes a logical disk number, where the next two hooks take a slot. Both are unsigned short,
    // so the compiler does not notice one passed for the other.
    StatusCode PackExpungeLogicalDisk(unsigned short ld, char const* reason) override {
        return DiskPackManager::GetInstance()->expungeLogicalDisk(ld, reason);
    }
    StatusCode PackExpungePhysicalDisk(unsigned short slot, char const* reason) override {
        return DiskPackManager::GetInstance()->expungePhysicalDisk(slot, reason);
    }
    StatusCode PackExpungePhysicalDiskWithDelay(unsigned short slot, char const* reason) override {
        return DiskPackManager::GetInstance()->expungePhysicalDiskWithDelay(slot, reason);
    }
    // Uses the same hotPlug entry as adding and removing, with a third event; this hook does not
    // tell the journal.
    void PackPowerCycle(unsigned short slot) override {
        DiskPackManager::GetInstance()->hotPlug(slot, DiskPackManager::POWER_CYCLE);
    }
    // The three out-of-band hooks are not chained: each informs one manager. The region and zone
    // hooks also need a region number, which RegionOf finds from the logical disk and block
    // address.
    void PackOutOfBandError(unsigned short ld, unsigned long lba, ErrorPolicy::errorType type,
                            StatusCode status) override {
        DiskPackManager::GetInstance()->outOfBandError(ld, lba, type, status);
    }
    StatusCode RegionOf(unsigned short ld, unsigned long lba, unsigned long& region, unsigned long& offset,
                        IOTracker* tracker) override {
        return RegionManager::GetInstance()->getRegionNumber(ld, lba, region, offset, tracker);
    }
    StatusCode RegionOwners(unsigned short ld, unsigned long region, unsigned char& owners) override {
        return RegionManager::GetInstance()->getRegionOwner(ld, region, owners);
    }
    void RegionOutOfBandError(unsigned short ld, unsigned long region, unsigned long lba,
                              ErrorPolicy::errorType type, StatusCode status) override {
        RegionManager::GetInstance()->outOfBandError(ld, region, lba, type, status);
    }
    void ZoneOutOfBandError(unsigned short ld, unsigned long region, ErrorPolicy::errorType type,
                            StatusCode status) override {
        ZoneManager::GetInstance()->outOfBandError(ld, region, type, status);
    }
    // Only ever passes true, so the indication cannot be cleared through this interface. The hook
    // does not call SystemManager::overTempHalt either.
    void PolicyOverTemperature() override { SystemPolicy::GetInstance()->SetLEDOverTemp(true); }
    void PolicyDiskFailed(unsigned short slot) override { SystemPolicy::GetInstance()->DiskFail(slot); }
    void PolicyDiskRemoved(unsigned short slot) override { SystemPolicy::GetInstance()->RemoveDisk(slot); }
    void PolicyNoLoadablePack() override { SystemPolicy::GetInstance()->help(); }
};

}  // namespace

// Defined here and not in the disk layer, which ties the interface to this class at link time. The
// object is built on the first call and lasts until exit; callers never get null and must not
// delete it.
DiskHooks* DiskHooks::GetInstance() {
    static SystemDiskHooks hooks;
    return &hooks;
}
