// The region manager on real, sparse disk images: a loaded journal (kovtest::JournalBoxTest) over
// disks of the fixture's size, each the present member LD n of slot n of a loaded pack with no
// region metadata yet (kovtest::loadPackWithoutRegions), the disk-sector cache the metadata goes
// through, and an event log that keeps what was posted. Helpers create a disk's metadata as the
// disk pack does (CreateDisk, then the LBAs into its DIS), spill the journal and read or damage the
// images.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "diskpack/DiskPackManager.h"
#include "journal/DiskLBAMetaDataTracker.h"
#include "journal/J2Manager.h"
#include "platform/BoxLayout.h"
#include "region/RegionManager.h"
#include "services/EventLog.h"
#include "services/FlashConfigData.h"
#include "services/IOTracker.h"
#include "support/JournalBox.h"
#include "support/RegionDisks.h"
#include "system/SystemManager.h"
#include "util/CRC.h"
#include "util/DrivePackInfo.h"

class RegionBoxTest : public kovtest::JournalBoxTest {
  protected:
    static constexpr uint64_t kSector = 512;

    RegionBoxTest(int disks, uint64_t sectors) {
        mDisks = disks;
        mDiskBytes = sectors * kSector;
    }

    void SetUp() override {
        JournalBoxTest::SetUp();
        SystemManager* const system = SystemManager::GetInstance();
        system->setDiskLBAMetaDataTracker(&dlbat);
        static EventLogManager* const log = new EventLogManager;  // event logs are never destroyed
        mLog = log;
        system->setEventLogManager(mLog);
        kovtest::loadPackWithoutRegions(static_cast<unsigned short>(mDisks));
        ASSERT_EQ(rm->Initialize(), StatusCode::Success);
    }

    void TearDown() override {
        kovtest::unloadRegions();
        EXPECT_EQ(dpm->UnloadDiskPack(), StatusCode::Success);
        JournalBoxTest::TearDown();
        SystemManager::GetInstance()->setDiskLBAMetaDataTracker(nullptr);
        SystemManager::GetInstance()->setEventLogManager(nullptr);
    }

    // CreateDisk, then the two LBAs into the LD's DIS as the disk pack keeps them.
    void create(unsigned short ld, unsigned long* lba0 = nullptr, unsigned long* lba1 = nullptr) {
        kovtest::createRegionDisk(ld, lba0, lba1);
    }

    // The pack's two-stage load as the system runs it.
    StatusCode loadInStages() { return kovtest::loadRegionsInStages(); }

    void spill() { J2Manager::GetInstance()->forceFlush(false); }

    // Overwrites sectors of the slot's image and drops what the cache held of them.
    void damage(unsigned short slot, uint64_t lba, std::vector<uint8_t> const& bytes) {
        spill();
        std::fstream image(box::slotImage(mBox, slot), std::ios::binary | std::ios::in | std::ios::out);
        image.seekp(std::streamoff(lba * kSector));
        image.write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
        image.close();
        IOTracker tracker(IOTracker::ReadWrite);
        EXPECT_EQ(dlbat.InvalidateRange(slot, lba, uint32_t(bytes.size() / kSector), tracker),
                  StatusCode::Success);
        EXPECT_EQ(tracker.commitIfDirty(), StatusCode::Success);
    }

    // The header sector at the LBA of the slot's image.
    rmmd::HeaderSector header(unsigned short slot, uint64_t lba) {
        rmmd::HeaderSector sector;
        std::vector<uint8_t> const bytes = disk(slot, lba, 1);
        std::memcpy(&sector, bytes.data(), sizeof sector);
        return sector;
    }

    // Writes a header back with its CRC made good.
    void putHeader(unsigned short slot, uint64_t lba, rmmd::HeaderSector sector) {
        sector.crc = 0;
        sector.crc = GetCRC(&sector, sizeof sector);
        std::vector<uint8_t> bytes(kSector);
        std::memcpy(bytes.data(), &sector, sizeof sector);
        damage(slot, lba, bytes);
    }

    // A hash of a whole image, piece by piece (the zero runs of the sparse image too).
    uint64_t imageHash(int slot) const {
        std::ifstream image(box::slotImage(mBox, slot), std::ios::binary);
        uint64_t hash = 1469598103934665603ull;
        std::vector<char> piece(1 << 20);
        while (image.read(piece.data(), std::streamsize(piece.size())) || image.gcount() > 0) {
            std::string_view const bytes(piece.data(), size_t(image.gcount()));
            hash = (hash ^ std::hash<std::string_view>{}(bytes)) * 1099511628211ull;
        }
        return hash;
    }

    std::string events() {
        std::ostringstream out;
        mLog->DumpLog(out, false);
        return out.str();
    }

    DiskLBAMetaDataTracker dlbat;
    DiskPackManager* dpm = DiskPackManager::GetInstance();
    RegionManager* rm = RegionManager::GetInstance();
    EventLogManager* mLog = nullptr;
};

// One disk of 100 regions of the default size, its metadata created and the pack loaded in stages.
class LoadedRegionsTest : public RegionBoxTest {
  protected:
    static constexpr uint64_t kRegionSectors = 87360;
    static constexpr uint64_t kRegionStride = kRegionSectors + 1;

    LoadedRegionsTest() : RegionBoxTest(1, 100 * kRegionStride) {}

    void SetUp() override {
        RegionBoxTest::SetUp();
        create(0, &mLba0, &mLba1);
        ASSERT_EQ(loadInStages(), StatusCode::Success);
    }

    // One user region of LD 0, allocated in a transaction of its own.
    unsigned long allocate() {
        unsigned long region = 0;
        IOTracker tracker(IOTracker::ReadWrite);
        EXPECT_EQ(rm->AllocateRegions(0, 1, &region, false, tracker), StatusCode::Success);
        EXPECT_EQ(tracker.commit(), StatusCode::Success);
        return region;
    }

    unsigned long mLba0 = 0;
    unsigned long mLba1 = 0;
};

using kovtest::FlashKey;
