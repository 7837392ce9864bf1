// The alignment table's tests: a fresh box, the journal started and loaded (as a pack load loads
// it, so the store's transactions commit; no disk is up, so none is bound), a zone metadata cache
// of the test's own reached through the system manager, an empty loaded zone-0 directory, and the
// pack's highest LBA set as the CAT's load sets it. The tests act as the host write monitor will:
// they load the table, add and remove ranges.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "journal/J2Manager.h"
#include "services/IOTracker.h"
#include "snoop/AlignmentManager.h"
#include "support/Helpers.h"
#include "support/JournalBox.h"
#include "support/MemoryZoneCache.h"
#include "system/SystemManager.h"
#include "util/DrivePackInfo.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneMetaDataTracker.h"

namespace alignment {

constexpr uint64_t kOneTiB = (uint64_t{1} << 31) - 1;  // a 1 TiB LUN's highest LBA

// One record as the dump prints it.
struct Rec {
    uint64_t start;
    uint64_t numBlocks;
    uint32_t adjustment;
    bool operator==(Rec const&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, Rec const& rec) {
    return out << "{" << rec.start << ", " << rec.numBlocks << ", " << rec.adjustment << "}";
}

// What `body` printed on the console and the traces.
inline std::string printed(std::function<void()> const& body) {
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

class AlignmentTest : public kovtest::BoxTest {
  protected:
    void SetUp() override {
        BoxTest::SetUp();
        kovtest::journalInitialize();
        ASSERT_EQ(J2Manager::GetInstance()->LoadDiskPack(), StatusCode::Success);
        mZone = new kovtest::MemoryZoneCache;
        SystemManager::GetInstance()->setMetaDataTracker(mZone);
        Zone0InfoTable* const directory = Zone0InfoTable::GetInstance();
        ASSERT_EQ(directory->LoadDiskPack(false), StatusCode::Success);
        IOTracker iot(IOTracker::ReadWrite);
        for (unsigned long id = 0; id < Zone0InfoTable::kEntries; ++id) {
            ASSERT_EQ(directory->EraseEntry(id, iot), StatusCode::Success);
        }
        setHighestLba(kOneTiB);
    }

    void TearDown() override {
        printed([] { SystemDrivePackInfo.UnsetMaxLBA(); });
        EXPECT_EQ(Zone0InfoTable::GetInstance()->UnloadDiskPack(), StatusCode::Success);
        SystemManager::GetInstance()->setMetaDataTracker(nullptr);
        delete mZone;
        kovtest::journalEnd();
        BoxTest::TearDown();
    }

    static void setHighestLba(uint64_t lba) {
        printed([lba] { SystemDrivePackInfo.SetMaxLBA(lba); });
    }

    // The pack load's step of the table; what it printed.
    std::string load(StatusCode expected = StatusCode::Success) {
        StatusCode status = StatusCode::LastStatusCode;
        std::string const text = printed([&] { status = am->LoadDiskPack(); });
        EXPECT_EQ(status, expected) << text;
        return text;
    }

    // The LUN's table as DumpWithoutLock prints it.
    std::vector<Rec> table(unsigned long lun) const {
        std::ostringstream out;
        {
            LockObject::SharedLockInstance hold(&am->mLock);
            am->DumpWithoutLock(out, lun);
        }
        std::istringstream in(out.str());
        std::string line;
        for (int header = 0; header < 3; ++header) {
            std::getline(in, line);
        }
        std::vector<Rec> records;
        Rec rec{};
        while (in >> rec.start >> rec.numBlocks >> rec.adjustment) {
            records.push_back(rec);
        }
        return records;
    }

    // The stored record of the LUN starting at lba, taken from the store's cache.
    bool takeFromCache(unsigned long lun, uint64_t lba, AlignmentManager::AdjustmentRecord& record) {
        LockObject::ExclusiveLockInstance hold(&am->mLock);
        return am->mOnDiskStore.GetFromCache(lun, lba, record);
    }
    bool takeFromCache(unsigned long lun, uint64_t lba) {
        AlignmentManager::AdjustmentRecord record;
        return takeFromCache(lun, lba, record);
    }

    static Zone0UserInfo entry() { return *Zone0InfoTable::GetInstance()->GetEntry(2); }

    // Bytes of entry 2 from its byte offset on, read through the zone cache.
    std::vector<uint8_t> entryBytes(uint32_t offset, uint32_t bytes) {
        std::vector<uint8_t> out(bytes);
        Zone0UserInfo const at = entry();
        IOTracker iot(IOTracker::ReadOnly);
        EXPECT_EQ(mZone->ReadThroughCache(out.data(), bytes / 512, at.zone, at.startOffset + offset, iot),
                  StatusCode::Success);
        return out;
    }
    void writeEntryBytes(uint32_t offset, std::vector<uint8_t> bytes) {
        Zone0UserInfo const at = entry();
        IOTracker iot(IOTracker::ReadWrite);
        EXPECT_EQ(
            mZone->WriteThroughCache(bytes.data(), bytes.size() / 512, at.zone, at.startOffset + offset, iot),
            StatusCode::Success);
        (void)iot.commit();  // journals nothing here: the commit only releases the locks
    }
    // Sectors of entry 2 from its byte offset on fail as `kinds` says, and are no longer cached.
    void fault(uint32_t offset, uint32_t sectors, unsigned kinds) {
        Zone0UserInfo const at = entry();
        uint64_t const first = (at.startOffset + offset) / 512;
        IOTracker iot(IOTracker::ReadOnly);
        ASSERT_EQ(mZone->InvalidateRange(at.zone, first, sectors, iot), StatusCode::Success);
        mZone->SetMediaFault(at.zone, first, sectors, kinds);
    }

    AlignmentManager* const am = AlignmentManager::GetInstance();
    kovtest::MemoryZoneCache* mZone = nullptr;
};

// Little-endian integers at a byte offset of an image.
inline uint64_t readLE(std::vector<uint8_t> const& bytes, size_t at, int width) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | bytes[at + i];
    }
    return value;
}
inline void writeLE(std::vector<uint8_t>& bytes, size_t at, int width, uint64_t value) {
    for (int i = 0; i < width; ++i) {
        bytes[at + i] = uint8_t(value >> (8 * i));
    }
}

}  // namespace alignment
