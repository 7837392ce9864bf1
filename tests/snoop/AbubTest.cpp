/*
 * Follows a bitmap with one flag per block from setting all its flags through host writes, the
 * scavenger's walk and clearing to a reload, and ends with a bitmap the store had no room for. The
 * tests compare the flags and segment counts in memory with the words stored in the bitmap's area
 * and with the log of store blocks written. Reading that log, or the scavenger's wake-up, uses it
 * up, so a check sees only what happened since the previous one. Changes run in a transaction that
 * holds the bitmap's lock until it commits, which decides when another task can look.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "AbubFixture.h"
#include "platform/Tasks.h"
#include "support/Helpers.h"

using namespace abubtest;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Not zero, so that an LBA taken for a flag number shows: LBA 6000 is flag 5000.
constexpr unsigned long long kMapStart = 1000;

// A bitmap of one flag per block over the map [1000, 1000 + 8193): two segments, three store blocks.
class Bitmap : public AbubTest {
  protected:
    void SetUp() override {
        AbubTest::SetUp();
        ASSERT_EQ(addBbub(0, 1, rangesOf({{kMapStart, 8193}})), 1);
        bitmap = &abub(0, 1);
        location = locationOf(*bitmap);
        // Adding the bitmap may itself write and wake the scavenger; both are used up here so that
        // the tests see only their own effects.
        mZone->Take();
        scavenger->WaitForWakeUp(NO_WAIT);
    }

    // Whether the bitmap's lock is held: a task asking for its counts waits (countsDone tells when
    // it got them).
    bool countsWait() {
        countsDone = false;
        // The task uses the fixture's members, so a caller must free the lock and wait for
        // countsDone before the test ends.
        kovtest::spawnTask("tCounts", [this] {
            counts(*bitmap);
            countsDone = true;
        });
        bool const waited = kovtest::eventually([] { return contended("eAbubLock0:1"); }, 2);
        return waited && !countsDone;
    }

    // Belongs to the container, so it must be fetched again once the container has been unloaded.
    Abub* bitmap = nullptr;
    uint32_t location = 0;
    // Atomic because the counting task sets it while the test's task polls it.
    std::atomic<bool> countsDone{false};
};

TEST_F(Bitmap, SetAllFlagsFillsTheSegmentsAndWritesTheWholeArea) {
    EXPECT_EQ(numBits(*bitmap), 8193u);
    EXPECT_EQ(capacityOf(*bitmap), 3u);
    EXPECT_EQ(areaBlocksOf(*bitmap), 3u);
    EXPECT_THAT(counts(*bitmap), ElementsAre(0u, 0u));

    underContainer([&](IOTracker& iot) {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&bitmap->Lock(), iot);
        bitmap->SetAllFlags(iot);
        return 0;
    });
    // A segment counts 8192 flags, so flag 8192 is alone in the second one.
    EXPECT_THAT(counts(*bitmap), ElementsAre(8192u, 1u));
    EXPECT_THAT(writtenBlocks(), ElementsAre(location, location + 1, location + 2));
    EXPECT_TRUE(scavenger->WaitForWakeUp(NO_WAIT));
    std::vector<uint32_t> const stored = storedWords(*bitmap);
    // Word 255 holds flags 8160 to 8191, and word 256 starts with flag 8192.
    EXPECT_EQ(stored[255], 0xFFFFFFFFu);
    EXPECT_EQ(stored[256], 1u) << "flag 8192 and nothing past it";
    EXPECT_EQ(stored[257], 0u);
}

TEST_F(Bitmap, HostWritesSetTheirFlagsAndWriteOnlyTheBlocksHoldingThem) {
    struct Case {
        char const* what;
        LbaRange range;
        // A store block holds 4096 flags: flag 4095 is in block 0, flags 4096 and 5000 are in
        // block 1 and flag 8192 is in block 2.
        std::vector<uint64_t> blocks;  // relative to the area
        std::vector<unsigned int> counts;
        bool wakes;
    } const cases[] = {
        {"flag 5000", {kMapStart + 5000, 1}, {1}, {1, 0}, true},
        {"flag 5000 again", {kMapStart + 5000, 1}, {}, {1, 0}, false},
        {"flags 4095 and 4096", {kMapStart + 4095, 2}, {0, 1}, {3, 0}, true},
        {"before the map", {500, 10}, {}, {3, 0}, false},
        {"past the map", {kMapStart + 8193, 5}, {}, {3, 0}, false},
        {"over the map's end", {kMapStart + 8190, 10}, {1, 2}, {5, 1}, true},
    };
    // The cases share one bitmap, so their order matters and the counts add up. The last range
    // covers flags 8190 to 8199 but is cut at 8192: two flags join the three in segment 0, and one
    // goes to segment 1.
    for (Case const& c : cases) {
        hostWrote(*bitmap, c.range);
        std::vector<uint64_t> expected;
        for (uint64_t block : c.blocks) {
            expected.push_back(location + block);
        }
        EXPECT_EQ(writtenBlocks(), expected) << c.what;
        EXPECT_EQ(counts(*bitmap), c.counts) << c.what;
        EXPECT_EQ(scavenger->WaitForWakeUp(NO_WAIT), c.wakes) << c.what;
    }
    {
        // The braces release the lock before storedWords asks for it shared.
        ExtendingLockObject::ExclusiveLockInstance hold(&bitmap->Lock());
        EXPECT_EQ(bitmap->SetFlag(5000), 1u) << "already set";
    }
    std::vector<uint32_t> const stored = storedWords(*bitmap);
    for (unsigned int bit : {4095u, 4096u, 5000u, 8190u, 8192u}) {
        EXPECT_TRUE(bitOf(stored, bit)) << bit;
    }
    EXPECT_FALSE(bitOf(stored, 4094));
}

TEST_F(Bitmap, TheScavengersWalkStopsAtTheBitmapsEndAndCrossesSegments) {
    hostWrote(*bitmap, {kMapStart + 3, 1});
    // Flag 8192 is offset 0 of segment 1, the only flag there.
    hostWrote(*bitmap, {kMapStart + 8192, 1});
    struct Case {
        unsigned int segment;
        unsigned int offset;
        bool found;
        unsigned int foundOffset;
    } const cases[] = {
        {0, 0, true, 3}, {0, 3, true, 3}, {0, 4, false, 8192}, {1, 0, true, 0}, {1, 1, false, 1}};
    // The walk's steps ask that the caller hold the bitmap's lock, as the scavenger does.
    ExtendingLockObject::ExclusiveLockInstance walk(&bitmap->Lock());
    // When no set flag is left in the segment, the offset found is the segment's size: 8192 for
    // the first, 1 for the second.
    for (Case const& c : cases) {
        // A value no case expects, so an offset left unwritten fails the check.
        unsigned int found = 99;
        unsigned long long lba = 0;
        unsigned long blocks = 0;
        EXPECT_EQ(bitmap->GetNextSetFlag(c.segment, c.offset, found, lba, blocks), c.found)
            << c.segment << ":" << c.offset;
        EXPECT_EQ(found, c.foundOffset) << c.segment << ":" << c.offset;
        if (c.found) {
            EXPECT_EQ(lba, kMapStart + 8192 * c.segment + c.foundOffset);
            EXPECT_EQ(blocks, 1u);
        }
    }
    unsigned long long lba = 0;
    unsigned long blocks = 0;
    EXPECT_TRUE(bitmap->GetNextFlag(0, 8191, lba, blocks));
    EXPECT_EQ(lba, kMapStart + 8192) << "the first flag of the next segment";
    EXPECT_FALSE(bitmap->GetNextFlag(1, 0, lba, blocks)) << "flag 8192 is the last";
}

TEST_F(Bitmap, BlocksAreDoneClearsAndCommitsUnlessClustersWereSkipped) {
    hostWrote(*bitmap, {kMapStart + 5000, 1});
    mZone->Take();
    {
        IOTracker step(IOTracker::ReadWrite);
        bitmap->LockExtending(step);
        // With clusters skipped the flag must stay, as its blocks still need work; nothing is
        // written and the transaction is left open.
        bitmap->BlocksAreDone(LbaRange(kMapStart + 5000, 1), true, step);
        bitmap->LockReleaseExtending();
        // Looks on behalf of the transaction, which still holds the lock after
        // LockReleaseExtending; a look without it would wait.
        EXPECT_TRUE(flagSet(*bitmap, 5000, step));
        EXPECT_TRUE(writtenBlocks().empty());
        EXPECT_TRUE(countsWait()) << "not committed: the lock stays with the step";
        (void)step.commit();
        ASSERT_TRUE(kovtest::eventually([&] { return countsDone.load(); }));
    }
    IOTracker step(IOTracker::ReadWrite);
    bitmap->LockExtending(step);
    // Without a skip, BlocksAreDone clears the flag, writes its block and commits the transaction
    // itself, so the looks below need no transaction. Flag 5000 is in the area's second block,
    // hence location + 1.
    bitmap->BlocksAreDone(LbaRange(kMapStart + 5000, 1), false, step);
    bitmap->LockReleaseExtending();
    EXPECT_FALSE(flagSet(*bitmap, 5000));
    EXPECT_THAT(counts(*bitmap), ElementsAre(0u, 0u)) << "committed: the lock is free at once";
    EXPECT_THAT(writtenBlocks(), ElementsAre(location + 1));
    EXPECT_FALSE(bitOf(storedWords(*bitmap), 5000));
}

TEST_F(Bitmap, ARestartReadsTheFlagsAndCountsBack) {
    // One flag in each of the three store blocks, so the reload has to read the whole area; the
    // counts are 2 and 1.
    for (unsigned long long bit : {3ull, 4100ull, 8192ull}) {
        hostWrote(*bitmap, {kMapStart + bit, 1});
    }
    std::vector<unsigned int> const before = counts(*bitmap);
    // The store and the container loaded again; what the bitmap's load traced.
    auto restart = [&] {
        container->UnloadDiskPack();
        EXPECT_EQ(load(), StatusCode::Success) << printed;
        EXPECT_EQ(container->LoadDiskPack(), StatusCode::Success);
        testing::internal::CaptureStdout();
        // Answers 0 because the store already has a record for this lun and partition, where a new
        // bitmap answers 1.
        EXPECT_EQ(addBbub(0, 1, rangesOf({{kMapStart, 8193}})), 0) << "loaded";
        bitmap = &abub(0, 1);
        return unstamped(testing::internal::GetCapturedStdout());
    };
    restart();
    EXPECT_EQ(locationOf(*bitmap), location);
    EXPECT_EQ(counts(*bitmap), before);
    for (unsigned int bit = 0; bit < 8193; ++bit) {
        EXPECT_EQ(flagSet(*bitmap, bit), bit == 3 || bit == 4100 || bit == 8192) << bit;
    }

    // A read that fails leaves a bitmap that agrees with its counts: nothing set.
    {
        // Drops the cached copies of the area first, since a read served from the cache would not
        // meet the media fault set below.
        IOTracker drop(IOTracker::ReadOnly);
        ASSERT_EQ(mZone->InvalidateRange(0, ownBlock() + location, 3, drop), StatusCode::Success);
    }
    mZone->SetMediaFault(0, ownBlock() + location, 1, kovtest::MemoryZoneCache::ReadFault);
    EXPECT_THAT(restart(), HasSubstr("error reading abub from disk at lun 0 partition 1 : code "));
    mZone->ClearMediaFaults();
    // Only the first of the three blocks fails, yet flags 4100 and 8192 in the other two are gone
    // as well: a partly read bitmap is not kept.
    EXPECT_THAT(counts(*bitmap), ElementsAre(0u, 0u));
    EXPECT_FALSE(flagSet(*bitmap, 3));
}

// The store holds 32 bitmaps; one more lives in memory only and never writes over the index.
TEST_F(AbubTest, ABitmapWithoutAStoreAreaKeepsItsFlagsInMemory) {
    // Uses up the 32 places, so the next bitmap gets no area.
    for (unsigned int p = 0; p < 32; ++p) {
        ASSERT_EQ(addBbub(1, p, rangesOf({{10000ull * p, 10}})), 1);
    }
    testing::internal::CaptureStdout();
    // Still answers 1: the bitmap is added and usable although the store refused it.
    EXPECT_EQ(addBbub(2, 0, rangesOf({{1000, 5000}})), 1);
    EXPECT_THAT(unstamped(testing::internal::GetCapturedStdout()),
                HasSubstr("error adding abub to disk at lun 2 partition 0 : code "));
    Abub& homeless = abub(2, 0);
    EXPECT_EQ(locationOf(homeless), Abub::kNoLocation);

    // The whole entry is kept for comparison, so a stray write anywhere in it shows, the index
    // included.
    std::vector<uint8_t> const entryBefore = readBlocks(ownBlock(), OnDiskStore::kEntryBytes / 512);
    mZone->Take();
    hostWrote(homeless, {1000, 1});
    hostWrote(homeless, {1000 + 4500, 2});
    EXPECT_TRUE(scavenger->WaitForWakeUp(NO_WAIT));
    EXPECT_EQ(storetest::run("abub setbit 2 0 7"), "setting bit 7 in abub for lun 2 partition 0\n");
    EXPECT_TRUE(writtenBlocks().empty());
    EXPECT_EQ(readBlocks(ownBlock(), OnDiskStore::kEntryBytes / 512), entryBefore) << "entry 7 untouched";
    EXPECT_TRUE(flagSet(homeless, 0));
    EXPECT_TRUE(flagSet(homeless, 4501));
    // Flag 0, flags 4500 and 4501 from the two host writes, and flag 7 from the command; 5000
    // flags fit in one segment, so there is one count.
    EXPECT_THAT(counts(homeless), ElementsAre(4u));
    EXPECT_TRUE(flagSet(homeless, 7));
    IOTracker iot(IOTracker::ReadWrite);
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&homeless.Lock(), iot);
        // A direct write reports the lack of an area as a status, where the host writes above went
        // on without one.
        EXPECT_EQ(homeless.WriteToDisk(0, 1, iot), StatusCode::CS_OnDiskMetadataOutOfSpace);
    }
    (void)iot.commit();  // journals nothing here: the commit only releases the locks
}

}  // namespace
