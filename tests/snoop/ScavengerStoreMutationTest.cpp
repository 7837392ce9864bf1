// A populated scavenger store whose index and table blocks are damaged at random (seeded, a bounded
// number of rounds), then loaded and used as a pack load and the host would use it: every load
// answers a status, nothing asserts, and no read or write reaches zone 0 outside entry 7.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <vector>

#include "snoop/AllocatedSpaceTable.h"
#include "snoop/DeallocatedSpaceTable.h"
#include "support/ScavengerStoreFixture.h"

using namespace storetest;

namespace {

constexpr unsigned kRounds = 300;
constexpr unsigned long kDamagedBlocks = OnDiskIndex::kFirstAbub;  // the index and every table
constexpr size_t kHeaderFields[] = {8, 12, 16, 20, 24, 28, 32, 37, 41, 45, 49, 53, 57, 61, 65};

class StoreMutation : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_EQ(load(), StatusCode::Success) << printed;
        useStore();
        mSound = readBlocks(ownBlock(), kDamagedBlocks);
        mFirst = entry().startOffset / 512;
        mEnd = mFirst + entry().length / 512;
    }

    // A pack load's table loads, then changes of tables and bitmaps as the host's writes make them.
    void useStore() {
        AllocatedSpaceTable* const ast = AllocatedSpaceTable::GetInstance();
        DeallocatedSpaceTableContainer* const dsts = DeallocatedSpaceTableContainer::GetInstance();
        (void)ast->LoadDiskPack();
        for (unsigned long lun = 0; lun < 16; ++lun) {
            IOTracker iot(IOTracker::ReadOnly);
            dsts->LockAndAddDeallocatedSpaceTable(lun, iot);
            (void)iot.commit();  // journals nothing here: the commit only releases the locks
        }
        IOTracker iot(IOTracker::ReadWrite);
        ast->LockExtending(iot);
        ast->LockReleaseExtending();  // held until the commit
        (void)ast->AddRange(0, 2048, 4096, iot);
        (void)ast->AddRange(3, 63, 100000, iot);
        dsts->GetDeallocatedSpaceTable(1)->AddLbaRange(LbaRange(8192, 512), iot);
        dsts->GetDeallocatedSpaceTable(1)->RemoveLbaRange(LbaRange(8200, 8), iot);
        unsigned long offset = 0;
        std::vector<unsigned int> bitmap(4 * 128, 0x5A5A5A5A);
        if (store->AddAbub(0, 1, 2, offset, iot) == StatusCode::Success) {
            (void)store->WriteAbubSegmentsToStore(0, 1, offset, bitmap.data(), 2, iot);
        }
        (void)store->AddAbub(2, 1, 3, offset, iot);
        // Every stored bitmap read, then grown (in place or moved) as its map grows.
        unsigned long lun = 0;
        unsigned int partition = 0;
        std::vector<std::pair<unsigned long, unsigned int>> pairs;
        for (unsigned int n = 0xFFFFFFFF; store->GetIndex().GetNextAbub(n, lun, partition);) {
            pairs.emplace_back(lun, partition);
        }
        for (auto const& [l, p] : pairs) {
            unsigned long blocks = 0;
            if (store->GetLocationOfAbub(l, p, offset, blocks) != OnDiskIndex::ChangeStatusRecordChanged) {
                continue;
            }
            std::vector<unsigned int> words((blocks + 1) * 128);
            (void)store->ReadAbubFromStore(l, p, offset, words.data(), blocks, iot);
            (void)store->ExtendAbub(l, p, blocks + 1, offset, words.data(), iot);
        }
        (void)iot.commit();        // journals nothing here: the commit only releases the locks
        (void)store->SetTick(17);  // the ticker's own transaction, after the host's has committed
        std::ostringstream dump;
        store->Dump(dump);
    }

    // Damage of one round: a few bytes, header fields or record fields of the index and tables.
    void damage(std::mt19937& random) {
        std::vector<uint8_t> blocks = mSound;
        std::uniform_int_distribution<int> kind(0, 9);
        std::uniform_int_distribution<unsigned> count(1, 6);
        uint32_t const interesting[] = {0,  1,  2,   3,   4,    5,    32,         33,
                                        64, 69, 133, 891, 1023, 1024, 0x7FFFFFFF, 0xFFFFFFFF};
        for (unsigned n = count(random); n > 0; --n) {
            int const k = kind(random);
            if (k < 4) {  // a header field
                size_t const at = kHeaderFields[random() % std::size(kHeaderFields)];
                put32(blocks, at, interesting[random() % std::size(interesting)]);
            } else if (k < 6) {  // a record field
                put32(blocks, 512 + 4 * (random() % 128), interesting[random() % std::size(interesting)]);
            } else if (k < 8) {  // a table record
                size_t const at = 1024 + 16 * (random() % ((blocks.size() - 1024) / 16));
                put64(blocks, at, random() % 2 ? random() : ~0ull - random() % 64);
                put64(blocks, at + 8, random() % 3 ? random() % 100000 : ~0ull - random() % 64);
            } else {  // any byte
                blocks[random() % blocks.size()] = uint8_t(random());
            }
        }
        if (random() % 8 == 0) {
            put32(blocks, 8, 2 + random() % 2);  // an older version, to reach the conversion
        }
        writeBlocks(ownBlock(), blocks);
    }

    std::vector<uint8_t> mSound;
    uint64_t mFirst = 0;
    uint64_t mEnd = 0;
};

TEST_F(StoreMutation, DamagedIndexesAndTablesAreLoadedAndUsedWithinTheEntry) {
    std::mt19937 random(51);
    std::map<uint32_t, unsigned> outcomes;
    for (unsigned round = 0; round < kRounds; ++round) {
        damage(random);
        mZone->Take();
        testing::internal::CaptureStdout();
        StatusCode const status = store->LoadDiskPack();
        if (status == StatusCode::Success) {
            useStore();
        }
        std::string const traced = testing::internal::GetCapturedStdout();
        ++outcomes[status.GetCode()];
        for (RecordingZoneCache::Access const& access : mZone->Take()) {
            ASSERT_EQ(access.zone, 0u) << "round " << round;
            ASSERT_TRUE(access.first >= mFirst && access.first + access.count <= mEnd)
                << "round " << round << (access.write ? ": write" : ": read") << " of " << access.count
                << " blocks at " << access.first << ", entry " << mFirst << "-" << mEnd << "\n"
                << traced;
        }
    }
    EXPECT_GT(outcomes[StatusCode::Success], kRounds / 4) << "most damage still loads";
    EXPECT_GT(outcomes[StatusCode::BadMetadata], 0u) << "some versions are refused";
}

}  // namespace
