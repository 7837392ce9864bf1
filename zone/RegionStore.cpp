// The pack's store for the zone table: the region manager, the disk pack, the journal and the event
// log. Region I/O, the metadata cache, the saved slots, the free counts and the recovery blocks
// answer FunctionNotImplemented until the region layer serves them, so no pack's table loads
// through this store yet.

#include "diskpack/DiskPackManager.h"
#include "journal/J2Manager.h"
#include "layout/LayoutManager.h"
#include "region/RegionManager.h"
#include "services/EventLog.h"
#include "system/SystemManager.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "zone/ZoneTableStore.h"

namespace {

class PackStore final : public ZoneTableStore {
  public:
    StatusCode ReadCached(unsigned short, unsigned long, unsigned long, void*, unsigned long,
                          IOTracker&) override {
        return StatusCode::FunctionNotImplemented;
    }
    StatusCode UpdateCached(unsigned short, unsigned long, unsigned long, unsigned long,
                            std::function<void(uint8_t*)> const&, IOTracker&, CacheStep& failedAt) override {
        failedAt = CacheStep::Lookup;
        return StatusCode::FunctionNotImplemented;
    }
    void InvalidateCached(unsigned short, unsigned long, unsigned long, unsigned long, IOTracker&) override {}
    StatusCode ReadData(unsigned short, unsigned long, unsigned long, void*, unsigned long,
                        IOTracker&) override {
        return StatusCode::FunctionNotImplemented;
    }
    StatusCode WriteData(unsigned short, unsigned long, unsigned long, void const*, unsigned long,
                         IOTracker&) override {
        return StatusCode::FunctionNotImplemented;
    }
    StatusCode Flush(unsigned short, IOTracker&) override { return StatusCode::FunctionNotImplemented; }
    StatusCode GetMetaData(unsigned short, unsigned short&, unsigned long&, IOTracker&) override {
        return StatusCode::FunctionNotImplemented;
    }
    StatusCode SetMetaData(unsigned short, unsigned short, unsigned long, IOTracker&) override {
        return StatusCode::FunctionNotImplemented;
    }
    StatusCode GetFreeRegionCount(unsigned short, unsigned long& count, IOTracker&) override {
        count = 0;
        return StatusCode::FunctionNotImplemented;
    }
    StatusCode AllocateRegions(unsigned short disk, unsigned short count, unsigned long* regions,
                               bool metadata, IOTracker& iot) override {
        return RegionManager::GetInstance()->AllocateRegions(disk, count, regions, metadata, iot);
    }
    StatusCode FreeRegions(unsigned short disk, unsigned short count, unsigned long* regions,
                           IOTracker& iot) override {
        return RegionManager::GetInstance()->FreeRegions(disk, count, regions, iot);
    }
    StatusCode IsAllocated(unsigned short disk, unsigned long region, bool& allocated,
                           IOTracker& iot) override {
        return RegionManager::GetInstance()->IsAllocated(disk, region, allocated, iot);
    }
    bool HasRecoveryBlocks() override { return false; }
    StatusCode WriteZISRecoveryBlock(unsigned short, unsigned long, IOTracker&) override {
        return StatusCode::FunctionNotImplemented;
    }
    StatusCode WriteZoneRecoveryBlock(unsigned short, unsigned long, uint32_t, uint16_t, uint32_t, uint32_t,
                                      IOTracker&) override {
        return StatusCode::FunctionNotImplemented;
    }
    StatusCode IncrementRecoveryGeneration(IOTracker&) override { return StatusCode::FunctionNotImplemented; }

    StatusCode GetAvailableDisks(std::vector<unsigned short>& disks) override {
        return DiskPackManager::GetInstance()->getAvailableDiskList(disks);
    }
    StatusCode GetMissingDisks(std::vector<unsigned short>& disks) override {
        return DiskPackManager::GetInstance()->getMissingDiskList(disks);
    }
    int NumberOfAvailableDisks() override {
        return DiskPackManager::GetInstance()->getNumberOfAvailableDisks();
    }
    StatusCode GetCapacity(unsigned short disk, unsigned long& sectors) override {
        return DiskPackManager::GetInstance()->getCapacity(disk, &sectors);
    }
    StatusCode ReadDisk(unsigned short disk, unsigned long lba, void* data, unsigned long sectors,
                        IOTracker& iot) override {
        auto* const store = new DataStore(static_cast<unsigned char*>(data), sectors * 512);
        DataWindow window(*store, 0, sectors * 512);
        store->DecRef();
        unsigned long at = lba;
        return DiskPackManager::GetInstance()->readData(disk, window, at, iot);
    }

    void SpillJournal() override { J2Manager::GetInstance()->forceFlush(false); }
    void PostEvent(char const* text) override {
        if (EventLogManager* log = SystemManager::GetInstance()->pEventLogManager) {
            log->PostEvent(text);
        }
    }
    bool RelayoutInProgress() override { return LayoutManager::GetInstance()->mRelayoutInProgress; }
};

}  // namespace

ZoneTableStore& RegionStore() {
    static PackStore* const store = new PackStore;  // never destroyed: tables live until the process ends
    return *store;
}
