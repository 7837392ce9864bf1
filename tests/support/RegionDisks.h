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

// The slots' disks, slot -> identity, as the cold start maps the present disks.
inline DiskPackColdStart::SlotMap slotMap(std::vector<unsigned short> const& slots) {
    DiskPackColdStart::SlotMap present;
    for (unsigned short slot : slots) {
        present.emplace(slot, DiskManager::GetInstance()->GetDiskWWN(slot));
    }
    return present;
}

// The container of the blank disk in the slot as the cold start's discovery reads it; the caller
// owns it.
inline DIS::LogicalDiskContainer* blankDisk(unsigned short slot) {
    DIS::LogicalDiskContainer* container = nullptr;
    std::unique_ptr<DIS> const found(DiskPackManager::GetInstance()->discoverDis(slot, &container));
    EXPECT_EQ(found, nullptr) << "slot " << slot << " holds a blank disk";
    return container;
}

// For the region layer's own tests: a loaded pack whose members are the disks of slots 0 to n-1
// (LD n in slot n) with no region metadata yet, which the tests lay as the pack does for a new disk.
// The cold start's steps for a new pack: the load begun, the new record in the master, each disk
// seated as its member (the region layer's part, the metadata, left to the test), the commit
// point, the DIS written to every member and the load ended.
inline void loadPackWithoutRegions(unsigned short disks) {
    DiskPackManager* const dpm = DiskPackManager::GetInstance();
    DiskPackColdStart& coldStart = dpm->coldStarter();
    std::vector<unsigned short> slots;
    for (unsigned short slot = 0; slot < disks; ++slot) {
        slots.push_back(slot);
    }
    coldStart.startLoading();
    coldStart.installNewPack(slotMap(slots));
    for (unsigned short slot : slots) {
        coldStart.seatMember(blankDisk(slot), slot);
    }
    coldStart.passCommitPoint();
    ASSERT_EQ(coldStart.writeEveryMember(), StatusCode::Success);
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

// For a test's span on a loaded journal: a new pack over the disks of the given slots, made by the
// cold start's steps for a new pack: each disk taken over in turn (the n-th slot given holds LD n,
// with region metadata made on small regions, a sixteenth of the default), the commit point, the
// DIS written to every member and the load ended; then the region layer loaded. The disk-sector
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
        DiskPackColdStart& coldStart = dpm->coldStarter();
        coldStart.startLoading();
        mLoaded = true;
        coldStart.installNewPack(slotMap(slots));
        unsigned short ld = 0;
        for (unsigned short slot : slots) {
            ASSERT_TRUE(coldStart.takeOver(blankDisk(slot), ld)) << "slot " << slot;
            ++ld;
        }
        coldStart.passCommitPoint();
        ASSERT_EQ(coldStart.writeEveryMember(), StatusCode::Success);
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
