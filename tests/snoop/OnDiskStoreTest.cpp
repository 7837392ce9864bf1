/*
 * Runs the store over an in-memory zone and checks what reaches the disk when it is loaded and
 * changed: entry 7 and its index, version upgrades, the tick, range tables and bitmap areas. Many
 * tests plant bytes straight in the zone, load the store, and compare the returned status and the
 * stored blocks with what the store's own index says. Changes made through an IOTracker hold their
 * locks until its commit, which the tick test relies on. Offsets of tables and bitmaps count from
 * the entry's own block.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Tasks.h"
#include "support/ScavengerStoreFixture.h"
#include "util/ExtendingLockObject.h"

using namespace storetest;
using testing::HasSubstr;

namespace {

// The image a new index must have at that block. Its 1024 blocks match the entry's length: 0x80000
// / 512 = 1024.
std::vector<uint8_t> newIndexAt(unsigned long ownBlock) {
    OnDiskIndex index;
    index.Configure(ownBlock, 1024);
    return std::vector<uint8_t>(index.Bytes(), index.Bytes() + OnDiskIndex::kImageBytes);
}

// Byte i is seed + 7 * i modulo 256, so seed 1 starts 1, 8, 15. Different seeds keep two bitmaps
// apart when they are compared after a move.
std::vector<uint8_t> pattern(unsigned long blocks, uint8_t seed) {
    std::vector<uint8_t> bytes(blocks * 512);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = uint8_t(seed + i * 7);
    }
    return bytes;
}

class Store : public StoreTest {
  protected:
    // A loaded store over a fresh entry 7.
    void SetUp() override {
        StoreTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so the tests on this fixture
        // can count on a loaded store.
        ASSERT_EQ(load(), StatusCode::Success) << printed;
    }

    // The stored index with a header field changed, then a load.
    StatusCode reloadWith(size_t at, uint32_t value) {
        // The change goes to the zone behind the store's back; the index held in memory learns of
        // it only through the load. The rest of the stored image stays, so successive calls build
        // on one another.
        std::vector<uint8_t> index = storedIndex();
        put32(index, at, value);
        writeBlocks(ownBlock(), index);
        return load();
    }
};

TEST_F(StoreTest, APackWithoutEntrySevenGetsItAndANewIndex) {
    ASSERT_EQ(load(), StatusCode::Success) << printed;
    Zone0UserInfo const made = entry();
    EXPECT_EQ(made.version, 1u);
    EXPECT_EQ(made.length, 0x80000u);
    // The signature begins with a zero byte, so a string comparison would stop at once; all eight
    // bytes are compared instead.
    EXPECT_EQ(std::memcmp(made.userSignature, "\0TI0Z-SC", 8), 0);
    EXPECT_EQ(storedIndex(), newIndexAt(ownBlock()));
    EXPECT_EQ(store->GetIndex().GetVersion(), 4u);

    // Another record where the store's should be is replaced, never written over as it stands.
    IOTracker iot(IOTracker::ReadWrite);
    EXPECT_EQ(directory->EraseEntry(kEntry, iot), StatusCode::Success);
    // Differs from the store's own entry in both length and signature.
    directory->CreateEntry(kEntry, 1, 2048, reinterpret_cast<unsigned char const*>("OTHER-Z0"), iot);
    (void)iot.commit();  // journals nothing here: the commit only releases the locks
    ASSERT_EQ(load(), StatusCode::Success) << printed;
    EXPECT_EQ(entry().length, 0x80000u);
    EXPECT_EQ(std::memcmp(entry().userSignature, OnDiskStore::Zone0Signature, 8), 0);
    EXPECT_EQ(storedIndex(), newIndexAt(ownBlock()));
}

TEST_F(Store, AnIndexOfAnotherEntryOrSizeIsReplacedAndItsTablesForgotten) {
    struct Case {
        char const* what;
        size_t at;
        uint32_t value;
    };
    for (Case const& c : {Case{"signature", 0, 0x58585858}, Case{"own block", 12, 3},
                          Case{"total blocks", 16, 2048}, Case{"a section outside the entry", 28, 2000}}) {
        IOTracker iot(IOTracker::ReadWrite);
        // Marks a table in use before each damage. Without it the index would already equal a new
        // one, and the checks that the old tables are forgotten would prove nothing.
        ASSERT_EQ(store->AddAsb(2, iot), StatusCode::Success);
        (void)iot.commit();  // journals nothing here: the commit only releases the locks
        ASSERT_TRUE(store->GetIndex().AsbIsInUse(2));
        EXPECT_EQ(reloadWith(c.at, c.value), StatusCode::Success) << c.what << printed;
        EXPECT_EQ(storedIndex(), newIndexAt(ownBlock())) << c.what;
        EXPECT_FALSE(store->GetIndex().AsbIsInUse(2)) << c.what;
    }
}

TEST_F(Store, VersionsThreeAndFourLoadAndOthersAreRefused) {
    unsigned long offset = 0;
    IOTracker iot(IOTracker::ReadWrite);
    ASSERT_EQ(store->AddAbub(0, 1, 4, offset, iot), StatusCode::Success);
    (void)iot.commit();  // journals nothing here: the commit only releases the locks

    // The order matters. The two refused loads leave the stored record alone, version 4 then shows
    // that its count of 1 is kept, and version 3 comes last because it clears that odd count.
    EXPECT_EQ(reloadWith(8, 5), StatusCode::BadMetadata);
    EXPECT_EQ(reloadWith(8, 1), StatusCode::BadMetadata);
    EXPECT_EQ(reloadWith(8, 4), StatusCode::Success);
    EXPECT_EQ(store->GetIndex().GetNumAbubRecords(), 1u) << "version 4 keeps its count";
    EXPECT_EQ(reloadWith(8, 3), StatusCode::Success);
    EXPECT_EQ(store->GetIndex().GetNumAbubRecords(), 0u) << "an odd version-3 count is cleared";
    EXPECT_EQ(store->GetIndex().GetVersion(), 3u) << "until the bitmap container raises it";
    EXPECT_EQ(le32(storedIndex(), 8), 3u);

    // Loading a version-3 index does not raise it; this separate call does, and it writes the new
    // version to the zone.
    IOTracker raise(IOTracker::ReadOnly);
    testing::internal::CaptureStdout();
    EXPECT_EQ(store->MigrateV3Meta2V4Meta(raise), StatusCode::Success);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("CS::ODS::MigrateV3Meta2V4Meta\n"));
    (void)raise.commit();  // journals nothing here: the commit only releases the locks
    EXPECT_EQ(le32(storedIndex(), 8), 4u);
}

TEST_F(StoreTest, AnIndexThatCannotBeReadOrWrittenFailsTheLoad) {
    // The first entry of an empty directory lies at byte 4096.
    mZone->SetMediaFault(0, 8, 1, kovtest::MemoryZoneCache::WriteFault);
    EXPECT_EQ(load(), StatusCode::MediaError);
    // Lifting the fault lets the same load succeed, so the store can recover from a failed first
    // write of its index.
    mZone->ClearMediaFaults();
    ASSERT_EQ(load(), StatusCode::Success) << printed;
    // The second block of the index holds the bitmap records, so a load that reads the header
    // alone would miss this fault.
    mZone->SetMediaFault(0, ownBlock() + 1, 1, kovtest::MemoryZoneCache::ReadFault);
    IOTracker iot(IOTracker::ReadOnly);
    // Drops what the cache holds of both index blocks, so that the load has to go to the medium,
    // where the fault is.
    ASSERT_EQ(mZone->InvalidateRange(0, ownBlock(), 2, iot), StatusCode::Success);
    EXPECT_EQ(load(), StatusCode::MediaError);
}

// A version-2 store as the older layout kept it: one-block tables of {u32, u32} records (ASB n at
// 5 + n, DST n at 37 + n) and two bitmaps at 69 to 100.
class V2Store : public Store {
  protected:
    // The base class first loads a current store, which creates the entry; its index and tables
    // are then overwritten with the older layout. Sections: ASB 5 to 36, DST 37 to 68, bitmaps
    // from 69 on. The test itself does the load that converts them.
    void SetUp() override {
        Store::SetUp();
        unsigned long const own = ownBlock();
        std::vector<uint8_t> index = storedIndex();
        put32(index, 8, 2);
        put32(index, 32, 32);  // ASB section: one block per LUN
        put32(index, 37, 37);
        put32(index, 41, 32);
        // All 32 DST tables are marked in use here, and all ASB tables at byte 65 below, so the
        // conversion has to carry over each of them.
        put32(index, 45, 0xFFFFFFFF);
        put32(index, 49, 69);
        put32(index, 53, 1024 - 69);
        put32(index, 57, 2);
        put32(index, 65, 0xFFFFFFFF);
        // A record is LUN, partition, offset and block count, four bytes each. The two cover 69 to
        // 84 and 85 to 100.
        for (uint32_t r = 0; r < 2; ++r) {
            put32(index, 512 + 16 * r, 0);
            put32(index, 512 + 16 * r + 4, r + 1);
            put32(index, 512 + 16 * r + 8, 69 + 16 * r);
            put32(index, 512 + 16 * r + 12, 16);
        }
        writeBlocks(own, index);
        // Every LUN gets different numbers, so a table copied to the wrong place is noticed. In
        // the ASB block the record at byte 8 stays zero, which makes it free, and the range at
        // byte 16 must still be found behind it.
        for (uint32_t n = 0; n < 32; ++n) {
            std::vector<uint8_t> asb(512);
            put32(asb, 0, 1000 + n);
            put32(asb, 4, 10 + n);
            put32(asb, 16, 5000);  // after a free record
            put32(asb, 20, 7);
            writeBlocks(own + 5 + n, asb);
            std::vector<uint8_t> dst(512);
            put32(dst, 0, 200 + n);
            put32(dst, 4, 3);
            writeBlocks(own + 37 + n, dst);
        }
        writeBlocks(own + 69, pattern(16, 1));
        writeBlocks(own + 85, pattern(16, 2));
    }
};

// Old and new places overlap, so the order of the moves decides whether data survives. The new DST
// section, 69 to 132, covers the old bitmaps, which must leave first. ASB n goes from 5 + n to 5 +
// 2 * n: table 1 lands on blocks 7 and 8, where tables 2 and 3 were, so the tables must move from
// the last down. Checking all 32 catches a wrong order.
TEST_F(V2Store, IsConvertedInPlaceToVersionThreeKeepingEveryRange) {
    ASSERT_EQ(load(), StatusCode::Success) << printed;
    EXPECT_THAT(printed, HasSubstr("CS::ODS::MigrateV2Meta2V3Meta\n"));
    unsigned long const own = ownBlock();
    std::vector<uint8_t> const index = storedIndex();
    EXPECT_EQ(le32(index, 8), 3u);
    EXPECT_EQ(le32(index, 32), 64u);
    EXPECT_EQ(le32(index, 37), 69u);
    EXPECT_EQ(le32(index, 41), 64u);
    EXPECT_EQ(le32(index, 49), 133u);
    EXPECT_EQ(le32(index, 53), 891u);
    EXPECT_EQ(le32(index, 57), 2u);
    // Each bitmap moves up by the 64 blocks the two sections gained: 69 to 133 and 85 to 149.
    EXPECT_EQ(le32(index, 512 + 8), 133u);
    EXPECT_EQ(le32(index, 512 + 16 + 8), 149u);
    EXPECT_EQ(readBlocks(own + 133, 16), pattern(16, 1));
    EXPECT_EQ(readBlocks(own + 149, 16), pattern(16, 2));
    for (uint32_t n = 0; n < 32; ++n) {
        EXPECT_EQ(storedTable(own + 69 + 2 * n), ranges({{200 + n, 3}})) << "DST " << n;
        EXPECT_EQ(storedTable(own + 5 + 2 * n), ranges({{1000 + n, 10 + n}, {5000, 7}})) << "ASB " << n;
    }
    EXPECT_EQ(le32(index, 45), 0xFFFFFFFFu);
    EXPECT_EQ(le32(index, 65), 0xFFFFFFFFu);

    std::list<LbaRange> read;
    IOTracker iot(IOTracker::ReadOnly);
    // DST 31 is now at 69 + 62 = 131. A store still using the old layout would look at 37 + 31 =
    // 68, which has become part of ASB 31.
    ASSERT_EQ(store->ReadDstFromStore(31, read, iot), StatusCode::Success);
    EXPECT_EQ(read, ranges({{231, 3}})) << "the loaded store reads the new layout";
}

TEST_F(V2Store, BitmapsThatCannotMoveUpLeaveTheStoreUnloadable) {
    unsigned long const own = ownBlock();
    std::vector<uint8_t> index = storedIndex();
    put32(index, 512 + 16 + 8, 1024 - 64 - 16);  // the second bitmap ends 64 blocks before the end
    writeBlocks(own, index);
    EXPECT_EQ(load(), StatusCode::BadMetadata);
    EXPECT_THAT(printed, HasSubstr("!! MigrateV2Meta2V3Meta: cannot upgrade metadata, out of space !!"));
    // The whole index is compared, so it is still version 2 and both records keep their offsets.
    EXPECT_EQ(storedIndex(), index) << "nothing moved";
}

TEST_F(Store, TheTickSurvivesAReload) {
    ASSERT_EQ(store->SetTick(200), StatusCode::Success);
    // SetTick takes no tracker; the value is on disk when it returns.
    EXPECT_EQ(le32(storedIndex(), 61), 200u);
    ASSERT_EQ(load(), StatusCode::Success);
    EXPECT_EQ(store->GetTick(), 200u);
}

TEST_F(Store, TheTickWaitsForAnOpenChangeOfTheIndexAndKeepsIt) {
    IOTracker open(IOTracker::ReadWrite);
    unsigned long offset = 0;
    // Leaves the index lock with this tracker, uncommitted, so that the task below has something
    // to wait for.
    ASSERT_EQ(store->AddAbub(3, 1, 8, offset, open), StatusCode::Success);
    std::atomic<bool> done{false};
    kovtest::spawnTask("tTickTest", [&] {
        EXPECT_EQ(store->SetTick(9), StatusCode::Success);
        done = true;
    });
    ASSERT_TRUE(kovtest::eventually([] {
        std::ostringstream locks;
        ExtendingLockObject::Dump(locks, false);
        return locks.str().find("eCSDiskIndexLock") != std::string::npos;
    })) << "the tick waits for the index lock";
    EXPECT_FALSE(done);
    (void)open.commit();  // journals nothing here: the commit only releases the locks
    // The commit lets the task go on. Its write has to be finished before the stored index is
    // read, and it uses locals of this test by reference.
    ASSERT_TRUE(kovtest::eventually([&] { return done.load(); }));
    std::vector<uint8_t> const index = storedIndex();
    EXPECT_EQ(le32(index, 61), 9u);
    EXPECT_EQ(le32(index, 57), 1u) << "the open change is in the image the tick wrote";
}

TEST_F(Store, TablesStoreTheirRangesInOrderAndSkipFreeRecords) {
    unsigned long const block = store->GetIndex().GetLocationOfAsb(4);
    // Filler that an empty list must overwrite: all 1024 / 16 = 64 records have to be written, not
    // just those with ranges.
    writeBlocks(block, std::vector<uint8_t>(1024, 0xAB));
    IOTracker iot(IOTracker::ReadWrite);
    ASSERT_EQ(store->WriteAsbToStore(4, {}, iot), StatusCode::Success);
    EXPECT_EQ(readBlocks(block, 2), std::vector<uint8_t>(1024, 0)) << "64 zero records";

    std::vector<uint8_t> records(1024);
    // A count of 0 makes a record free whatever its start, so {200, 0} is skipped like {0, 0}, and
    // reading goes on to {300, 16}.
    std::vector<std::pair<uint64_t, uint64_t>> const stored = {{100, 8}, {0, 0}, {200, 0}, {300, 16}};
    for (size_t r = 0; r < stored.size(); ++r) {
        put64(records, 16 * r, stored[r].first);
        put64(records, 16 * r + 8, stored[r].second);
    }
    writeBlocks(block, records);
    // The list starts with an entry of its own, to show that reading adds to the list and does not
    // clear it.
    std::list<LbaRange> read = ranges({{1, 1}});
    ASSERT_EQ(store->ReadAsbFromStore(4, read, iot), StatusCode::Success);
    EXPECT_EQ(read, ranges({{1, 1}, {100, 8}, {300, 16}})) << "appended in record order";
    (void)iot.commit();  // journals nothing here: the commit only releases the locks

    EXPECT_EQ(store->ReadAsbFromStore(32, read, iot), StatusCode::InternalError) << "no LUN 32";
}

TEST_F(Store, BitmapAreasArePlacedMovedAndKeptInsideTheArea) {
    IOTracker iot(IOTracker::ReadWrite);
    unsigned long first = 0;
    unsigned long second = 0;
    // The two bitmaps get 133 to 134 and 135 to 136, so the first has no room to grow where it is.
    ASSERT_EQ(store->AddAbub(0, 1, 2, first, iot), StatusCode::Success);
    ASSERT_EQ(store->AddAbub(0, 2, 2, second, iot), StatusCode::Success);
    EXPECT_EQ(le32(storedIndex(), 57), 2u);
    std::vector<uint8_t> bits = pattern(4, 9);
    auto words = reinterpret_cast<unsigned int*>(bits.data());
    ASSERT_EQ(store->WriteAbubSegmentsToStore(0, 1, first, words, 2, iot), StatusCode::Success);

    // Growing the first into the second moves it; its whole bitmap goes to the new place.
    unsigned long moved = first;
    // The offset goes in as the old place and comes back as the new one, behind the second bitmap
    // at 135 + 2 = 137. All four blocks are written from the caller's words, including the two
    // that were not stored before.
    ASSERT_EQ(store->ExtendAbub(0, 1, 4, moved, words, iot), StatusCode::Success);
    EXPECT_EQ(moved, 137u);
    EXPECT_EQ(readBlocks(ownBlock() + 137, 4), bits);
    std::vector<uint8_t> back(4 * 512);
    ASSERT_EQ(store->ReadAbubFromStore(0, 1, moved, reinterpret_cast<unsigned int*>(back.data()), 4, iot),
              StatusCode::Success);
    EXPECT_EQ(back, bits);

    // No room: nothing is written and the bitmap stays where it is.
    std::vector<uint8_t> const index = storedIndex();
    // Empties the zone's record of requests, so that the check below sees only what the refused
    // calls do.
    mZone->Take();
    unsigned long stays = second;
    testing::internal::CaptureStdout();
    // 2000 blocks exceed the whole area of 891. Of the next two calls, offset 0 would touch the
    // index itself, and 1020 + 5 = 1025 passes the end by one block.
    EXPECT_EQ(store->ExtendAbub(0, 2, 2000, stays, words, iot), StatusCode::InternalError);
    EXPECT_EQ(store->ReadAbubFromStore(0, 1, 0, words, 1, iot), StatusCode::InternalError)
        << "over the index";
    EXPECT_EQ(store->WriteAbubSegmentsToStore(0, 1, 1020, words, 5, iot), StatusCode::InternalError)
        << "past the end";
    std::string const traced = testing::internal::GetCapturedStdout();
    EXPECT_THAT(traced, HasSubstr("outside the ABUB store"));
    EXPECT_EQ(stays, second);
    EXPECT_TRUE(mZone->Take().empty()) << "nothing reached the zone";
    EXPECT_EQ(storedIndex(), index);

    // The store reports success for a pair without a record, where the index alone answers that no
    // change is required.
    EXPECT_EQ(store->RemoveAbub(7, 7, iot), StatusCode::Success);
    EXPECT_EQ(mZone->WrittenSectors(), 0u) << "no record, nothing written";
    ASSERT_EQ(store->RemapAbub(0, 2, 5, iot), StatusCode::Success);
    ASSERT_EQ(store->RemoveAbub(0, 1, iot), StatusCode::Success);
    (void)iot.commit();  // journals nothing here: the commit only releases the locks
    std::vector<uint8_t> const after = storedIndex();
    // Of the two records, the remapped one is left. It is now record 0, with its partition number
    // at byte 4 of the record.
    EXPECT_EQ(le32(after, 57), 1u);
    EXPECT_EQ(le32(after, 512 + 4), 5u);
}

}  // namespace
