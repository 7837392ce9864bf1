// The disk layer's hooks into the journal, the disk pack and the system policy (disk/DiskHooks.h).
#include "disk/DiskHooks.h"
#include "diskpack/DiskPackManager.h"
#include "journal/J2Manager.h"
#include "system/SystemPolicy.h"

namespace {

class SystemDiskHooks final : public DiskHooks {
  public:
    StatusCode JournalWrite(unsigned short slot, DataWindow& window, unsigned long long lba,
                            IOTracker& tracker) override {
        return J2Manager::GetInstance()->writeData(slot, window, lba, tracker);
    }
    void JournalStart() override { J2Manager::GetInstance()->startSoft(); }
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
    void PolicyOverTemperature() override { SystemPolicy::GetInstance()->SetLEDOverTemp(true); }
    void PolicyDiskFailed(unsigned short slot) override { SystemPolicy::GetInstance()->DiskFail(slot); }
    void PolicyDiskRemoved(unsigned short slot) override { SystemPolicy::GetInstance()->RemoveDisk(slot); }
    void PolicyNoLoadablePack() override { SystemPolicy::GetInstance()->help(); }
};

}  // namespace

DiskHooks* DiskHooks::GetInstance() {
    static SystemDiskHooks hooks;
    return &hooks;
}
