// The CAT on a pack of four sparse 1 GiB images in demo mode (8 GiB with default regions): the region manager
// and RMDT, the zone manager loaded, the zone metadata cache and the zone-0 directory, the pack's highest LBA
// and a 4 KiB cluster set as the CAT manager's table will set them, and the lookup table loaded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cat/CATManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "region/RegionMetaDataTracker.h"
#include "services/IOTracker.h"
#include "support/Helpers.h"
#include "support/RegionFixture.h"
#include "support/WriteFaultZoneCache.h"
#include "system/SystemManager.h"
#include "util/DataWindow.h"
#include "util/DrivePackInfo.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneMetaDataTracker.h"

namespace cattest {

// Counted in 512-byte sectors, 1 GiB being 2,097,152 of them, because the image sizes given to
// RegionBoxTest are in sectors.
constexpr uint64_t kGiB = 1024ull * 1024 * 1024 / 512;
// SetUp passes this to SetMaxLBA through mMaxLba, so a derived fixture can choose another limit
// before SetUp runs.
constexpr uint64_t kDemoMaxLba = 0xFFFFFF77;

using kovtest::WriteFaultZoneCache;

// Builds the stack from the bottom up and takes it down in reverse. The managers are process-wide
// singletons, so whatever SetUp loads or sets must be undone in TearDown or the next test inherits
// it. The two metadata trackers belong to the fixture and are lent to SystemManager by pointer.
class CATBox : public RegionBoxTest {
  protected:
    // Outside demo mode the regions have their default size: the images grow to hold the zones.
    explicit CATBox(bool demoMode = true)
        : RegionBoxTest(4, demoMode ? kGiB : 8 * kGiB), mDemoMode(demoMode) {}

    // The order is that of dependence: regions, then the trackers, then the zone manager and the
    // zone-0 directory, and last the lookup table, which keeps its record in a zone found through
    // that directory.
    void SetUp() override {
        RegionBoxTest::SetUp();
        // Both flash keys are set before the zone manager initializes and stay set until TearDown
        // resets them.
        demo = std::make_unique<FlashKey>(FlashConfigData::DemoMode, mDemoMode ? 1 : 0);
        // No pool zones: every zone the tests reach is made when the CAT asks for it.
        noPool = std::make_unique<FlashKey>(FlashConfigData::NoZonePool, 1);
        ASSERT_EQ(ZoneManager::GetInstance()->Initialize(), StatusCode::Success);
        ASSERT_EQ(rm->Initialize(), StatusCode::Success);
        for (unsigned short ld = 0; ld < 4; ++ld) {
            create(ld);
        }
        ASSERT_EQ(loadInStages(), StatusCode::Success);
        sm->setRegionMetaDataTracker(&rmdt);
        sm->setMetaDataTracker(&zmdt);
        ASSERT_EQ(zm->LoadDiskPack(), StatusCode::Success);
        ASSERT_EQ(Zone0InfoTable::GetInstance()->LoadDiskPack(false), StatusCode::Success);
        // These must be in place before the table loads. Twelve bits give 1 << 12 = 4096 bytes, so
        // a cluster is eight sectors and one CAT entry maps eight LBAs.
        quietly([&] {
            SystemDrivePackInfo.SetMaxLBA(mMaxLba);
            SystemDrivePackInfo.SetClusterSizeBits(12);
        });
        ASSERT_EQ(load(), StatusCode::Success);
    }

    // The checks here are EXPECT, not ASSERT, so a failed step still lets the later ones run and
    // the singletons are released.
    void TearDown() override {
        EXPECT_EQ(table->UnloadDiskPack(), StatusCode::Success);
        // Each directory entry is erased in a transaction of its own while the directory is still
        // loaded, so no test leaves a record behind in it.
        for (unsigned long id = 0; id < Zone0InfoTable::kEntries; ++id) {
            IOTracker iot(IOTracker::ReadWrite);
            EXPECT_EQ(Zone0InfoTable::GetInstance()->EraseEntry(id, iot), StatusCode::Success);
            EXPECT_EQ(iot.commitIfDirty(), StatusCode::Success);
        }
        EXPECT_EQ(Zone0InfoTable::GetInstance()->UnloadDiskPack(), StatusCode::Success);
        quietly([] {
            SystemDrivePackInfo.UnsetClusterSizeBits();
            SystemDrivePackInfo.UnsetMaxLBA();
        });
        // Background zone initialization may still be running, so its end is awaited before the
        // zone manager unloads.
        EXPECT_TRUE(kovtest::eventually([&] { return !zm->BackgroundInitRunning(); }));
        EXPECT_EQ(zm->UnloadDiskPack(), StatusCode::Success);
        zm->SetProtectionMode(false);
        spill();
        for (unsigned short ld = 0; ld < 4; ++ld) {
            rmdt.ClearSet(ld);
        }
        zmdt.Flush(false);
        // The trackers are members and die with the fixture, so the singleton must drop its
        // pointers to them first.
        sm->setRegionMetaDataTracker(nullptr);
        sm->setMetaDataTracker(nullptr);
        noPool.reset();
        demo.reset();
        RegionBoxTest::TearDown();
    }

    // Runs f and discards what it prints. GoogleTest allows one stdout capture at a time, so f
    // must not call load, reload or quietly.
    template <class F>
    static void quietly(F f) {
        testing::internal::CaptureStdout();
        f();
        testing::internal::GetCapturedStdout();
    }

    // The table's load, with what it printed.
    StatusCode load(std::string* printed = nullptr) {
        // The status is returned unchecked, so a test can expect a load to fail. With a null
        // pointer the printed text is dropped.
        testing::internal::CaptureStdout();
        StatusCode const status = table->LoadDiskPack();
        std::string const out = testing::internal::GetCapturedStdout();
        if (printed != nullptr) {
            *printed = out;
        }
        return status;
    }
    // A failed unload is recorded as a test failure, but the load is still tried.
    StatusCode reload(std::string* printed = nullptr) {
        EXPECT_EQ(table->UnloadDiskPack(), StatusCode::Success);
        return load(printed);
    }

    // Returns a copy, which later changes to the directory do not touch. The entry must exist,
    // since the pointer is dereferenced unchecked.
    Zone0UserInfo entry3() { return *Zone0InfoTable::GetInstance()->GetEntry(CATLookupTable::kZone0Entry); }

    // Sectors of a zone as the zone metadata cache holds them.
    std::vector<uint8_t> sectors(unsigned long zone, unsigned long byteOffset, unsigned long count) {
        // The count is in sectors but the offset is in bytes: sector 3 of a zone is byteOffset
        // 1536.
        std::vector<uint8_t> bytes(count * 512);
        IOTracker iot(IOTracker::ReadOnly);
        EXPECT_EQ(zmdt.ReadThroughCache(bytes.data(), count, zone, byteOffset, iot), StatusCode::Success);
        EXPECT_EQ(iot.commitIfDirty(), StatusCode::Success);
        return bytes;
    }
    // The size must be a multiple of 512, as the division drops a remainder: 700 bytes would write
    // one sector.
    void put(unsigned long zone, unsigned long byteOffset, std::vector<uint8_t> bytes) {
        IOTracker iot(IOTracker::ReadWrite);
        EXPECT_EQ(zmdt.WriteThroughCache(bytes.data(), bytes.size() / 512, zone, byteOffset, iot),
                  StatusCode::Success);
        EXPECT_EQ(iot.commitIfDirty(), StatusCode::Success);
    }
    // The stored record, whole.
    std::vector<uint8_t> stored() {
        // Zone, offset and length come from the directory entry, so this follows the record
        // wherever it lies. A length of 223,744 bytes reads 437 sectors.
        Zone0UserInfo const e = entry3();
        return sectors(e.zone, e.startOffset, e.length / 512);
    }

    // Entries of lba, one transaction: get, change (when set), complete.
    template <class Change>
    StatusCode write(unsigned long lun, uint64_t lba, unsigned long n, Change change) {
        // Complete runs only if the entries were obtained, while the commit runs either way. The
        // result is the table's status; a failed commit shows as a test failure instead.
        IOTracker iot(IOTracker::ReadWrite);
        CATEntries entries;
        StatusCode status = table->GetCATEntry(entries, lun, lba, n, iot);
        if (status == StatusCode::Success) {
            change(entries);
            status = table->Complete(entries, iot, true);
        }
        EXPECT_EQ(iot.commitIfDirty(), StatusCode::Success);
        return status;
    }
    std::vector<CATEntry> read(unsigned long lun, uint64_t lba, unsigned long n) {
        IOTracker iot(IOTracker::ReadOnly);
        CATEntries entries;
        EXPECT_EQ(table->GetCATEntry(entries, lun, lba, n, iot), StatusCode::Success);
        // Copied out before Complete, so the result does not depend on the table's memory
        // afterwards.
        std::vector<CATEntry> out(entries.entries, entries.entries + n);
        EXPECT_EQ(table->Complete(entries, iot, false), StatusCode::Success);
        EXPECT_EQ(iot.commitIfDirty(), StatusCode::Success);
        return out;
    }

    // The entry starts zeroed, so its timestamp and change tick stay 0.
    static CATEntry entryOf(uint32_t zone, uint32_t cluster, uint8_t state = CATEntry::Allocated) {
        CATEntry e{};
        e.SetZoneNumber(zone);
        e.SetClusterNumber(cluster);
        e.SetState(state);
        return e;
    }

    // The base class takes the constructor's argument rather than this member, because bases are
    // constructed before members.
    bool mDemoMode;
    uint64_t mMaxLba = kDemoMaxLba;
    std::unique_ptr<FlashKey> demo;
    std::unique_ptr<FlashKey> noPool;
    RegionMetaDataTracker rmdt;
    WriteFaultZoneCache zmdt;
    SystemManager* sm = SystemManager::GetInstance();
    ZoneManager* zm = ZoneManager::GetInstance();
    // Owned by the CATManager singleton, so the same table object serves each test in the process.
    CATLookupTable* table = CATManager::GetInstance()->GetCATLookupTable();
};

}  // namespace cattest
