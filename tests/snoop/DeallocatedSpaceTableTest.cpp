/*
 * Runs the per-LUN tables of freed LBA ranges against a store on a test pack and checks them in
 * three places: the image on disk, the printout of the table in memory and the console command's
 * output. The fixture loads a store, creates 16 tables and keeps LUN 0's locked under one
 * transaction, so tests can add and remove ranges directly. A test that reloads the store or runs
 * an adding or removing command first calls release(), which gives those locks back. The
 * scavenger's wake-up is polled without waiting to see whether an add signalled it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "cat/CATManager.h"
#include "snoop/ClusterScavenger.h"
#include "snoop/DeallocatedSpaceTable.h"
#include "support/ScavengerStoreFixture.h"

using namespace storetest;
using testing::HasSubstr;

namespace {

class Dst : public StoreTest {
  protected:
    // A fresh store with the tables of LUNs 0 to 15, each created in a transaction of its own, and
    // LUN 0's table held for the test's transaction as the host write monitor holds it.
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_EQ(load(), StatusCode::Success) << printed;
        createTables();
        // The container is locked before its table and release() unlocks in the opposite order;
        // both locks are taken in the transaction that later adds and removes run in.
        container->LockExtending(iot);
        table = container->GetDeallocatedSpaceTable(0);
        table->LockExtending(iot);
        // Uses up a wake-up left pending by earlier work, so that one seen later in a test comes
        // from that test's own add.
        scavenger->WaitForWakeUp(NO_WAIT);
    }
    void TearDown() override {
        release();
        StoreTest::TearDown();
    }

    void createTables() {
        for (unsigned long lun = 0; lun < 16; ++lun) {
            // The local name hides the fixture's load() inside this loop.
            IOTracker load(IOTracker::ReadOnly);
            container->LockAndAddDeallocatedSpaceTable(lun, load);
            (void)load.commit();  // journals nothing here: the commit only releases the locks
        }
    }
    // May be called twice: the null table marks the locks as given back, so TearDown does nothing
    // after a test that released early.
    void release() {
        if (table != nullptr) {
            table->LockReleaseExtending();
            container->LockReleaseExtending();
            (void)iot.commit();  // journals nothing here: the commit only releases the locks
            table = nullptr;
        }
    }

    std::list<LbaRange> stored(unsigned long lun) {
        return storedTable(store->GetIndex().GetLocationOfDst(lun));
    }
    // The table's ranges in memory, read from its printout.
    std::list<LbaRange> held(unsigned long lun) {
        // The printout has four words a range, as in "LBA 100 numBlocks 50". The loop drops the
        // two labels, keeps the two numbers and ends at the first incomplete group, so an empty
        // table gives an empty list.
        std::ostringstream printout;
        printout << *container->GetDeallocatedSpaceTable(lun);
        std::istringstream lines(printout.str());
        std::list<LbaRange> list;
        std::string lba;
        std::string numBlocks;
        LbaRange range;
        while (lines >> lba >> range.start >> numBlocks >> range.numBlocks) {
            list.push_back(range);
        }
        return list;
    }

    DeallocatedSpaceTableContainer* const container = DeallocatedSpaceTableContainer::GetInstance();
    ClusterScavenger* const scavenger = ClusterScavenger::GetInstance();
    DeallocatedSpaceTable* table = nullptr;
    IOTracker iot{IOTracker::ReadWrite};
};

TEST_F(Dst, AddedRangesMergeAreStoredAndWakeTheScavenger) {
    table->AddLbaRange(LbaRange(100, 50), iot);
    EXPECT_TRUE(scavenger->WaitForWakeUp(NO_WAIT));
    // The first range covers 100 to 149, so this one starts right at its end and the two become
    // 100 to 199.
    table->AddLbaRange(LbaRange(150, 50), iot);
    EXPECT_EQ(stored(0), ranges({{100, 100}})) << "one record";
    EXPECT_EQ(table->GetLbaRange(), LbaRange(100, 100));

    // Cutting 120 to 129 out of 100 to 199 leaves 20 blocks before and 70 after. In both removals
    // here the expected result equals the number of ranges held before the call: 1, then 2.
    EXPECT_EQ(table->RemoveLbaRange(LbaRange(120, 10), iot), 1u);
    EXPECT_EQ(stored(0), ranges({{100, 20}, {130, 70}}));
    mZone->Take();
    EXPECT_EQ(table->RemoveLbaRange(LbaRange(500, 10), iot), 2u);
    EXPECT_EQ(mZone->WrittenSectors(), 0u) << "nothing written";

    scavenger->WaitForWakeUp(NO_WAIT);
    // The ranges that touch, 1000 to 1007 and 1008 to 1015, are not neighbours in the list, so the
    // merge may not depend on the input's order.
    table->AddLbaRanges({{1000, 8}, {2000, 8}, {1008, 8}}, iot);
    EXPECT_TRUE(scavenger->WaitForWakeUp(NO_WAIT));
    EXPECT_FALSE(scavenger->WaitForWakeUp(NO_WAIT)) << "once for the list";
    EXPECT_EQ(stored(0), ranges({{100, 20}, {130, 70}, {1000, 16}, {2000, 8}}));
}

TEST_F(Dst, EachLoadReadsStoredRangesBackAndCreatesMissingTables) {
    table->AddLbaRanges({{300, 16}, {100, 8}}, iot);
    release();
    for (unsigned long lun = 0; lun < 16; ++lun) {
        EXPECT_TRUE(store->GetIndex().DstIsInUse(lun)) << lun;
        EXPECT_TRUE(container->HasDeallocatedSpaceTable(lun)) << lun;
    }
    EXPECT_FALSE(container->HasDeallocatedSpaceTable(16));
    EXPECT_FALSE(container->DeallocatedSpaceTableIsEmpty(0));
    EXPECT_TRUE(container->DeallocatedSpaceTableIsEmpty(2));
    EXPECT_FALSE(store->GetIndex().DstIsInUse(16));
    EXPECT_EQ(stored(15), ranges({})) << "an empty image";

    // LUN 1's image damaged: a range passing the last LBA is left out.
    std::vector<uint8_t> image(1024);
    put64(image, 0, 700);
    put64(image, 8, 4);
    // The start is 2^64 - 2, so 9 blocks would run past the largest 64-bit LBA, while the 4 blocks
    // at 700 before it are valid and have to survive.
    put64(image, 16, ~0ull - 1);
    put64(image, 24, 9);
    writeBlocks(store->GetIndex().GetLocationOfDst(1), image);

    ASSERT_EQ(load(), StatusCode::Success);
    testing::internal::CaptureStdout();
    createTables();
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("DST::ReadFromStore lun 1 dropping stored lba"));
    EXPECT_EQ(held(0), ranges({{100, 8}, {300, 16}}));
    EXPECT_EQ(held(1), ranges({{700, 4}}));
}

TEST_F(Dst, TheConsoleAddsAndRemovesInATransactionOfItsOwn) {
    table->AddLbaRange(LbaRange(1000, 10), iot);
    // The command takes the locks in its own transaction, so the test's have to be gone first.
    release();
    EXPECT_EQ(run("dst add 0 100 50"),
              "adding lba range 100-149 to lun 0\nDST:\n"
              "LBA 100 numBlocks 50\nLBA 1000 numBlocks 10\n");
    EXPECT_EQ(stored(0), ranges({{100, 50}, {1000, 10}}));
    // Numbers are read with their C prefixes: 0x64 is 100 and octal 062 is 50, the range added
    // above.
    EXPECT_EQ(run("dst rm 0 0x64 062"),
              "removing lba range 100-149 from lun 0\nDST:\nLBA 1000 numBlocks 10\n");
    EXPECT_EQ(stored(0), ranges({{1000, 10}})) << "as it was";
    EXPECT_EQ(run("dst add 40 1 1"), "lun 40 not present\n");
    EXPECT_THAT(run("dst help"), HasSubstr("kov dst rm <lun> <lba> <numblocks>\n"));
    CATLookupTable* const cat = CATManager::GetInstance()->GetCATLookupTable();
    ASSERT_EQ(cat->EnsureLUNsInit(1), StatusCode::Success);
    std::string const all = run("dst");
    EXPECT_THAT(all, HasSubstr("showing DSTs for all active LUNs\nLun 0\nLBA 1000 numBlocks 10\nLun 1\n"));
    EXPECT_THAT(all, testing::EndsWith("done\n"));
    if (!cat->HasLunBeenUsed(15)) {
        EXPECT_THAT(all, testing::Not(HasSubstr("Lun 15"))) << "a LUN without CAT zones is not shown";
    }
    EXPECT_EQ(run("dst frob"), "");
}

TEST_F(Dst, MoreThanSixtyFourDisjointRangesStoreTheFirstAndKeepTheRestInMemory) {
    std::list<LbaRange> freed;
    for (uint64_t n = 0; n < 70; ++n) {
        freed.emplace_back(1000 * n, 10);  // never touching: no merge
    }
    testing::internal::CaptureStdout();
    table->AddLbaRanges(freed, iot);
    EXPECT_THAT(
        testing::internal::GetCapturedStdout(),
        HasSubstr("DST of lun 0 holds 70 ranges: the first 64 are stored, the rest is kept in memory only"));
    // Ranges 0 to 63, the last one starting at LBA 63000; the six from 64000 to 69000 are the ones
    // a reload loses.
    std::list<LbaRange> const first(freed.begin(), std::next(freed.begin(), 64));
    EXPECT_EQ(stored(0), first);
    release();
    EXPECT_EQ(held(0), freed) << "all 70 in memory";

    ASSERT_EQ(load(), StatusCode::Success);
    createTables();
    EXPECT_EQ(held(0), first) << "a restart keeps what was stored; the rest is not reclaimed";
}

}  // namespace
