// A loaded journal on a fresh box of four disks for each test (unloaded after it, with no set left
// open), a range cache of the test's own whose views stand for the ranges that write-backs name,
// and the metadata writes of a write-back copy of a transaction.
#pragma once

#include <gtest/gtest.h>

#include "journal/CacheRangeTracker.h"
#include "journal/IOTracker.h"
#include "journal/J2Manager.h"
#include "journal/J2set.h"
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

    static uint32_t liveViews() { return ObjectPool<CacheTrackerObject>::mAllocated; }

    J2Manager* const j2 = J2Manager::GetInstance();
    CacheRangeTracker cache{"lJournalTestLock", 64, 512};
};
