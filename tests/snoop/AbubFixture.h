// The update bitmaps over a loaded scavenger store (support/ScavengerStoreFixture.h) and an empty container,
// with helpers that add bitmaps as the host write monitor does (the container held extended to the
// transaction), read a bitmap's area behind the store's back and list the store blocks written.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "snoop/AbubContainer.h"
#include "snoop/BitmapBlockUpdatesMonitor.h"
#include "snoop/Cabub.h"
#include "snoop/ClusterScavenger.h"
#include "snoop/Ebub.h"
#include "snoop/Fcub.h"
#include "support/ScavengerStoreFixture.h"
#include "support/TraceText.h"
#include "util/LbaRangesList.h"

namespace abubtest {

// A bitmap's shape and flags read under its lock held shared, as the diagnostics read them; for the
// test's transaction when that holds the lock extended.
inline unsigned int numBits(Abub const& bitmap) {
    ExtendingLockObject::SharedLockInstance look(&bitmap.Lock());
    return bitmap.GetNumBits();
}
inline bool flagSet(Abub const& bitmap, unsigned int bit) {
    ExtendingLockObject::SharedLockInstance look(&bitmap.Lock());
    return bitmap.IsFlagSet(bit);
}
inline bool flagSet(Abub const& bitmap, unsigned int bit, IOTracker& iot) {
    ExtendingLockObject::SharedLockInstance look(&bitmap.Lock(), iot);
    return bitmap.IsFlagSet(bit);
}
inline uint32_t locationOf(Abub const& bitmap) {
    ExtendingLockObject::SharedLockInstance look(&bitmap.Lock());
    return bitmap.GetLocation();
}
inline uint32_t areaBlocksOf(Abub const& bitmap) {
    ExtendingLockObject::SharedLockInstance look(&bitmap.Lock());
    return bitmap.GetNumAreaBlocks();
}
inline unsigned int capacityOf(Abub const& bitmap) {
    ExtendingLockObject::SharedLockInstance look(&bitmap.Lock());
    return bitmap.GetCapacityOfMapInBlocks();
}

inline LbaRangesList rangesOf(std::initializer_list<LbaRange> list) {
    LbaRangesList ranges;
    for (LbaRange const& range : list) {
        ranges.push_back(range);
    }
    return ranges;
}

class AbubTest : public storetest::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_EQ(load(), StatusCode::Success) << printed;
        ASSERT_EQ(container->LoadDiskPack(), StatusCode::Success);
        scavenger->WaitForWakeUp(NO_WAIT);
    }
    void TearDown() override {
        monitor->markPackLoadInProgress(false);
        container->UnloadDiskPack();
        StoreTest::TearDown();
    }

    // A change of the container as the host write monitor makes one: the container held extended to
    // a transaction of its own, committed afterwards. Answers what `change` answers.
    template <class Change>
    auto underContainer(Change&& change) {
        IOTracker iot(IOTracker::ReadWrite);
        container->LockExtending(iot);
        auto answer = change(iot);
        container->LockReleaseExtending();
        (void)iot.commit();
        return answer;
    }
    int addBbub(unsigned long lun, unsigned int partition, LbaRangesList const& ranges, bool setAll = false) {
        return underContainer(
            [&](IOTracker& iot) { return container->AddBbub(lun, partition, ranges, setAll, iot); });
    }
    int addFcub(unsigned long lun, unsigned int partition, LbaRangesList const& ranges,
                unsigned long clusterSize) {
        return underContainer([&](IOTracker& iot) {
            return container->AddFcub(lun, partition, ranges, clusterSize, false, iot);
        });
    }
    Abub& abub(unsigned long lun, unsigned int partition) { return *container->GetAbub(lun, partition); }

    // Host writes to the map, finished: each in a transaction of its own.
    void hostWrote(Abub& bitmap, LbaRange const& range) {
        underContainer([&](IOTracker& iot) {
            bitmap.FlagUpdatesAtLbaRange(range, iot);
            return 0;
        });
    }

    // The bitmap's area as stored: its blocks' words.
    std::vector<uint32_t> storedWords(Abub const& bitmap) {
        std::vector<uint8_t> const bytes = readBlocks(ownBlock() + locationOf(bitmap), areaBlocksOf(bitmap));
        std::vector<uint32_t> words(bytes.size() / 4);
        for (size_t w = 0; w < words.size(); ++w) {
            words[w] = storetest::le32(bytes, 4 * w);
        }
        return words;
    }
    static bool bitOf(std::vector<uint32_t> const& words, unsigned int n) {
        return (words[n / 32] >> (n % 32) & 1) != 0;
    }
    // The store blocks (relative to the store's start) written since the last call, in order.
    std::vector<uint64_t> writtenBlocks() {
        std::vector<uint64_t> blocks;
        for (storetest::RecordingZoneCache::Access const& access : mZone->Take()) {
            for (uint64_t b = 0; access.write && b < access.count; ++b) {
                blocks.push_back(access.first + b - ownBlock());
            }
        }
        return blocks;
    }
    // Whether the lock named is held with a task waiting for it.
    static bool contended(char const* lock) {
        std::ostringstream locks;
        ExtendingLockObject::Dump(locks, false);
        return locks.str().find(lock) != std::string::npos;
    }
    std::vector<unsigned int> counts(Abub const& bitmap) {
        std::vector<unsigned int> found;
        bitmap.LockAndGetNumUpdatesInSegments(found);
        return found;
    }

    AbubContainer* const container = AbubContainer::GetInstance();
    ClusterScavenger* const scavenger = ClusterScavenger::GetInstance();
    BitmapBlockUpdatesMonitor* const monitor = BitmapBlockUpdatesMonitor::GetInstance();
};

}  // namespace abubtest
