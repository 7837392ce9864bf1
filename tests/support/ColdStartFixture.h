// A fresh box of four sparse disks big enough for the region layout, with what a pack load loads:
// the zone-0 directory and event log of the zone-zero fixture, the calendar, the policies, the
// region manager, a disk-sector, a region and a host-data cache. start() brings the disks up and runs the
// disk pack's cold start, whose second stage loads every manager; stop() is the system manager's unload (the
// journal's final spill included). The disks' DIS copies are read and changed in the image files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/HostLbaTracker.h"
#include "disk/DiskManager.h"
#include "disk/DiskPowerManager.h"
#include "disk/ErrorMan.h"
#include "diskpack/DiskPackManager.h"
#include "host/J1Tag.h"
#include "host/TopEnd.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "journal/DiskLBAMetaDataTracker.h"
#include "journal/J2Manager.h"
#include "platform/BoxLayout.h"
#include "platform/Clock.h"
#include "region/RegionManager.h"
#include "region/RegionMetaDataTracker.h"
#include "services/CalServ.h"
#include "services/EventLog.h"
#include "services/FlashConfigData.h"
#include "support/PackLoadLockOut.h"
#include "support/PullDisk.h"
#include "support/ZoneZeroFixture.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "util/CRC.h"
#include "util/DrivePackInfo.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneManager.h"

namespace coldstart {

constexpr uint64_t kSectors = 300000;
constexpr uint32_t kMiddle = ((kSectors / 2) / DIS::kMiddleRangeAlignment) * DIS::kMiddleRangeAlignment;
constexpr uint32_t kCopies[DIS::kRanges] = {0, kMiddle, uint32_t(kSectors) - DIS::kRangeSectors};

class ColdStartTest : public zonezero::ZoneZeroTest {
  protected:
    ColdStartTest() { mBoxDiskBytes = kSectors * 512; }

    void SetUp() override {
        ZoneZeroTest::SetUp();
        kovtest::startDiskLayer(false);
        static bool const policyStarted = [] {
            // Refused (InitFailed) once another fixture of this binary ran it: the policy lives on.
            (void)SystemPolicy::GetInstance()->Initialize();
            return ErrorPolicy::GetInstance()->Initialize() == StatusCode::Success;
        }();
        ASSERT_TRUE(policyStarted);
        ASSERT_EQ(CalServ::GetInstance()->Initialize(), StatusCode::Success);
        // Demo-mode regions, so that the small disks hold the pack's first zones.
        ASSERT_EQ(FlashConfigData::GetInstance()->SetValueUint32(FlashConfigData::DemoMode, 1),
                  StatusCode::Success);
        ASSERT_EQ(RegionManager::GetInstance()->Initialize(), StatusCode::Success);
        DiskPowerManager::GetInstance()->SetSystemState(DiskPowerManager::ACTIVE);
        sm->setDiskLBAMetaDataTracker(&mCache);
        sm->setRegionMetaDataTracker(&mRegions);  // the zone table is read through it
        // The start-up's host-data cache lives as long as the box: its pool is a shared-data region
        // of the box, which goes when the box does. Each load's second stage flushes it.
        mHostData = std::make_unique<HostLbaTracker>();
        sm->setHostLbaCacheTracker(mHostData.get());
        timeScaleSet(20);  // the host request manager's media bounce at each unload
    }

    void TearDown() override {
        stop();
        // The unload leaves the tag table mapped, as NVRAM lives as long as the process; this box's
        // NVRAM goes with the box, so the tag manager starts again as at a process start.
        EXPECT_EQ(J1Tag::GetInstance()->Initialize(false), StatusCode::Success);
        // The snooping monitor's picture of the LUNs stays too, until the next load makes it again;
        // its tables are stored through this fixture's zones, which go with the box.
        for (unsigned long lun = 0; lun < CATManager::MaxLunSupported; ++lun) {
            FltContainer::GetInstance().LockAndRemoveFlt(lun);
        }
        EXPECT_EQ(dpm->UnloadDiskPack(), StatusCode::Success);
        rebooted();
        EXPECT_EQ(RegionManager::GetInstance()->UnloadDiskPack(), StatusCode::Success);
        if (SystemDrivePackInfo.mRegionSet) {
            SystemDrivePackInfo.UnsetRegionSize();
        }
        EXPECT_EQ(FlashConfigData::GetInstance()->SetValueUint32(FlashConfigData::DemoMode, 0),
                  StatusCode::Success);
        J2Manager::GetInstance()->updateCriticalDiskMap(0);
        if (sm->hostLbaCacheTracker() == mHostData.get()) {
            sm->setHostLbaCacheTracker(nullptr);
        }
        mHostData.reset();
        ZoneZeroTest::TearDown();
        sm->setDiskLBAMetaDataTracker(nullptr);
        sm->setRegionMetaDataTracker(nullptr);
    }

    // What a reboot clears that an unload keeps: the lock-out a failed load leaves.
    void rebooted() { kovtest::restartedPackLoads(); }

    // The disks up (less the pulled ones) and the cold start; what it printed.
    std::string start(bool clearDisk = false, std::vector<unsigned short> const& pulled = {}) {
        if (!DiskManager::GetInstance()->IsLoaded()) {
            mCache.Flush(false);  // a new start has new caches: nothing of a disk pulled since
            mRegions.Flush(false);
            EXPECT_EQ(DiskManager::GetInstance()->LoadDiskPack(false), StatusCode::Success);
        }
        pull(pulled);
        testing::internal::CaptureStdout();
        dpm->doColdStart(clearDisk);
        return testing::internal::GetCapturedStdout();
    }
    // The disks are gone before the load: the pack does not hear of them (with hot plug allowed, a
    // removal with no pack loaded would start a cold start of its own).
    void pull(std::vector<unsigned short> const& slots) {
        for (unsigned short slot : slots) {
            kovtest::pullUnderThePack(slot);
        }
    }
    // An orderly stop. After a load that failed, what the failed stage left loaded goes first, in
    // the order of the system manager's unload (a zone table left loaded refuses the next load's),
    // and then the journal and the disks: the cluster manager's task may still be making a zone,
    // and a commit after the journal's last spill would stay pinned in the caches.
    void stop() {
        bool const failedLoad = !sm->diskPackLoaded();
        if (failedLoad || !sm->UnloadDiskPack()) {
            EXPECT_EQ(ClusterManager::GetInstance()->UnloadDiskPack(),
                      StatusCode::Success);  // its task reads zone 0 until it ends
            if (EventLogManager* const log = sm->eventLogManager()) {
                EXPECT_EQ(log->UnloadDiskPack(), StatusCode::Success);
            }
            EXPECT_EQ(ZoneManager::GetInstance()->UnloadDiskPack(), StatusCode::Success);
            EXPECT_EQ(RegionManager::GetInstance()->UnloadDiskPack(), StatusCode::Success);
            EXPECT_EQ(dpm->UnloadDiskPack(), StatusCode::Success);
        }
        if (failedLoad) {
            EXPECT_FALSE(sm->UnloadDiskPack());  // no pack: the journal and the disks alone
        }
    }

    DIS::Sector copy(int slot, uint32_t lba) const {
        DIS::Sector sector;
        std::ifstream image(box::slotImage(mBox, slot), std::ios::binary);
        image.seekg(std::streamoff(uint64_t(lba) * 512));
        image.read(reinterpret_cast<char*>(&sector), sizeof sector);
        return sector;
    }
    std::vector<std::string> allCopies() const {
        std::vector<std::string> copies;
        for (int slot = 0; slot < 4; ++slot) {
            for (uint32_t lba : kCopies) {
                DIS::Sector const sector = copy(slot, lba);
                copies.emplace_back(reinterpret_cast<char const*>(&sector), sizeof sector);
            }
        }
        return copies;
    }
    // Changes every DIS copy of the slot's disk and makes its checksums good again.
    void rewriteCopies(int slot, std::function<void(DIS::Sector&)> const& change) const {
        for (uint32_t lba : kCopies) {
            DIS::Sector sector = copy(slot, lba);
            change(sector);
            sector.local.checksum = GetCRC(&sector, 0x60);
            sector.extension.extChecksum = GetCRC(&sector.extension, 8);
            std::fstream image(box::slotImage(mBox, slot), std::ios::binary | std::ios::in | std::ios::out);
            image.seekp(std::streamoff(uint64_t(lba) * 512));
            image.write(reinterpret_cast<char const*>(&sector), sizeof sector);
        }
    }
    // Flips a byte of the CRC of the CAT's LUN size record where the loaded pack keeps it, as a bad
    // write would leave it: the CAT's next load finds the record bad.
    void damageCatRecord() const {
        Zone0UserInfo const entry = *Zone0InfoTable::GetInstance()->GetEntry(CATManager::kZone0Entry);
        std::vector<uint8_t> sector(512);
        IOTracker read(IOTracker::ReadOnly);
        ASSERT_EQ(
            sm->metaDataTracker()->ReadThroughCache(sector.data(), 1, entry.zone, entry.startOffset, read),
            StatusCode::Success);
        EXPECT_EQ(read.commitIfDirty(), StatusCode::Success);
        sector[12] ^= 0xFF;
        IOTracker write(IOTracker::ReadWrite);
        ASSERT_EQ(
            sm->metaDataTracker()->WriteThroughCache(sector.data(), 1, entry.zone, entry.startOffset, write),
            StatusCode::Success);
        // Zone 0 lives in the fixture's memory zones, which journal nothing: the commit finds no set.
        EXPECT_EQ(write.commit(), StatusCode::UnknownTransaction);
    }
    uint32_t generation() const { return dpm->packGeneration(); }
    std::string policyState() const {
        std::ostringstream out;
        SystemPolicy::GetInstance()->Dump(out, false);
        return out.str();
    }
    // The first region of logical disk 0 from `from` on whose allocation is `allocated`; the disk's
    // region count when there is none.
    static unsigned long regionOfLd0(bool allocated, unsigned long from) {
        RegionManager* const regions = RegionManager::GetInstance();
        uint32_t total = 0;
        EXPECT_EQ(regions->GetTotalRegionCount(0, total), StatusCode::Success);
        for (unsigned long region = from; region < total; ++region) {
            IOTracker tracker(IOTracker::ReadOnly);
            bool is = false;
            EXPECT_EQ(regions->IsAllocated(0, region, is, tracker), StatusCode::Success) << region;
            if (is == allocated) {
                return region;
            }
        }
        return total;
    }
    // A disk LBA in a region of logical disk 0 the pack has not allocated, and that disk's slot in
    // `slot`: sectors a test may write without touching what the pack keeps.
    uint64_t unusedLba(unsigned short& slot) {
        unsigned long const region = regionOfLd0(false, 1);
        uint64_t lba = 0;
        EXPECT_EQ(RegionManager::GetInstance()->GetLBA(lba, 0, uint32_t(region), 0), StatusCode::Success)
            << region;
        slot = slotOf(0);
        return lba;
    }
    // The slot whose disk is the member LD `ld`.
    unsigned short slotOf(unsigned short ld) {
        unsigned short slot = 99;
        EXPECT_EQ(dpm->getSlotNum(ld, slot), StatusCode::Success);
        return slot;
    }

    SystemManager* const sm = SystemManager::GetInstance();
    DiskPackManager* const dpm = DiskPackManager::GetInstance();
    DiskLBAMetaDataTracker mCache;
    RegionMetaDataTracker mRegions;
    std::unique_ptr<HostLbaTracker> mHostData;
};

}  // namespace coldstart
