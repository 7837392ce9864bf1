#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "snoop/AllocatedSpaceTable.h"
#include "support/Helpers.h"
#include "support/ScavengerStoreFixture.h"
#include "util/ExtendingLockObject.h"

using namespace storetest;
using testing::HasSubstr;

namespace {

class Ast : public StoreTest {
  protected:
    // A fresh store with every LUN's ASB, and a transaction for the test's changes.
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_EQ(load(), StatusCode::Success) << printed;
        ASSERT_EQ(ast->LoadDiskPack(), StatusCode::Success);
        holdTable();
    }
    void TearDown() override {
        (void)iot.commit();  // journals nothing here: the commit only releases the locks
        StoreTest::TearDown();
    }

    // The table held for the test's transaction until its commit, as the host write monitor holds it.
    void holdTable() {
        ast->LockExtending(iot);
        ast->LockReleaseExtending();
    }
    // The console's listing, which waits for the table: the test's transaction commits first.
    std::string listing() {
        (void)iot.commit();  // journals nothing here: the commit only releases the locks
        std::string const shown = run("ast");
        holdTable();
        return shown;
    }
    // Whether a task waits for the table's lock.
    static bool tableContended() {
        std::ostringstream locks;
        ExtendingLockObject::Dump(locks, false);
        return locks.str().find("eAstLock") != std::string::npos;
    }
    std::list<LbaRange> stored(unsigned long lun) {
        return storedTable(store->GetIndex().GetLocationOfAsb(lun));
    }
    void add(unsigned long lun, std::list<LbaRange> const& list) {
        for (LbaRange const& range : list) {
            ASSERT_EQ(ast->AddRange(lun, range.start, range.numBlocks, iot), StatusCode::Success);
        }
    }

    AllocatedSpaceTable* const ast = AllocatedSpaceTable::GetInstance();
    IOTracker iot{IOTracker::ReadWrite};
};

TEST_F(Ast, RangesAreKeptSortedAndTheSameRangeTwiceWritesNothing) {
    add(0, {{2048, 1000}});
    EXPECT_EQ(stored(0), ranges({{2048, 1000}}));
    mZone->Take();
    add(0, {{2048, 1000}});
    EXPECT_EQ(mZone->WrittenSectors(), 0u) << "the second add writes nothing";

    add(0, {{4096, 500}, {1000, 100}});
    EXPECT_EQ(stored(0), ranges({{1000, 100}, {2048, 1000}, {4096, 500}}));
    EXPECT_TRUE(ast->FindRange(0, 2048));
    EXPECT_FALSE(ast->FindRange(0, 2049)) << "first blocks only";
    EXPECT_EQ(listing(),
              "displaying AST:\nAST for LUN 0\nlba 1000 num blocks 100\nlba 2048 num blocks 1000\n"
              "lba 4096 num blocks 500\ndone\n");

    ASSERT_EQ(ast->RemoveRange(0, 2048, iot), StatusCode::Success);
    EXPECT_EQ(stored(0), ranges({{1000, 100}, {4096, 500}}));
    mZone->Take();
    ASSERT_EQ(ast->RemoveRange(0, 7, iot), StatusCode::Success);
    EXPECT_EQ(mZone->WrittenSectors(), 2u) << "removing nothing still rewrites the image";
}

TEST_F(Ast, RangesThatDoNotMatchThePartitionAreHandedBackInListOrder) {
    // Both overlap (2048, 2000); a stored range never overlaps another.
    add(1, {{2048, 1000}, {3100, 10}, {5000, 10}});
    std::list<LbaRange> removed;
    ASSERT_EQ(ast->RemoveMismatchingRanges(1, LbaRange(2048, 2000), removed, iot), StatusCode::Success);
    EXPECT_EQ(removed, ranges({{2048, 1000}, {3100, 10}}));
    EXPECT_EQ(stored(1), ranges({{5000, 10}}));

    add(1, {{2048, 2000}});
    removed.clear();
    mZone->Take();
    ASSERT_EQ(ast->RemoveMismatchingRanges(1, LbaRange(2048, 2000), removed, iot), StatusCode::Success);
    EXPECT_TRUE(removed.empty()) << "the partition's own range stays";
    EXPECT_EQ(mZone->WrittenSectors(), 0u);
}

TEST_F(Ast, RangesNoMarkConfirmsAreRemovedWhateverTheMarksOrder) {
    add(5, {{2048, 1000}, {4096, 500}, {8192, 8}});
    ast->MarkRangeValid(5, 4096, 500);
    ast->MarkRangeValid(5, 2048, 1000);
    std::list<LbaRange> removed;
    ASSERT_EQ(ast->RemoveAllInvalidRanges(5, iot, removed), StatusCode::Success);
    EXPECT_EQ(removed, ranges({{8192, 8}}));
    EXPECT_EQ(stored(5), ranges({{2048, 1000}, {4096, 500}}));
}

TEST_F(Ast, RangesTheTableCannotHoldAreRefusedAndTraced) {
    std::list<LbaRange> full;
    for (uint64_t n = 0; n < 64; ++n) {
        full.emplace_back(n * 100, 10);
    }
    add(6, full);
    struct Case {
        char const* what;
        LbaRange range;
        StatusCode expected;
        char const* traced;
    };
    std::vector<Case> const cases = {
        {"a 65th range (a GPT of more than 64 partitions)",
         {10000, 5},
         StatusCode::CS_OnDiskMetadataOutOfSpace,
         "table full (64 ranges), not recorded"},
        {"an overlapping range (overlapping GPT entries)",
         {105, 10},
         StatusCode::InternalError,
         "overlaps lba 100 num blocks 10: not recorded"},
        {"a range passing the last LBA", {~0ull - 4, 10}, StatusCode::InternalError, "passes the last LBA"},
        {"a stored range again", {300, 10}, StatusCode::Success, ""},
        {"a range of no blocks", {20000, 0}, StatusCode::Success, ""},
    };
    for (Case const& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(ast->AddRange(6, c.range.start, c.range.numBlocks, iot), c.expected) << c.what;
        EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr(c.traced)) << c.what;
        EXPECT_EQ(stored(6), full) << c.what;
    }
}

TEST_F(Ast, EachLoadReadsTheStoredRangesAndCreatesMissingImages) {
    for (unsigned long lun = 0; lun < 16; ++lun) {
        EXPECT_TRUE(store->GetIndex().AsbIsInUse(lun)) << lun;
    }
    EXPECT_FALSE(store->GetIndex().AsbIsInUse(16)) << "beyond the CAT's LUNs";
    EXPECT_EQ(stored(15), ranges({}));
    add(3, {{100, 10}, {500, 20}});
    (void)iot.commit();  // journals nothing here: the commit only releases the locks

    // A damaged image: what is out of order, overlapping or past the last LBA is left out.
    std::vector<uint8_t> image(1024);
    std::vector<std::pair<uint64_t, uint64_t>> const records = {
        {500, 10}, {100, 10}, {505, 3}, {~0ull - 15, 32}, {600, 1}};
    for (size_t r = 0; r < records.size(); ++r) {
        put64(image, 16 * r, records[r].first);
        put64(image, 16 * r + 8, records[r].second);
    }
    writeBlocks(store->GetIndex().GetLocationOfAsb(4), image);

    ASSERT_EQ(load(), StatusCode::Success);
    testing::internal::CaptureStdout();
    ASSERT_EQ(ast->LoadDiskPack(), StatusCode::Success);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("AST::ReadFromDisk lun 4 dropping stored lba 100"));
    holdTable();
    EXPECT_TRUE(ast->FindRange(3, 500));
    std::string const shown = listing();
    EXPECT_THAT(shown, HasSubstr("AST for LUN 3\nlba 100 num blocks 10\nlba 500 num blocks 20\n"));
    EXPECT_THAT(shown, HasSubstr("AST for LUN 4\nlba 500 num blocks 10\nlba 600 num blocks 1\n"));
}

// The listing of another task waits for the transaction that holds the table, and then shows the
// lists as that transaction left them, never a list halfway through a change.
TEST_F(Ast, TheListingWaitsForTheChangingTransactionsCommit) {
    add(0, {{2048, 1000}});
    ast->LockExtending(iot);
    ast->LockReleaseExtending();  // the hold lasts until the commit
    std::atomic<bool> listedDone{false};
    std::string listed;
    kovtest::spawnTask("tAstListing", [&] {
        std::ostringstream out;
        ast->Dump(out);
        listed = out.str();
        listedDone = true;
    });
    ASSERT_TRUE(kovtest::eventually(tableContended, 30)) << "the listing does not wait for the table's lock";
    EXPECT_FALSE(listedDone);
    ASSERT_EQ(ast->RemoveRange(0, 2048, iot), StatusCode::Success);
    add(0, {{8192, 16}});
    (void)iot.commit();  // journals nothing here: the commit only releases the locks
    ASSERT_TRUE(kovtest::eventually([&] { return listedDone.load(); }, 30));
    EXPECT_EQ(listed, "displaying AST:\nAST for LUN 0\nlba 8192 num blocks 16\ndone\n");
}

// The pack load's read of a stored list replaces the list in memory: it waits for a transaction
// that holds the table, as a listing does, so that no holder sees its list change under it.
TEST_F(Ast, ThePackLoadsReadWaitsForTheTransactionHoldingTheTable) {
    add(0, {{2048, 1000}});
    std::atomic<bool> readDone{false};
    StatusCode read = StatusCode::InternalError;
    kovtest::spawnTask("tAstRead", [&] {
        read = ast->ReadFromDisk(0);
        readDone = true;
    });
    ASSERT_TRUE(kovtest::eventually(tableContended, 30)) << "the read does not wait for the table's lock";
    EXPECT_FALSE(readDone);
    add(0, {{8192, 16}});
    (void)iot.commit();  // journals nothing here: the commit only releases the locks
    ASSERT_TRUE(kovtest::eventually([&] { return readDone.load(); }, 30));
    EXPECT_EQ(read, StatusCode::Success);
    holdTable();
    EXPECT_TRUE(ast->FindRange(0, 2048));
    EXPECT_TRUE(ast->FindRange(0, 8192)) << "read as the transaction stored it";
}

}  // namespace
