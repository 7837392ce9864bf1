// The pack's store for the zone table: the region manager and its metadata cache "RMDT" (taken
// from the system manager at every call, so a pack loaded later finds it), the disk pack, the
// journal and the event log.

#include <cstring>
#include <utility>
#include <vector>

#include "diskpack/DiskPackManager.h"
#include "journal/J2Manager.h"
#include "region/RecoveryBlock.h"
#include "region/RegionManager.h"
#include "region/RegionMetaDataTracker.h"
#include "region/RegionRecoveryBlocks.h"
#include "services/EventLog.h"
#include "services/IOTracker.h"
#include "services/SystemContext.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/DrivePackInfo.h"
#include "zone/LayoutHooks.h"
#include "zone/ZoneErrorTrace.h"
#include "zone/ZoneTableStore.h"

namespace {

RegionManager* regions() {
    return RegionManager::GetInstance();
}

// The cache's element of a byte offset of a region: sector (region x R + offset) / 512 of the
// disk's region space.
uint64_t element(unsigned long region, unsigned long offset) {
    return (uint64_t(region) * SystemDrivePackInfo.GetRegionSize() + offset) / 512;
}

// A window over the caller's bytes (whole sectors), holding the only reference on its store.
class FlatWindow {
  public:
    FlatWindow(void const* data, unsigned long length) {
        auto* const store = new DataStore(static_cast<unsigned char*>(const_cast<void*>(data)), length);
        mWindow.add(*store, 0, length);
        store->DecRef();
    }
    DataWindow& window() { return mWindow; }

  private:
    DataWindow mWindow;
};

// mapFirst: the region map lock is taken before a cached range is locked, as the region manager
// orders them: a lookup that misses reads the region under that lock, and a transaction that holds
// it extended (a region allocation) goes on to lock the table's ranges. It is let go while the lock
// waits for a range another transaction holds, which may take the map lock before it commits.
class PackStore final : public ZoneTableStore {
  public:
    StatusCode ReadCached(unsigned short disk, unsigned long region, unsigned long offset, void* data,
                          unsigned long length, IOTracker& iot) override {
        RegionMetaDataTracker* const cache = SystemContext::GetInstance()->regionMetaDataTracker();
        CacheTrackerObject* cto = nullptr;
        StatusCode const looked =  // see mapFirst
            cache->LockAndLookupRangeBefore(disk, element(region, offset), uint32_t(length / 512), cto, iot);
        if (looked != StatusCode::Success) {
            return looked;
        }
        DataBuffer bytes{uint32_t(length), static_cast<uint8_t*>(data)};
        (void)cto->mWindow.Read(bytes);  // the range holds length bytes
        cache->UnlockRange(*cto);
        return StatusCode::Success;
    }
    StatusCode UpdateCached(unsigned short disk, unsigned long region, unsigned long offset,
                            unsigned long length, std::function<void(uint8_t*)> const& edit, IOTracker& iot,
                            CacheStep& failedAt) override {
        RegionMetaDataTracker* const cache = SystemContext::GetInstance()->regionMetaDataTracker();
        CacheTrackerObject* cto = nullptr;
        failedAt = CacheStep::Lookup;
        StatusCode const looked =  // see mapFirst
            cache->LockAndLookupRangeBefore(disk, element(region, offset), uint32_t(length / 512), cto, iot);
        if (looked != StatusCode::Success) {
            return looked;
        }
        std::vector<uint8_t> bytes(length);
        DataBuffer buffer{uint32_t(length), bytes.data()};
        (void)cto->mWindow.Read(buffer);  // the range holds length bytes
        edit(bytes.data());
        (void)cto->mWindow.Write(buffer);  // the same length back
        failedAt = CacheStep::WriteBack;
        StatusCode const written = cache->WriteRange(*cto, iot);
        cache->UnlockRange(*cto);
        return written;
    }
    void InvalidateCached(unsigned short disk, unsigned long region, unsigned long offset,
                          unsigned long length, IOTracker& iot) override {
        RegionMetaDataTracker* const cache = SystemContext::GetInstance()->regionMetaDataTracker();
        uint64_t const first = element(region, offset);
        uint32_t const sectors = uint32_t(length / 512);
        // The caller's own ranges go in its name; then, in the name of a tracker newer than any
        // range, what a newer transaction read in meanwhile (a check reading the copy as it moves),
        // which a drop in the caller's name leaves.
        StatusCode status = cache->InvalidateRange(disk, first, sectors, iot);
        IOTracker newest(IOTracker::ReadOnly);
        StatusCode const newer = cache->InvalidateRange(disk, first, sectors, newest);
        status = status == StatusCode::Success ? newer : status;
        if (status != StatusCode::Success) {
            ZONE_ERROR_TRACE("Could not drop the cached range of LD %u region %lu offset %lu: %s\n",
                             unsigned(disk), region, offset, status.Dump().c_str());
        }
    }
    StatusCode ReadData(unsigned short disk, unsigned long region, unsigned long offset, void* data,
                        unsigned long length, IOTracker& iot) override {
        FlatWindow window(data, length);
        return regions()->ReadData(disk, uint32_t(region), uint32_t(offset), window.window(), iot);
    }
    StatusCode WriteData(unsigned short disk, unsigned long region, unsigned long offset, void const* data,
                         unsigned long length, IOTracker& iot) override {
        FlatWindow window(data, length);
        return regions()->WriteData(disk, uint32_t(region), uint32_t(offset), window.window(), iot);
    }
    StatusCode Flush(unsigned short disk, IOTracker& iot) override { return regions()->Flush(disk, iot); }
    StatusCode GetMetaData(unsigned short slot, unsigned short& disk, unsigned long& region,
                           IOTracker& iot) override {
        uint16_t ld = 0;
        uint32_t r = 0;
        StatusCode const read = regions()->GetMetaData(slot, ld, r, iot);
        disk = ld;
        region = r;
        return read;
    }
    StatusCode SetMetaData(unsigned short slot, unsigned short disk, unsigned long region,
                           IOTracker& iot) override {
        return regions()->SetMetaData(slot, disk, uint32_t(region), iot);
    }
    StatusCode GetMetaDataChoices(unsigned short slot,
                                  std::vector<std::pair<unsigned short, unsigned long>>& choices,
                                  IOTracker& iot) override {
        std::vector<std::pair<uint16_t, uint32_t>> held;
        StatusCode const read = regions()->GetMetaDataChoices(slot, held, iot);
        choices.assign(held.begin(), held.end());
        return read;
    }
    StatusCode GetFreeRegionCount(unsigned short disk, unsigned long& count, IOTracker& iot) override {
        uint32_t free = 0;
        StatusCode const counted = regions()->GetFreeRegionCount(disk, free, iot);
        count = free;
        return counted;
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
    StatusCode SetAsAllocated(unsigned short disk, unsigned long region, IOTracker& iot) override {
        return RegionManager::GetInstance()->SetAsAllocated(disk, region, iot);
    }
    bool HasRecoveryBlocks() override { return regions()->hasRecoverySpace(); }
    StatusCode WriteZISRecoveryBlock(unsigned short disk, unsigned long region, IOTracker& iot) override {
        return regions()->recoveryBlocks().WriteRecoveryBlock(disk, uint32_t(region), RecoveryBlock::ZIS,
                                                              nullptr, nullptr, iot);
    }
    StatusCode WriteZoneRecoveryBlock(unsigned short disk, unsigned long region, uint32_t zone, uint16_t slot,
                                      uint32_t state, uint32_t redundancy, IOTracker& iot) override {
        RecoveryBlock::_ZISRecovery part{};
        part.zoneNumber = zone;
        part.arrayIndex = slot;
        LE32 const flags = state;
        std::memcpy(part.zoneFlags, &flags, sizeof part.zoneFlags);
        part.redundancyType = redundancy;
        return regions()->recoveryBlocks().WriteRecoveryBlock(disk, uint32_t(region), RecoveryBlock::ZONE,
                                                              &part, nullptr, iot);
    }
    StatusCode IncrementRecoveryGeneration(IOTracker& iot) override {
        regions()->IncrementRecoveryGeneration(iot);
        return StatusCode::Success;
    }

    StatusCode ReadRecoveryBlock(unsigned short disk, unsigned long region, RecoveryBlock& block,
                                 IOTracker& iot) override {
        return regions()->recoveryBlocks().ReadRecoveryBlock(disk, uint32_t(region), block, iot);
    }

    StatusCode GetAvailableDisks(std::vector<unsigned short>& disks) override {
        return DiskPackManager::GetInstance()->getAvailableDiskList(disks);
    }
    StatusCode GetMissingDisks(std::vector<unsigned short>& disks) override {
        return DiskPackManager::GetInstance()->getMissingDiskList(disks);
    }
    void GetPackId(uint32_t& high, uint32_t& low) override {
        DiskPackId const id = DiskPackManager::GetInstance()->getDiskPackId();
        high = id.getHigh();
        low = id.getLow();
    }
    int NumberOfAvailableDisks() override {
        return DiskPackManager::GetInstance()->getNumberOfAvailableDisks();
    }
    StatusCode GetCapacity(unsigned short disk, unsigned long& sectors) override {
        return DiskPackManager::GetInstance()->getCapacity(disk, &sectors);
    }
    StatusCode ReadDisk(unsigned short disk, unsigned long lba, void* data, unsigned long sectors,
                        IOTracker& iot) override {
        FlatWindow window(data, sectors * 512);
        unsigned long at = lba;
        return DiskPackManager::GetInstance()->readData(disk, window.window(), at, iot);
    }

    void SpillJournal() override { J2Manager::GetInstance()->forceFlush(false); }
    void PostEvent(char const* text) override {
        if (EventLogManager* log = SystemContext::GetInstance()->eventLogManager()) {
            (void)log->PostEvent(text);  // queued: the log writes it later
        }
    }
    bool RelayoutInProgress() override { return LayoutHooks::GetInstance()->RelayoutInProgress(); }
};

}  // namespace

ZoneTableStore& RegionStore() {
    static PackStore* const store = new PackStore;  // never destroyed: tables live until the process ends
    return *store;
}
