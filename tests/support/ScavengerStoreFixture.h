// A fresh box with what the scavenger store lives in: the journal loaded (so transactions commit and
// release their locks), a zone metadata cache of the test's own that notes every range it reads
// from or writes to a zone, and an empty, loaded zone-0 directory. Helpers read and write zone 0
// behind the store's back and decode its little-endian fields independently.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "journal/J2Manager.h"
#include "services/IOTracker.h"
#include "snoop/OnDiskMetaStore.h"
#include "support/ConsoleLine.h"
#include "support/Helpers.h"
#include "support/JournalBox.h"
#include "support/MemoryZoneCache.h"
#include "system/SystemManager.h"
#include "util/LbaRange.h"
#include "zone/Zone0InfoTable.h"
#include "zone/ZoneMetaDataTracker.h"

namespace storetest {

// The zone metadata cache, noting each range that reaches a zone.
class RecordingZoneCache : public kovtest::MemoryZoneCache {
  public:
    struct Access {
        uint32_t zone;
        uint64_t first;
        uint64_t count;
        bool write;
    };

    StatusCode ReadRangeNotPresent(uint32_t zone, CacheRangeObject& cro, IOTracker& iot,
                                   bool queued) override {
        note(Access{zone, cro.mStoredBase, cro.mStoredLen, false});
        return ZoneMetaDataTracker::ReadRangeNotPresent(zone, cro, iot, queued);
    }
    StatusCode WriteBackRange(uint32_t zone, uint64_t lba, uint32_t count, CacheTrackerObject& cto,
                              IOTracker& iot) override {
        note(Access{zone, lba, count, true});
        return ZoneMetaDataTracker::WriteBackRange(zone, lba, count, cto, iot);
    }

    // The accesses since the last call.
    std::vector<Access> Take() {
        std::lock_guard<std::mutex> hold(mNotesLock);
        std::vector<Access> taken;
        taken.swap(mAccesses);
        return taken;
    }
    // Sectors written since the last Take.
    uint64_t WrittenSectors() {
        std::lock_guard<std::mutex> hold(mNotesLock);
        uint64_t n = 0;
        for (Access const& access : mAccesses) {
            n += access.write ? access.count : 0;
        }
        return n;
    }

  private:
    void note(Access const& access) {
        std::lock_guard<std::mutex> hold(mNotesLock);
        mAccesses.push_back(access);
    }

    std::mutex mNotesLock;
    std::vector<Access> mAccesses;
};

inline uint32_t le32(std::vector<uint8_t> const& bytes, size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}
inline uint64_t le64(std::vector<uint8_t> const& bytes, size_t at) {
    return uint64_t(le32(bytes, at)) | uint64_t(le32(bytes, at + 4)) << 32;
}
inline void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = uint8_t(value >> (8 * i));
    }
}
inline void put64(std::vector<uint8_t>& bytes, size_t at, uint64_t value) {
    put32(bytes, at, uint32_t(value));
    put32(bytes, at + 4, uint32_t(value >> 32));
}

// Runs a console command line, which must answer 0; its output after the announcing line.
inline std::string run(std::string const& line) {
    int answer = -1;
    std::string const text = kovtest::runConsoleLine(line, answer);
    EXPECT_EQ(answer, 0) << line;
    return text.substr(text.find('\n') + 1);
}

class StoreTest : public kovtest::BoxTest {
  protected:
    static constexpr unsigned long kEntry = OnDiskStore::kZone0Entry;

    void SetUp() override {
        BoxTest::SetUp();
        kovtest::journalInitialize();
        ASSERT_EQ(J2Manager::GetInstance()->LoadDiskPack(), StatusCode::Success);
        mZone = new RecordingZoneCache;
        SystemManager::GetInstance()->setMetaDataTracker(mZone);
        ASSERT_EQ(directory->LoadDiskPack(false), StatusCode::Success);
        IOTracker iot(IOTracker::ReadWrite);
        for (unsigned long id = 0; id < Zone0InfoTable::kEntries; ++id) {
            ASSERT_EQ(directory->EraseEntry(id, iot), StatusCode::Success);
        }
        (void)iot.commit();  // journals nothing here: the commit only releases the locks
    }

    void TearDown() override {
        EXPECT_EQ(directory->UnloadDiskPack(), StatusCode::Success);
        SystemManager::GetInstance()->setMetaDataTracker(nullptr);
        delete mZone;
        kovtest::journalEnd();
        BoxTest::TearDown();
    }

    // A pack load of the store, its console and trace output kept in `printed`.
    StatusCode load() {
        testing::internal::CaptureStdout();
        StatusCode const status = store->LoadDiskPack();
        printed = testing::internal::GetCapturedStdout();
        return status;
    }

    Zone0UserInfo entry() const { return *directory->GetEntry(kEntry); }
    unsigned long ownBlock() const { return entry().startOffset / 512; }

    // Blocks of zone 0 read and written past the store.
    std::vector<uint8_t> readBlocks(unsigned long block, unsigned long count) {
        std::vector<uint8_t> bytes(count * 512);
        IOTracker iot(IOTracker::ReadOnly);
        EXPECT_EQ(mZone->ReadThroughCache(bytes.data(), count, 0, block * 512, iot), StatusCode::Success);
        return bytes;
    }
    void writeBlocks(unsigned long block, std::vector<uint8_t> bytes) {
        IOTracker iot(IOTracker::ReadWrite);
        EXPECT_EQ(mZone->WriteThroughCache(bytes.data(), bytes.size() / 512, 0, block * 512, iot),
                  StatusCode::Success);
        (void)iot.commit();  // journals nothing here: the commit only releases the locks
    }
    // The two index blocks on disk.
    std::vector<uint8_t> storedIndex() { return readBlocks(ownBlock(), 2); }

    // The ranges of a default (two-block) table image on disk, zero records skipped.
    std::list<LbaRange> storedTable(unsigned long block) {
        std::vector<uint8_t> const bytes = readBlocks(block, 2);
        std::list<LbaRange> ranges;
        for (size_t at = 0; at < bytes.size(); at += 16) {
            if (le64(bytes, at + 8) != 0) {
                ranges.emplace_back(le64(bytes, at), le64(bytes, at + 8));
            }
        }
        return ranges;
    }

    Zone0InfoTable* const directory = Zone0InfoTable::GetInstance();
    OnDiskStore* const store = OnDiskStore::GetInstance();
    RecordingZoneCache* mZone = nullptr;
    std::string printed;
};

inline std::list<LbaRange> ranges(std::initializer_list<LbaRange> list) {
    return std::list<LbaRange>(list);
}

}  // namespace storetest
