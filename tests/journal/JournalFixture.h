// A loaded journal on a fresh box of four disks for each test (unloaded after it, with no set left
// open), a range cache of the test's own whose views stand for the ranges that write-backs name,
// and the metadata writes of a write-back copy of a transaction.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "disk/DiskManager.h"
#include "journal/CacheRangeTracker.h"
#include "journal/IOTracker.h"
#include "journal/J2Manager.h"
#include "journal/J2set.h"
#include "platform/BoxLayout.h"
#include "support/JournalBox.h"
#include "util/DataStore.h"
#include "util/DataWindow.h"
#include "util/MemoryPool.h"

class JournalTest : public kovtest::JournalBoxTest {
  protected:
    using Range = CacheRangeTracker::CacheRangeObject;

    void TearDown() override {
        EXPECT_EQ(j2->setsInProgress, nullptr) << "a test left an atomic set open";
        JournalBoxTest::TearDown();
    }

    // A view of [lba, lba + count) of set 0 for iot over one cached range with data of its own.
    CacheTrackerObject* view(IOTracker& iot, uint64_t lba, uint32_t count) {
        DataStore* const store = cache.mMemPool->GetBlocks(count);
        cache.mLock.LockExclusive();
        Range* const range = cache.MakeCRO(0, lba, count, store, iot.getID());
        cache.mLock.LockRelease();
        store->DecRef();  // the range holds its own reference
        auto* const cto = new CacheTrackerObject(0, lba, count, iot);
        cto->mCROs.push_back(range);
        return cto;
    }

    // A metadata write of `sectors` sectors to the slot under a write-back copy of iot that names
    // `range`; the journal's answer.
    StatusCode write(IOTracker& iot, unsigned short slot, unsigned long long lba, unsigned long sectors,
                     CacheTrackerObject* range = nullptr) {
        IOTracker copy(iot);
        copy.setMetaData();
        copy.setCTO(range);
        DataWindow data;
        if (sectors != 0) {
            data = DataWindow(sectors, 512, 0, sectors * 512);
        }
        return j2->writeData(slot, data, lba, copy);
    }

    // Sectors whose bytes tell the seed and the sector apart.
    static std::vector<uint8_t> pattern(uint32_t seed, unsigned long sectors) {
        std::vector<uint8_t> bytes(sectors * 512);
        for (size_t i = 0; i < bytes.size(); i += 4) {
            uint32_t const word = seed * 0x9E3779B1u + uint32_t(i / 4);
            std::memcpy(&bytes[i], &word, 4);
        }
        return bytes;
    }

    // A metadata write of these bytes (whole sectors) to the slot, as write above.
    StatusCode write(IOTracker& iot, unsigned short slot, unsigned long long lba, std::vector<uint8_t> bytes,
                     CacheTrackerObject* range = nullptr) {
        IOTracker copy(iot);
        copy.setMetaData();
        copy.setCTO(range);
        DataWindow data(uint32_t(bytes.size() / 512), 512, 0, bytes.size());
        DataBuffer buffer{uint32_t(bytes.size()), bytes.data()};
        data.Write(buffer);
        return j2->writeData(slot, data, lba, copy);
    }

    // One transaction writing the pattern of `seed` to each {slot, lba, sectors}, committed.
    struct Write {
        unsigned short slot;
        unsigned long long lba;
        unsigned long sectors;
    };
    uint32_t commitWrites(std::vector<Write> const& writes, uint32_t seed, bool flush = false) {
        IOTracker t(IOTracker::ReadWrite);
        for (Write const& w : writes) {
            EXPECT_EQ(write(t, w.slot, w.lba, pattern(seed, w.sectors)), StatusCode::Success);
        }
        if (flush) {
            EXPECT_EQ(t.setFlushFlag(), StatusCode::Success);
        }
        EXPECT_EQ(t.commit(), StatusCode::Success);
        return t.getID();
    }

    // The two copies of the image, and what journalette j's chain holds (its sets' ids, oldest
    // first) in the DRAM copy.
    bool copiesEqual() const { return std::memcmp(j2->j2dram, j2->j2psram, J2PARTITIONSZ) == 0; }
    std::vector<uint32_t> setIds(unsigned j) const {
        std::vector<uint32_t> ids;
        unsigned char* at = j2->location[j].journalette;
        while (reinterpret_cast<AtomicSet*>(at)->marker == kJ2CommitMarker) {
            ids.push_back(reinterpret_cast<AtomicSet*>(at)->setID);
            at += kAtomicSetHeadSize + kJ2TransactionSize * reinterpret_cast<AtomicSet*>(at)->numTran;
        }
        return ids;
    }

    // A new start of the journal and the disks on this box, after an orderly stop (the final spill)
    // or, with `crash`, after the process died: the journal's memory is gone, NVRAM and the disks
    // keep what they hold.
    void restart(bool crash) {
        if (crash) {
            j2->Shutdown();
        } else {
            kovtest::journalEnd();
        }
        DiskManager::GetInstance()->UnloadDiskPack();
        kovtest::journalInitialize();
        loadDisksAndJournal();
    }

    static uint32_t liveViews() { return ObjectPool<CacheTrackerObject>::mAllocated; }

    J2Manager* const j2 = J2Manager::GetInstance();
    CacheRangeTracker cache{"lJournalTestLock", 64, 512};
};
