// The disk pack's tests: a fresh box of four 64 MiB disks with the journal loaded for them, a fresh
// disk-sector cache and event log in the system manager, and the pack manager unloaded after each
// test. A test that needs members makes a real new pack over some of the disks
// (kovtest::SmallRegionMembers).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diskpack/DiskPackManager.h"
#include "diskpack/PackLists.h"
#include "journal/DiskLBAMetaDataTracker.h"
#include "journal/J2Manager.h"
#include "platform/BoxLayout.h"
#include "services/EventLog.h"
#include "services/IOTracker.h"
#include "support/JournalBox.h"
#include "support/PullDisk.h"
#include "system/SystemManager.h"
#include "zone/ZoneManager.h"

class DiskPackTest : public kovtest::JournalBoxTest {
  protected:
    static constexpr uint32_t kDiskSectors = (64u << 20) / 512;

    void SetUp() override {
        JournalBoxTest::SetUp();
        SystemManager* const system = SystemManager::GetInstance();
        mCache = new DiskLBAMetaDataTracker;
        system->setDiskLBAMetaDataTracker(mCache);
        mLog = new EventLogManager;  // event logs are never destroyed
        system->setEventLogManager(mLog);
    }

    void TearDown() override {
        EXPECT_EQ(dpm->UnloadDiskPack(), StatusCode::Success);  // a load's marks go with it
        j2->updateCriticalDiskMap(0);  // a test's pulled critical slot must not stop the final spill
        JournalBoxTest::TearDown();    // the journal's final spill still unpins the cache's ranges
        SystemManager* const system = SystemManager::GetInstance();
        system->setDiskLBAMetaDataTracker(nullptr);
        system->setEventLogManager(nullptr);
        delete mCache;
    }

    // One sector written straight into the slot's image, under the disk layer.
    void putSector(int slot, uint32_t lba, void const* bytes) const {
        std::fstream image(box::slotImage(mBox, slot), std::ios::binary | std::ios::in | std::ios::out);
        image.seekp(std::streamoff(uint64_t(lba) * 512));
        image.write(static_cast<char const*>(bytes), 512);
    }

    std::string eventLog() {
        std::ostringstream out;
        mLog->DumpLog(out, false);
        return out.str();
    }

    static DiskPackManager::MemberFacts member(unsigned short ld) { return kovtest::member(ld); }

    DiskPackManager* const dpm = DiskPackManager::GetInstance();
    ZoneManager* const zm = ZoneManager::GetInstance();
    J2Manager* const j2 = J2Manager::GetInstance();
    DiskLBAMetaDataTracker* mCache = nullptr;
    EventLogManager* mLog = nullptr;
};
