// Real region-manager metadata for the members of the pack, made as the disk pack makes it for a
// new disk: CreateDisk, then the two metadata LBAs into the member's DIS; and the region layer's
// two-stage pack load. Small disks need small regions (RegionScaleFactor set before Initialize).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "disk/DiskManager.h"
#include "disk/ErrorMan.h"
#include "diskpack/DIS.h"
#include "diskpack/DiskPackColdStart.h"
#include "diskpack/DiskPackManager.h"
#include "journal/DiskLBAMetaDataTracker.h"
#include "journal/J2Manager.h"
#include "region/RegionManager.h"
#include "services/FlashConfigData.h"
#include "services/IOTracker.h"
#include "support/Helpers.h"
#include "system/SystemManager.h"
#include "util/DrivePackInfo.h"
#include "util/ExtendingLockObject.h"

namespace kovtest {

// CreateDisk for member `ld`, then its metadata LBAs into its DIS as the disk pack keeps them.
inline void createRegionDisk(unsigned short ld, unsigned long* lba0 = nullptr,
                             unsigned long* lba1 = nullptr) {
    unsigned long first = 0;
    unsigned long second = 0;
    bool fastResync = false;
    ASSERT_EQ(RegionManager::GetInstance()->CreateDisk(ld, first, second, fastResync), StatusCode::Success);
    IOTracker tracker(IOTracker::ReadWrite);
    ASSERT_EQ(DiskPackManager::GetInstance()->updateRMLBA(tracker, ld, first, second), StatusCode::Success);
    ASSERT_EQ(tracker.commit(), StatusCode::Success);
    if (lba0 != nullptr) {
        *lba0 = first;
    }
    if (lba1 != nullptr) {
        *lba1 = second;
    }
}

// The pack's two-stage load of the region layer as the system runs it: read-only first (which sets
// the pack's geometry, its recovery space and generation), then read-write.
inline StatusCode loadRegionsInStages() {
    RegionManager* const rm = RegionManager::GetInstance();
    StatusCode const status = rm->LoadDiskPackReadOnly();
    if (status != StatusCode::Success) {
        return status;
    }
    EXPECT_EQ(rm->UnloadDiskPack(), StatusCode::Success);
    return rm->LoadDiskPack();
}

// The region layer unloaded and the pack's region size forgotten.
inline void unloadRegions() {
    EXPECT_EQ(RegionManager::GetInstance()->UnloadDiskPack(), StatusCode::Success);
    if (SystemDrivePackInfo.mRegionSet) {
        SystemDrivePackInfo.UnsetRegionSize();
    }
}

// Sectors from one region's start to the next's on the loaded pack.
inline unsigned long regionStride() {
    RegionManager* const rm = RegionManager::GetInstance();
    return rm->newDiskRegionSize() / 512 + rm->newDiskPadding();
}

// For the region layer's own tests: a loaded pack whose members are the disks of slots 0 to n-1
// (LD n in slot n) with no region metadata yet, which the tests lay as the pack does for a new disk.
// The pack's own writer puts the DIS of a new pack over those disks onto them, the cold start's
// discovery reads it back, and the one pack found there is loaded as it stands.
inline void loadPackWithoutRegions(unsigned short disks) {
    DiskPackManager* const dpm = DiskPackManager::GetInstance();
    DiskPackManager::SlotMap present;
    for (unsigned short slot = 0; slot < disks; ++slot) {
        present.emplace(slot, DiskManager::GetInstance()->GetDiskWWN(slot));
    }
    {
        std::unique_ptr<DIS> const made(dpm->coldStarter().createNewDiskPack(present));
        for (auto const& entry : present) {
            DIS::LogicalDiskContainer* container = nullptr;
            std::unique_ptr<DIS> const found(dpm->discoverDis(entry.first, &container));
            ASSERT_EQ(found, nullptr) << "slot " << entry.first << " holds a blank disk";
            made->ldTable[entry.first] = container;  // the record owns it from here
            container->setLdNumber(entry.first);
            made->globalDis.logicalDisks = uint32_t(made->globalDis.logicalDisks) | (1u << entry.first);
        }
        made->flags |= DIS::DIS_UPDATE_GLOBAL;
        ASSERT_EQ(made->updateDis(nullptr, true), StatusCode::Success);
    }
    ASSERT_EQ(dpm->coldStarter().records(), nullptr);
    DiskPackFound discovery;
    dpm->coldStarter().discoverPresent(present, discovery);
    ASSERT_NE(discovery.records(), nullptr);
    std::unique_ptr<DiskPackManager::DISList> const record(discovery.takeRecord());
    ASSERT_EQ(discovery.records(), nullptr) << "one pack on the disks";
    ASSERT_EQ(discovery.available(), nullptr);
    dpm->coldStarter().startLoading();
    {
        ExtendingLockObject::ExclusiveLockInstance hold(&dpm->diskInfo.globalDISLock);
        dpm->diskInfo.clear();
        dpm->diskInfo.globalDis = record->dis->globalDis;
        for (unsigned short ld = 0; ld < DiskPackManager::kLogicalDisks; ++ld) {
            dpm->diskInfo.ldTable[ld] = record->dis->ldTable[ld];
            record->dis->ldTable[ld] = nullptr;
        }
    }
    dpm->coldStarter().passCommitPoint();
    dpm->diskPackLoadStatus(StatusCode::Success);
    ASSERT_TRUE(dpm->IsLoaded());
}

// A flash key set for the test, set back to 0 after it.
class FlashKey {
  public:
    FlashKey(char const* name, uint32_t value) : mName(name) {
        EXPECT_EQ(FlashConfigData::GetInstance()->SetValueUint32(name, value), StatusCode::Success);
    }
    ~FlashKey() { EXPECT_EQ(FlashConfigData::GetInstance()->SetValueUint32(mName, 0), StatusCode::Success); }
    FlashKey(FlashKey const&) = delete;
    FlashKey& operator=(FlashKey const&) = delete;

  private:
    char const* mName;
};

// For a test's span on a loaded journal: a new pack over the disks of the given slots, made as the
// cold start makes one over blank disks: each disk absorbed in turn (the lowest free LD, so the n-th
// slot given holds LD n, with region metadata made on small regions, a sixteenth of the default),
// the DIS written to every member and the load ended; then the region layer loaded. The disk-sector
// cache the metadata goes through is this object's. The pack and the region layer go again at the
// end, the journal spilled.
class SmallRegionMembers {
  public:
    // `whileLoading` runs after the commit point, before the load ends.
    void start(std::vector<unsigned short> const& slots, std::function<void()> const& whileLoading = {}) {
        SystemManager::GetInstance()->setDiskLBAMetaDataTracker(&mSectors);
        {
            FlashKey const small(FlashConfigData::RegionScaleFactor, 16);
            ASSERT_EQ(RegionManager::GetInstance()->Initialize(), StatusCode::Success);
        }
        DiskPackManager* const dpm = DiskPackManager::GetInstance();
        DiskPackManager::SlotMap present;
        for (unsigned short slot : slots) {
            present.emplace(slot, DiskManager::GetInstance()->GetDiskWWN(slot));
        }
        std::unique_ptr<DIS> const created(dpm->coldStarter().createNewDiskPack(present));
        dpm->coldStarter().startLoading();
        mLoaded = true;
        {
            ExtendingLockObject::ExclusiveLockInstance hold(&dpm->diskInfo.globalDISLock);
            dpm->diskInfo.clear();
            dpm->diskInfo.globalDis = created->globalDis;
        }
        for (unsigned short slot : slots) {
            DIS::LogicalDiskContainer* container = nullptr;
            std::unique_ptr<DIS> const found(dpm->discoverDis(slot, &container));
            ASSERT_EQ(found, nullptr) << "slot " << slot << " holds a blank disk";
            ExtendingLockObject::ExclusiveLockInstance hold(&dpm->diskInfo.globalDISLock);
            StatusCode const added = dpm->diskInfo.addLogicalDisk(container, dpm->IsLoaded());
            if (added != StatusCode::Success) {
                delete container;
            }
            ASSERT_EQ(added, StatusCode::Success) << "slot " << slot;
        }
        {
            ExtendingLockObject::ExclusiveLockInstance hold(&dpm->diskInfo.globalDISLock);
            dpm->diskInfo.flags |= DIS::DIS_UPDATE_GLOBAL;
        }
        dpm->coldStarter().passCommitPoint();
        ASSERT_EQ(dpm->diskInfo.updateDis(nullptr, true), StatusCode::Success);
        if (whileLoading) {
            whileLoading();
        }
        dpm->diskPackLoadStatus(StatusCode::Success);
        ASSERT_TRUE(dpm->IsLoaded());
        ASSERT_EQ(loadRegionsInStages(), StatusCode::Success);
    }
    // The disk in `slot`, back as hot plug adds it after a power cycle took it out of the pack and
    // the region layer: a new member (the lowest free LD) with its region metadata loaded. Its LD.
    unsigned short rejoin(unsigned short slot) {
        DiskPackManager* const dpm = DiskPackManager::GetInstance();
        EXPECT_TRUE(eventually([&] {
            std::vector<uint8_t> sector(512);
            return DiskManager::GetInstance()->ReadData(slot, sector.data(), 0, 1) == StatusCode::Success;
        })) << "the slot's power is back";
        dpm->hotPlug(slot, DiskPackManager::ADD);
        unsigned short ld = DiskPackManager::kNoLogicalDisk;
        EXPECT_EQ(dpm->getLdNum(slot, ld), StatusCode::Success);
        return ld;
    }
    ~SmallRegionMembers() {
        unloadRegions();
        if (mLoaded) {
            EXPECT_EQ(DiskPackManager::GetInstance()->UnloadDiskPack(), StatusCode::Success);
        }
        J2Manager::GetInstance()->forceFlush(false);
        SystemManager::GetInstance()->setDiskLBAMetaDataTracker(nullptr);
    }

  private:
    DiskLBAMetaDataTracker mSectors;
    bool mLoaded = false;
};

}  // namespace kovtest
