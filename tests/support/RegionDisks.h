// Real region-manager metadata for the members of the pack, made as the disk pack makes it for a
// new disk: CreateDisk, then the two metadata LBAs into the member's DIS; and the region layer's
// two-stage pack load. Small disks need small regions (RegionScaleFactor set before Initialize).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "disk/ErrorMan.h"
#include "diskpack/DiskPackManager.h"
#include "journal/DiskLBAMetaDataTracker.h"
#include "journal/IOTracker.h"
#include "journal/J2Manager.h"
#include "region/RegionManager.h"
#include "services/FlashConfigData.h"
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

// For a test's span on a loaded journal: the disk in each slot becomes the member LD paired with it,
// with region metadata made on small regions (a sixteenth of the default) and the region layer
// loaded; the disk-sector cache the metadata goes through is this object's. The members and the
// region layer go again at the end, the journal spilled.
class SmallRegionMembers {
  public:
    using SlotAndLd = std::pair<unsigned short, unsigned short>;

    void start(std::vector<SlotAndLd> const& members) {
        mMembers = members;
        SystemManager::GetInstance()->pDiskLBAMetaDataTracker = &mSectors;
        for (auto [slot, ld] : members) {
            DiskPackManager::GetInstance()->SetMember(slot, ld);
        }
        {
            FlashKey const small(FlashConfigData::RegionScaleFactor, 16);
            ASSERT_EQ(RegionManager::GetInstance()->Initialize(), StatusCode::Success);
        }
        for (auto [slot, ld] : members) {
            createRegionDisk(ld, &mLba[ld][0], &mLba[ld][1]);
        }
        ASSERT_EQ(loadRegionsInStages(), StatusCode::Success);
    }
    // The member in `slot`, taken out of the pack and the region layer (a power cycle), back as hot
    // plug adds it: its metadata LBAs in its DIS again and its region metadata loaded.
    void rejoin(unsigned short slot, unsigned short ld) {
        DiskPackManager::GetInstance()->SetMember(slot, ld);
        IOTracker tracker(IOTracker::ReadWrite);
        ASSERT_EQ(DiskPackManager::GetInstance()->updateRMLBA(tracker, ld, mLba[ld][0], mLba[ld][1]),
                  StatusCode::Success);
        ASSERT_EQ(tracker.commit(), StatusCode::Success);
        ASSERT_EQ(RegionManager::GetInstance()->LoadDisk(ld), StatusCode::Success);
    }
    ~SmallRegionMembers() {
        unloadRegions();
        for (auto [slot, ld] : mMembers) {
            DiskPackManager::GetInstance()->ClearMember(slot);
        }
        J2Manager::GetInstance()->forceFlush(false);
        SystemManager::GetInstance()->pDiskLBAMetaDataTracker = nullptr;
    }

  private:
    DiskLBAMetaDataTracker mSectors;
    std::vector<SlotAndLd> mMembers;
    unsigned long mLba[RegionManager::kLogicalDisks][2] = {};
};

}  // namespace kovtest
