#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "AbubFixture.h"
#include "hostfs/MasterBootRecord.h"
#include "hostfs/PartitionManager.h"
#include "platform/Memory.h"
#include "platform/Tasks.h"
#include "support/Helpers.h"
#include "util/DrivePackInfo.h"

using namespace abubtest;
using storetest::put32;
using storetest::run;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

class Container : public AbubTest {
  protected:
    // The container and the store as a restart finds them: the store loaded again, the container
    // loaded with the index's records unclaimed.
    void restart() {
        container->UnloadDiskPack();
        ASSERT_EQ(load(), StatusCode::Success) << printed;
        ASSERT_EQ(container->LoadDiskPack(), StatusCode::Success);
    }
    // A new, empty store in entry 7 (a pack that never held one).
    void newStore() {
        IOTracker iot(IOTracker::ReadWrite);
        EXPECT_EQ(directory->EraseEntry(kEntry, iot), StatusCode::Success);
        (void)iot.commit();  // journals nothing here: the commit only releases the locks
        restart();
    }
    StatusCode removeUnloaded() {
        return underContainer([&](IOTracker& iot) { return container->RemoveUnloadedRecords(iot); });
    }
    bool stored(unsigned long lun, unsigned int partition) {
        return store->GetIndex().AbubIsInUse(lun, partition);
    }
    static unsigned long heapBytes() {
        MEM_PART_STATS stats{};
        memInfoGet(&stats);
        return stats.numBytesAlloc;
    }
    // LUN 0's partition table: partitions 0 and 1, of one block each, whose bitmaps "abub" shows.
    void addPartitionTable() {
        PartitionManager& partitions = PartitionManager::GetInstance();
        ASSERT_EQ(partitions.LoadDiskPack(), StatusCode::Success);
        partitions.AddMpt(0, Mpt());
        for (unsigned n = 0; n < 2; ++n) {
            uint8_t entry[16] = {};
            entry[4] = 0x07;             // in use
            entry[8] = uint8_t(63 + n);  // first block
            entry[12] = 1;               // one block
            MptRecord record;
            std::memcpy(static_cast<void*>(&record), entry, sizeof entry);
            partitions.AddPriMptRecord(0, n, record);
        }
    }
    // Removes bitmaps in one transaction as a host write's parse does, the transaction committed.
    void removeIn(IOTracker& iot, std::vector<unsigned int> const& partitions) {
        container->LockExtending(iot);
        for (unsigned int p : partitions) {
            container->RemoveAbub(0, p, iot);
        }
        container->LockReleaseExtending();
        (void)iot.commit();
    }
};

TEST_F(Container, KeysHoldTheLunAboveThePartitionAndATakenKeyIsRefused) {
    EXPECT_EQ(AbubContainer::MakeLunPartitionHash(2, 5), (2ul << 16) | 5);
    unsigned long lun = 0;
    unsigned int partition = 0;
    AbubContainer::GetLunandPartitionFromHash((2ul << 16) | 5, lun, partition);
    EXPECT_EQ(lun, 2u);
    EXPECT_EQ(partition, 5u);

    ASSERT_EQ(addBbub(2, 5, rangesOf({{1000, 40}})), 1);
    hostWrote(abub(2, 5), {1003, 1});
    testing::internal::CaptureStdout();
    EXPECT_EQ(addBbub(2, 5, rangesOf({{9000, 4}}), true), 0);
    EXPECT_THAT(unstamped(testing::internal::GetCapturedStdout()),
                HasSubstr("unexpected CS: trying to add abub to container where we already have one\n"));
    EXPECT_EQ(numBits(abub(2, 5)), 40u) << "the bitmap there stays as it was";
    EXPECT_THAT(counts(abub(2, 5)), ElementsAre(1u));
}

TEST_F(Container, APackLoadReattachesClaimedBitmapsAndFreesTheOthers) {
    ASSERT_EQ(addBbub(0, 1, rangesOf({{1000, 40}})), 1);
    ASSERT_EQ(addBbub(0, 2, rangesOf({{2000, 40}})), 1);
    hostWrote(abub(0, 1), {1007, 1});
    restart();
    monitor->markPackLoadInProgress(true);  // as the load marks its start
    EXPECT_EQ(addBbub(0, 1, rangesOf({{1000, 40}})), 0) << "loaded";
    EXPECT_TRUE(flagSet(abub(0, 1), 7));
    EXPECT_THAT(counts(abub(0, 1)), ElementsAre(1u));

    // A volume whose bitmap the store should have held gets every flag set.
    EXPECT_EQ(addBbub(0, 5, rangesOf({{5000, 40}})), 1);
    EXPECT_THAT(counts(abub(0, 5)), ElementsAre(40u));
    monitor->markPackLoadInProgress(false);

    EXPECT_EQ(removeUnloaded(), StatusCode::Success);
    EXPECT_TRUE(stored(0, 1));
    EXPECT_FALSE(stored(0, 2)) << "nobody claimed it";
    EXPECT_TRUE(stored(0, 5));
    EXPECT_EQ(store->GetIndex().GetNumAbubRecords(), 2u);
    EXPECT_EQ(storetest::le32(storedIndex(), 57), 2u) << "written";
}

// A version-3 store resets the flags its rules name, then becomes version 4.
TEST_F(Container, AVersionThreeStoreResetsFlagsAsItsRulesSayAndBecomesVersionFour) {
    struct Case {
        char const* what;
        unsigned long lun;
        bool corruption;
        bool allSet;
    } const cases[] = {
        {"a new bitmap met a missing record", 0, true, true},
        {"the last bitmap loaded is on LUN 1", 1, false, true},
        {"neither", 0, false, false},
    };
    for (Case const& c : cases) {
        newStore();
        ASSERT_EQ(addBbub(c.lun, 1, rangesOf({{1000, 40}})), 1);
        ASSERT_EQ(addBbub(c.lun, 2, rangesOf({{2000, 40}})), 1) << "a version-3 count must be even";
        hostWrote(abub(c.lun, 1), {1003, 1});
        std::vector<uint8_t> index = storedIndex();
        put32(index, 8, 3);
        writeBlocks(ownBlock(), index);
        restart();
        ASSERT_EQ(store->GetIndex().GetVersion(), 3u);
        monitor->markPackLoadInProgress(true);  // as the load marks its start
        EXPECT_EQ(addBbub(c.lun, 1, rangesOf({{1000, 40}})), 0) << c.what;
        if (c.corruption) {
            EXPECT_EQ(addBbub(c.lun, 9, rangesOf({{9000, 8}})), 1) << c.what;
        }
        monitor->markPackLoadInProgress(false);
        testing::internal::CaptureStdout();
        EXPECT_EQ(removeUnloaded(), StatusCode::Success) << c.what;
        std::string const traced = unstamped(testing::internal::GetCapturedStdout());
        EXPECT_EQ(counts(abub(c.lun, 1)), std::vector<unsigned int>{c.allSet ? 40u : 1u}) << c.what;
        EXPECT_EQ(traced.find("setting all bits in ABUB lun " + std::to_string(c.lun) + " partition 1\n") !=
                      std::string::npos,
                  c.allSet)
            << c.what;
        EXPECT_EQ(storetest::le32(storedIndex(), 8), 4u) << c.what;
    }
}

// A removed bitmap may still have its lock extended to the removing transaction: it is deleted
// only when that transaction asks, after its commit, and every bitmap it removed goes then.
TEST_F(Container, RemovedBitmapsLastUntilTheirOwnTransactionErasesThem) {
    constexpr unsigned long kFlags = 600000;  // 75 KB of words each
    for (unsigned int p = 1; p <= 3; ++p) {
        ASSERT_EQ(addBbub(0, p, rangesOf({{1000000ull * p, kFlags}})), 1);
    }
    Abub* const first = &abub(0, 1);
    IOTracker remover(IOTracker::ReadWrite);
    removeIn(remover, {1});
    EXPECT_FALSE(container->HasAbub(0, 1));
    EXPECT_FALSE(stored(0, 1)) << "its store area is freed with the removing transaction";

    unsigned long const held = heapBytes();
    IOTracker other(IOTracker::ReadWrite);
    container->LockAndEraseAbub(other);
    EXPECT_EQ(numBits(*first), kFlags) << "still alive";
    EXPECT_GT(heapBytes() + kFlags / 8 / 2, held);
    container->LockAndEraseAbub(remover);
    EXPECT_LT(heapBytes() + kFlags / 8 / 2, held) << "deleted";

    IOTracker both(IOTracker::ReadWrite);
    removeIn(both, {2, 3});
    unsigned long const heldBoth = heapBytes();
    container->LockAndEraseAbub(both);
    EXPECT_LT(heapBytes() + kFlags / 8 * 3 / 2, heldBoth) << "both deleted";
    EXPECT_EQ(store->GetIndex().GetNumAbubRecords(), 0u);
    (void)other.commit();
}

TEST_F(Container, ARemapMovesTheKeyAndTheStoredRecord) {
    ASSERT_EQ(addBbub(0, 3, rangesOf({{1000, 40}})), 1);
    ASSERT_EQ(addBbub(0, 5, rangesOf({{5000, 40}})), 1);
    hostWrote(abub(0, 3), {1003, 1});
    IOTracker iot(IOTracker::ReadWrite);
    container->LockExtending(iot);
    container->RemapAbub(0, 3, 4, iot);
    EXPECT_FALSE(container->HasAbubNoLock(0, 3));
    ASSERT_TRUE(container->HasAbubNoLock(0, 4));
    EXPECT_EQ(abub(0, 4).GetPartition(), 4u);
    EXPECT_TRUE(flagSet(abub(0, 4), 3, iot));
    EXPECT_TRUE(stored(0, 4));
    EXPECT_FALSE(stored(0, 3));

    // Onto a number that has a bitmap: that one is removed with its record, not left behind.
    container->RemapAbub(0, 4, 5, iot);
    EXPECT_TRUE(flagSet(abub(0, 5), 3, iot));
    EXPECT_EQ(store->GetIndex().GetNumAbubRecords(), 1u);
    container->RemapAbub(0, 7, 8, iot);
    EXPECT_FALSE(container->HasAbubNoLock(0, 8)) << "no bitmap: nothing happens";
    container->LockReleaseExtending();
    (void)iot.commit();
    container->LockAndEraseAbub(iot);
    EXPECT_EQ(storetest::le32(storedIndex(), 512 + 4), 5u);
}

// An unload empties the container: the next pack's load finds no bitmap of the last one.
TEST_F(Container, AnUnloadLeavesNothingForTheNextPack) {
    ASSERT_EQ(addBbub(0, 1, rangesOf({{1000, 40}}), true), 1);
    monitor->UnloadDiskPack();
    EXPECT_FALSE(container->HasAbub(0, 1));

    IOTracker iot(IOTracker::ReadWrite);
    EXPECT_EQ(directory->EraseEntry(kEntry, iot), StatusCode::Success);
    (void)iot.commit();  // journals nothing here: the commit only releases the locks
    ASSERT_EQ(load(), StatusCode::Success) << printed;
    SystemDrivePackInfo.SetMaxLBA((uint64_t{1} << 21) - 1);  // the pack's CAT sets it
    StatusCode const loaded = monitor->LoadDiskPack();
    SystemDrivePackInfo.UnsetMaxLBA();
    ASSERT_EQ(loaded, StatusCode::Success);
    EXPECT_FALSE(monitor->packLoadInProgress());
    testing::internal::CaptureStdout();
    EXPECT_EQ(addBbub(0, 1, rangesOf({{1000, 40}})), 1) << "a new bitmap";
    EXPECT_THAT(unstamped(testing::internal::GetCapturedStdout()), testing::Not(HasSubstr("unexpected CS")));
    EXPECT_THAT(counts(abub(0, 1)), ElementsAre(0u));
    EXPECT_EQ(storedWords(abub(0, 1)), std::vector<uint32_t>(128, 0));
    EXPECT_EQ(store->GetIndex().GetNumAbubRecords(), 1u);
}

TEST_F(Container, TheConsoleShowsSetsAndClearsFlags) {
    EXPECT_EQ(run("abub"), "showing all current ABUBs\ndone\n") << "no partition table: nothing shown";
    ASSERT_EQ(addBbub(0, 1, rangesOf({{1000, 40}})), 1);
    Abub& map = abub(0, 1);
    mZone->Take();
    struct Case {
        char const* line;
        char const* output;
        unsigned int flagsSet;
    } const cases[] = {
        {"abub setbit 0 1 5", "setting bit 5 in abub for lun 0 partition 1\n", 1},
        {"abub setbit 0 1 0x28",
         "setting bit 40 in abub for lun 0 partition 1\nbit 40 is past the 40 bits of the abub: not set\n",
         1},
        {"abub setbits 0 1", "setting all the bits in the abub of lun 0 partition 1\n", 40},
        {"abub clearbits 0 1", "clearing all the bits in the abub of lun 0 partition 1\n", 0},
        {"abub clearbits 0 2", "clearing all the bits in the abub of lun 0 partition 2\n", 0},
        {"abub setbit 0 1",
         "unsupported syntax, only supported options are \"setbit\" and \"clearbits\"\n"
         "setbit takes 3 further numeric args: a LUN, a partition, and a bit offset\n"
         "clearbits takes 2 further numeric args: a LUN and a partition\n",
         0},
        {"bbub", "this command is deprecated, use 'kov abub' instead\n", 0},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(run(c.line), c.output) << c.line;
        EXPECT_THAT(counts(map), ElementsAre(c.flagsSet)) << c.line;
    }
    EXPECT_FALSE(writtenBlocks().empty());

    // With a partition table the bitmaps of its partitions are shown.
    addPartitionTable();
    run("abub setbit 0 1 5");
    std::string const shown = run("abub");
    PartitionManager::GetInstance().RemoveMpt(0);
    EXPECT_THAT(shown, HasSubstr("showing all current ABUBs\nLun 0 partition 1\nobject type Bbub\ntracker:\n"
                                 "blocks in bitmap 40\n segment pop counters 1 \nbitmap:\n"
                                 "dumping the 40 bits 1 blocks of the bitmap\n"));
    EXPECT_THAT(shown, HasSubstr("00000000: 20 00 00 00 00 "));
    EXPECT_THAT(shown, HasSubstr("block to bit map:\nLBA 1000 numBlocks 40\ndone\n"));
}

// The console's changes, the dump and the scavenger's count copy all run under the container's
// shared hold: each of them waits for the bitmap's lock that another task holds.
TEST_F(Container, TheConsoleAndTheDumpWaitForTheBitmapsLock) {
    ASSERT_EQ(addBbub(0, 1, rangesOf({{1000, 40}})), 1);
    addPartitionTable();
    Abub& map = abub(0, 1);
    struct Case {
        char const* what;
        char const* line;
        bool exclusive;  // how the other task holds the bitmap's lock
        char const* shown;
    } const cases[] = {
        {"\"setbits\" beside a count copy", "abub setbits 0 1", false,
         "setting all the bits in the abub of lun 0 partition 1\n"},
        {"the dump beside a console change", "abub", true, " segment pop counters 40 \n"},
    };
    for (Case const& c : cases) {
        std::atomic<bool> held{false};
        std::atomic<bool> release{false};
        std::atomic<bool> freed{false};
        std::atomic<bool> ran{false};
        auto holdUntilReleased = [&] {
            held = true;
            while (!release) {
                taskDelay(1);
            }
        };
        kovtest::spawnTask("tHolder", [&] {
            if (c.exclusive) {
                ExtendingLockObject::ExclusiveLockInstance hold(&map.Lock());
                holdUntilReleased();
            } else {
                ExtendingLockObject::SharedLockInstance hold(&map.Lock());
                holdUntilReleased();
            }
            freed = true;
        });
        kovtest::exitIfLockedUp(kovtest::eventually([&] { return held.load(); }),
                                "the bitmap's lock was never taken");
        std::string shown;
        kovtest::spawnTask("tConsole", [&] {
            shown = run(c.line);
            ran = true;
        });
        bool const waited = kovtest::eventually([] { return contended("eAbubLock0:1"); }, 5);
        EXPECT_TRUE(waited && !ran) << c.what << ": the command did not wait for the bitmap's lock";
        release = true;
        kovtest::exitIfLockedUp(kovtest::eventually([&] { return ran && freed; }),
                                std::string(c.what) + ": the command never finished");
        EXPECT_THAT(shown, HasSubstr(c.shown)) << c.what;
    }
    PartitionManager::GetInstance().RemoveMpt(0);
    EXPECT_THAT(counts(map), ElementsAre(40u));
}

}  // namespace
