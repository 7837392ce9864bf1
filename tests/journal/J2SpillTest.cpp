// The journal's spill: what reaches the disks (the newest data of each sector, contiguous runs
// merged), the inhibit, the error paths, the sync barrier and the flusher.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "JournalFixture.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/SataDriver.h"
#include "platform/Tasks.h"
#include "support/BlockErrors.h"
#include "support/ColdStartFixture.h"
#include "support/ConsoleTap.h"
#include "support/Helpers.h"
#include "support/WindowFixtures.h"
#include "system/SystemManager.h"
#include "util/ErrorInjection/ErrorInjection.h"

namespace {

using SpillTest = JournalTest;

std::vector<SataLogEntry> writesOf(int slot) {
    std::vector<SataLogEntry> writes;
    for (SataLogEntry const& e : sataCommandLog(slot)) {
        if (e.command == kSataCmdWriteSg) {
            writes.push_back(e);
        }
    }
    return writes;
}

void injectApi(char const* verb, char const* point, char const* mode = nullptr, char const* count = nullptr) {
    char const* words[] = {"apiError", "dm", verb, point, mode, count};
    int const argc = mode == nullptr ? 4 : 6;
    std::ostringstream out;
    ASSERT_EQ(apiErrorInjectCommand(argc, const_cast<char**>(words), out), 0) << out.str();
}

TEST_F(SpillTest, OverlappingWritesSpillOnceWithTheNewestDataAndContiguousOnesMergeUpTo31Pieces) {
    commitWrites({{1, 100, 8}}, 1);
    commitWrites({{1, 104, 8}}, 2);
    sataCountersClear(1);
    j2->forceFlush(false);
    std::vector<SataLogEntry> writes = writesOf(1);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].lba, 100u);
    EXPECT_EQ(writes[0].count, 12u);
    std::vector<uint8_t> older = pattern(1, 8);
    older.resize(4 * 512);
    EXPECT_EQ(disk(1, 100, 4), older);
    EXPECT_EQ(disk(1, 104, 8), pattern(2, 8));

    // Forty one-sector writes, each with a view of its own.
    uint32_t const views = liveViews();
    IOTracker t(IOTracker::ReadWrite);
    std::vector<CacheTrackerObject*> ranges;
    for (unsigned long s = 0; s < 40; ++s) {
        ranges.push_back(view(t, s, 1));
        ASSERT_EQ(write(t, 3, 1000 + s, pattern(uint32_t(10 + s), 1), ranges.back()), StatusCode::Success);
    }
    ASSERT_EQ(t.commit(), StatusCode::Success);
    sataCountersClear(3);
    j2->forceFlush(false);
    writes = writesOf(3);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].lba, 1000u);
    EXPECT_EQ(writes[0].count, 31u);
    EXPECT_EQ(writes[0].entries, 31u);
    EXPECT_EQ(writes[1].lba, 1031u);
    EXPECT_EQ(writes[1].count, 9u);
    EXPECT_EQ(disk(3, 1039, 1), pattern(49, 1));
    EXPECT_EQ(j2->diskHeader(3).clean, 1u);
    EXPECT_EQ(liveViews(), views);
    cache.mLock.LockExclusive();
    for (Range& cro : *cache.FindSet(0)) {
        EXPECT_TRUE(cro.IsEvictable());
    }
    cache.mLock.LockRelease();
}

TEST_F(SpillTest, TheFlushersSpillSkipsWhileAnotherTaskHoldsTheFlushLockAndAForcedOneWaits) {
    commitWrites({{0, 3, 1}}, 1);
    std::atomic<bool> held{false}, release{false};
    kovtest::spawnTask("tHoldFlush", [&] {
        LockObject::SharedLockInstance hold(&j2->flushLockRef());
        held = true;
        while (!release) {
            taskDelay(1);
        }
    });
    ASSERT_TRUE(kovtest::eventually([&] { return held.load(); }));
    j2->forceFlush(true);
    EXPECT_EQ(j2->diskHeader(0).clean, 0u) << "inhibited";

    std::atomic<bool> flushed{false};
    kovtest::spawnTask("tForce", [&] {
        j2->forceFlush(false);
        flushed = true;
    });
    taskDelay(6);
    EXPECT_FALSE(flushed) << "a forced spill waits for the lock";
    release = true;
    ASSERT_TRUE(kovtest::eventually([&] { return flushed.load(); }));
    EXPECT_EQ(disk(0, 3, 1), pattern(1, 1));
    EXPECT_TRUE(j2->journalsClean());
}

// Write and flush failures are reported and the journalette is still emptied, a refused write's
// once the error policy has dealt with the report; a disk found gone keeps its journalette,
// unbound, for its return.
TEST_F(SpillTest, ErrorsAreReportedAndOnlyAMissingDiskKeepsItsSets) {
    // One write of the armed slot's next spill fails as a media error.
    commitWrites({{1, 10, 1}, {2, 10, 1}}, 1);
    commitWrites({{1, 20, 1}}, 2);
    std::vector<kovtest::BlockError> reports;
    {
        kovtest::ConsoleTap console;
        j2->armSpillError(1);
        j2->forceFlush(false);
        reports = kovtest::blockErrors(console.text());
    }
    EXPECT_EQ(j2->armedSpillError(), -1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].type, "HARD WRITE");
    EXPECT_EQ(reports[0].lba, 10u);
    EXPECT_EQ(disk(1, 10, 1), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(disk(1, 20, 1), pattern(2, 1));
    EXPECT_EQ(disk(2, 10, 1), pattern(1, 1));
    EXPECT_EQ(j2->diskHeader(1).clean, 0u) << "kept until the policy has dealt with the report";
    policyDrains();
    j2->forceFlush(false);
    EXPECT_EQ(disk(1, 10, 1), std::vector<uint8_t>(512, 0)) << "the spilled set is not written again";
    EXPECT_TRUE(j2->journalsClean());

    // A flush that fails once is run again, records and all.
    commitWrites({{0, 30, 1}}, 3);
    injectApi("enable", "Flush.Error.0", "until", "1");
    sataCountersClear(0);
    j2->forceFlush(false);
    EXPECT_EQ(writesOf(0).size(), 2u);
    EXPECT_EQ(j2->diskHeader(0).clean, 1u);
    EXPECT_EQ(j2->diskHeader(0).valid, 1u);

    // A disk gone: nothing written, the journalette DIRTY and unbound, its views unpinned.
    uint32_t const views = liveViews();
    IOTracker t(IOTracker::ReadWrite);
    CacheTrackerObject* const range = view(t, 0, 1);
    ASSERT_EQ(write(t, 2, 50, pattern(4, 1), range), StatusCode::Success);
    ASSERT_EQ(t.commit(), StatusCode::Success);
    ASSERT_TRUE(sataRemove(2));
    j2->forceFlush(false);
    EXPECT_EQ(j2->diskHeader(2).valid, 0u);
    EXPECT_EQ(j2->diskHeader(2).clean, 0u);
    EXPECT_EQ(setIds(2), std::vector<uint32_t>{t.getID()});
    EXPECT_EQ(liveViews(), views);
    EXPECT_EQ(write(t, 2, 51, pattern(5, 1)), StatusCode::DiskNotPresent) << "an unbound slot takes no write";
}

// The disk of a critical slot may hold the only copy of what its journalette holds: when it refuses
// a spill's write, the journalette keeps its sets, DIRTY, and their views pinned, for the next spill,
// and for the replay after a crash.
TEST_F(SpillTest, ACriticalDiskThatRefusesASpillKeepsItsJournaletteUntilAWriteTakes) {
    printEvents();
    j2->updateCriticalDiskMap(1u << 1);
    SataFault refused;
    refused.status = kSataMediaError;
    refused.commands = {kSataCmdWriteSg};
    ASSERT_TRUE(sataFaultInject(1, refused));
    uint32_t const views = liveViews();
    IOTracker t(IOTracker::ReadWrite);
    ASSERT_EQ(write(t, 1, 40, pattern(7, 1), view(t, 0, 1)), StatusCode::Success);
    ASSERT_EQ(t.commit(), StatusCode::Success);
    uint32_t const kept = t.getID();
    testing::internal::CaptureStdout();
    for (int spill = 0; spill < 2; ++spill) {
        j2->forceFlush(false);
        EXPECT_EQ(j2->diskHeader(1).clean, 0u) << "spill " << spill;
        EXPECT_EQ(setIds(1), std::vector<uint32_t>{kept}) << "spill " << spill;
        EXPECT_EQ(liveViews(), views + 1) << "the view stays pinned";
    }
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "J2::doSpill: slot #1 IS CRITICAL AND REFUSED A WRITE, keeping its journalette"),
              std::string::npos);

    sataFaultClear(1);
    j2->forceFlush(false);
    EXPECT_EQ(disk(1, 40, 1), pattern(7, 1));
    EXPECT_TRUE(j2->journalsClean());
    EXPECT_EQ(liveViews(), views);

    ASSERT_TRUE(sataFaultInject(1, refused));
    commitWrites({{1, 50, 2}}, 8);
    j2->forceFlush(false);
    EXPECT_EQ(j2->diskHeader(1).clean, 0u);
    sataFaultClear(1);
    restart(true);
    EXPECT_EQ(disk(1, 50, 2), pattern(8, 2)) << "the start's replay wrote what the crash left";
}

// A disk that stays in its slot but refuses a spill's write: its journalette is emptied all the
// same once the error policy has dealt with the refusal, which is reported once; what the disk
// refused is written again by every later spill (older than the records that spill writes), its
// view pinned meanwhile, until the disk takes it.
TEST_F(SpillTest, SectorsADiskRefusedAreWrittenAgainOnceItTakesWrites) {
    kovtest::ConsoleTap console;
    SataFault refused;
    refused.status = kSataMediaError;
    refused.commands = {kSataCmdWriteSg};
    ASSERT_TRUE(sataFaultInject(1, refused));
    uint32_t const views = liveViews();
    IOTracker t(IOTracker::ReadWrite);
    ASSERT_EQ(write(t, 1, 40, pattern(7, 2), view(t, 0, 2)), StatusCode::Success);
    ASSERT_EQ(t.commit(), StatusCode::Success);
    for (int spill = 0; spill < 2; ++spill) {
        j2->forceFlush(false);
        EXPECT_EQ(j2->diskHeader(1).clean, uint32_t(spill)) << "spill " << spill;
        EXPECT_EQ(liveViews(), views + 1) << "the view stays pinned, spill " << spill;
        policyDrains();
    }
    EXPECT_EQ(kovtest::blockErrors(console.text()).size(), 1u)
        << "a refusal tried again is not reported again";
    EXPECT_EQ(disk(1, 40, 2), std::vector<uint8_t>(1024, 0));
    commitWrites({{1, 41, 1}}, 9);  // newer than the refused copy of sector 41
    j2->forceFlush(false);

    sataFaultClear(1);
    j2->forceFlush(false);
    EXPECT_EQ(liveViews(), views) << "the view is let go";
    std::vector<uint8_t> expected = pattern(7, 2);
    std::vector<uint8_t> const newer = pattern(9, 1);
    std::copy(newer.begin(), newer.end(), expected.begin() + 512);
    EXPECT_EQ(disk(1, 40, 2), expected);
    EXPECT_TRUE(j2->journalsClean());
    EXPECT_EQ(kovtest::blockErrors(console.text()).size(), 2u) << "and the newer write's own refusal";
}

// What a disk the pack can do without refused is on it nowhere else but in memory and in its
// journalette until the error policy's repair of the refused copy is on the pack: the journalette
// keeps its sets meanwhile, so that a crash's restart writes them again (the disk takes writes
// once more) rather than leave the disk's older sectors to be read as current.
TEST_F(SpillTest, ARestartBeforeThePolicyDealtWithARefusalWritesTheRefusedSectorsAgain) {
    SataFault refused;
    refused.status = kSataMediaError;
    refused.commands = {kSataCmdWriteSg};
    ASSERT_TRUE(sataFaultInject(1, refused));
    commitWrites({{1, 60, 2}, {2, 60, 2}}, 11);
    j2->forceFlush(false);
    EXPECT_EQ(disk(1, 60, 2), std::vector<uint8_t>(1024, 0));
    EXPECT_EQ(disk(2, 60, 2), pattern(11, 2));
    EXPECT_EQ(j2->diskHeader(1).clean, 0u);
    EXPECT_EQ(j2->diskHeader(2).clean, 1u);

    sataFaultClear(1);
    restart(true);
    EXPECT_EQ(disk(1, 60, 2), pattern(11, 2)) << "the start's replay wrote what the disk refused";
    EXPECT_TRUE(j2->journalsClean());
}

// An expunge writes its mark on the disk past the journal, after a spill that put the older DIS
// copy on the disk. A journalette kept for the policy would replay that older copy over the mark at
// the next start: the expunge empties it once the mark is on the disk.
TEST_F(SpillTest, AnExpungedDisksKeptJournaletteIsNotReplayedOverTheMark) {
    ASSERT_TRUE(refuseWrites(1, 60, 61));
    commitWrites({{1, 60, 2}, {1, 80, 1}}, 11);  // lba 80 stands for the DIS sector
    j2->forceFlush(false);
    ASSERT_EQ(disk(1, 80, 1), pattern(11, 1));
    ASSERT_EQ(j2->diskHeader(1).clean, 0u) << "kept for the policy";

    std::vector<uint8_t> mark = pattern(12, 1);
    ASSERT_EQ(DiskManager::GetInstance()->WriteData(1, mark.data(), 80, 1), StatusCode::Success);
    j2->releaseKeptForExpunge(1);
    EXPECT_EQ(j2->diskHeader(1).clean, 1u);

    sataFaultClear(1);
    restart(true);
    EXPECT_EQ(disk(1, 80, 1), mark) << "no replay wrote the older copy over the mark";
}

// A journalette kept after its disk refused a spill (for the policy, or as a critical slot's) was
// spilled: its records name no view the spill took any more, those views being let go, pinned by
// the deferral or held with its oldest set. The reference of such a view is handed to the next
// commit's view, on slot 2 here; the removal of the refusing disk (no longer critical by then)
// cleanses its journalette and must let go only what that journalette holds.
TEST_F(SpillTest, AKeptJournaletteNamesNoViewItsSpillTook) {
    struct Case {
        unsigned short slot;
        bool critical;
        unsigned long long lba;
        uint64_t cached;  // the first of the two cached ranges the case's views stand for
    } const cases[] = {{1, false, 40, 0}, {3, true, 60, 16}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.critical ? "critical" : "not critical");
        j2->updateCriticalDiskMap(c.critical ? 1u << c.slot : 0u);
        SataFault refused;
        refused.status = kSataMediaError;
        refused.commands = {kSataCmdWriteSg};
        ASSERT_TRUE(sataFaultInject(c.slot, refused));
        uint32_t const views = liveViews();
        {
            IOTracker t(IOTracker::ReadWrite);
            ASSERT_EQ(write(t, c.slot, c.lba, pattern(7, 1), view(t, c.cached, 1)), StatusCode::Success);
            ASSERT_EQ(t.commit(), StatusCode::Success);
        }
        j2->forceFlush(false);
        ASSERT_EQ(j2->diskHeader(c.slot).clean, 0u);
        EXPECT_EQ(liveViews(), views + 1) << "kept pinned";
        {
            IOTracker t(IOTracker::ReadWrite);
            ASSERT_EQ(write(t, 2, c.lba, pattern(8, 1), view(t, c.cached + 8, 1)), StatusCode::Success);
            ASSERT_EQ(t.commit(), StatusCode::Success);
        }
        EXPECT_EQ(liveViews(), views + 2);

        j2->updateCriticalDiskMap(0);
        ASSERT_TRUE(sataRemove(c.slot));
        ASSERT_EQ(DiskManager::GetInstance()->RemoveDisk(c.slot), StatusCode::Success);
        j2->hotPlug(c.slot, J2Manager::REMOVE);
        EXPECT_EQ(liveViews(), views + 1) << "the pin went with the disk; slot 2's view waits for its spill";
        j2->forceFlush(false);
        EXPECT_EQ(disk(2, c.lba, 1), pattern(8, 1));
        EXPECT_EQ(liveViews(), views);
    }
}

// While the policy has not dealt with a refusal, commits go on: a journalette that runs out of
// room is emptied as before, what its disk refused deferred, and no commit waits for the policy.
TEST_F(SpillTest, AJournaletteKeptForThePolicyIsEmptiedWhenACommitNeedsItsRoom) {
    SataFault refused;
    refused.status = kSataMediaError;
    refused.commands = {kSataCmdWriteSg};
    ASSERT_TRUE(sataFaultInject(1, refused));
    testing::internal::CaptureStdout();
    for (uint32_t k = 0; k < 20; ++k) {
        commitWrites({{1, 1000 + 64 * k, 64}}, 20 + k);
    }
    std::string const printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("J2Manager::doSpill: journalette 1 emptied for room before the error policy dealt "
                           "with what disk 1 refused"),
              std::string::npos)
        << printed;
    EXPECT_TRUE(j2->hasDeferred(1));

    sataFaultClear(1);
    j2->forceFlush(false);
    EXPECT_EQ(disk(1, 1000 + 64 * 19, 64), pattern(39, 64));
    EXPECT_EQ(disk(1, 1000, 64), pattern(20, 64));
    EXPECT_TRUE(j2->journalsClean());
}

// A sector refused for good takes nothing beside it down: a record next to what is deferred is
// written on its own, and of a deferred run only the sectors refused again stay deferred.
TEST_F(SpillTest, ASectorRefusedForGoodKeepsOnlyItselfDeferred) {
    ASSERT_TRUE(refuseWrites(2, 41, 41));
    commitWrites({{2, 40, 3}}, 3);
    j2->forceFlush(false);
    EXPECT_EQ(disk(2, 40, 3), std::vector<uint8_t>(3 * 512, 0)) << "refused whole";
    commitWrites({{2, 43, 1}}, 4);
    j2->forceFlush(false);
    std::vector<uint8_t> const run = pattern(3, 3);
    EXPECT_EQ(disk(2, 40, 1), std::vector<uint8_t>(run.begin(), run.begin() + 512));
    EXPECT_EQ(disk(2, 41, 1), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(disk(2, 42, 1), std::vector<uint8_t>(run.begin() + 1024, run.end()));
    EXPECT_EQ(disk(2, 43, 1), pattern(4, 1));
    EXPECT_TRUE(j2->hasDeferred(2));

    sataFaultClear(2);
    j2->forceFlush(false);
    EXPECT_EQ(disk(2, 40, 3), run);
    EXPECT_FALSE(j2->hasDeferred(2));
}

// A journalette its critical disk keeps refusing cannot be emptied: once a commit needs more room
// in it than is left, the array reboots with the sets still in NVRAM.
TEST_F(SpillTest, ACriticalDiskThatRefusesEverySpillRebootsWhenItsJournaletteIsFull) {
    EXPECT_EXIT(
        {
            ::dup2(2, 1);
            printEvents();
            j2->updateCriticalDiskMap(1u << 1);
            SataFault refused;
            refused.status = kSataMediaError;
            refused.commands = {kSataCmdWriteSg};
            sataFaultInject(1, refused);
            for (uint32_t k = 0; k < 400; ++k) {
                commitWrites({{1, 1000 + 64 * k, 64}}, k);
            }
            kovtest::exitChild(1);
        },
        testing::ExitedWithCode(kExitReboot),
        "J2: no (payload|ctrl) space and spills refused by the critical disk in slot 1");
}

TEST_F(SpillTest, AFlushThatFailsTwicePowerCyclesTheSlotAndKeepsTheJournalette) {
    kovtest::ConsoleTap console;
    commitWrites({{3, 30, 1}}, 1);
    injectApi("enable", "Flush.Error.3", "until", "2");
    j2->forceFlush(false);
    EXPECT_EQ(j2->diskHeader(3).valid, 0u);
    EXPECT_EQ(j2->diskHeader(3).clean, 0u);
    bool cycled = false;
    for (kovtest::BlockError const& r : kovtest::blockErrors(console.text())) {
        cycled = cycled || (r.type == "SLOT HAS BEEN POWER CYCLED" && r.slot == 3);
    }
    EXPECT_TRUE(cycled);
}

TEST_F(SpillTest, SyncWaitsForEverySetOpenAtItsCallThenSpills) {
    commitWrites({{0, 1, 1}}, 1);
    j2->sync();
    EXPECT_TRUE(j2->journalsClean()) << "with no open set it spills at once";

    IOTracker t1(IOTracker::ReadWrite), t2(IOTracker::ReadWrite), t3(IOTracker::ReadWrite);
    IOTracker* open[] = {&t1, &t2, &t3};
    for (unsigned k = 0; k < 3; ++k) {
        ASSERT_EQ(write(*open[k], uint16_t(k), 7, pattern(k, 1)), StatusCode::Success);
    }
    std::atomic<bool> synced{false};
    kovtest::spawnTask("tSync", [&] {
        j2->sync();
        synced = true;
    });
    ASSERT_TRUE(kovtest::eventually([&] { return j2->syncWaits() == 3; }));
    ASSERT_EQ(t1.commit(), StatusCode::Success);
    ASSERT_EQ(t2.commit(), StatusCode::Success);
    taskDelay(6);
    EXPECT_FALSE(synced);
    ASSERT_EQ(t3.commit(), StatusCode::Success);
    ASSERT_TRUE(kovtest::eventually([&] { return synced.load(); }));
    EXPECT_EQ(disk(2, 7, 1), pattern(2, 1));
    EXPECT_TRUE(j2->journalsClean());
}

TEST_F(SpillTest, CleansingABoundJournaletteIsFatal) {
    EXPECT_DEATH(
        {
            ::dup2(2, 1);
            LockObject::ExclusiveLockInstance image(&j2->softLockRef());
            j2->cleanseJournalette(1);
        },
        "!dh->valid");
}

// The journal's flusher on a pack the cold start loaded. The tests write through the start-up's
// disk-sector cache, into a region the pack has not allocated.
class FlusherOnAPack : public coldstart::ColdStartTest {
  protected:
    void SetUp() override {
        ColdStartTest::SetUp();
        std::string const text = start();
        ASSERT_TRUE(sm->diskPackLoaded()) << text;
        lba = unusedLba(slot);
    }
    void commitWrite(std::vector<uint8_t> bytes) {
        IOTracker t(IOTracker::ReadWrite);
        ASSERT_EQ(mCache.WriteThroughCache(bytes.data(), 1, slot, lba, true, t), StatusCode::Success);
        ASSERT_EQ(t.commit(), StatusCode::Success);
    }
    std::vector<uint8_t> onDisk() const {
        std::vector<uint8_t> bytes(512);
        std::ifstream image(box::slotImage(mBox, slot), std::ios::binary);
        image.seekg(std::streamoff(lba * 512));
        image.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
        return bytes;
    }

    J2Manager* const j2 = J2Manager::GetInstance();
    uint64_t lba = 0;
    unsigned short slot = 0;
};

// After a burst of commits the first tick of the flusher without one spills the journal.
TEST_F(FlusherOnAPack, SpillsAnIdleJournal) {
    std::vector<uint8_t> const bytes = kovtest::patternBytes(512, 1);
    commitWrite(bytes);
    EXPECT_TRUE(kovtest::eventually([&] { return onDisk() == bytes && j2->journalsClean(); }, 30));
}

// What a disk refused in a spill while it stayed in its slot is tried again at every tick, until
// the disk takes it.
TEST_F(FlusherOnAPack, WritesAgainWhatADiskRefusedOnceItTakesWrites) {
    SataFault refused;
    refused.status = kSataMediaError;
    refused.commands = {kSataCmdWriteSg};
    ASSERT_TRUE(sataFaultInject(slot, refused));
    std::vector<uint8_t> const bytes = kovtest::patternBytes(512, 2);
    commitWrite(bytes);
    j2->forceFlush(false);
    EXPECT_NE(onDisk(), bytes);
    sataFaultClear(slot);
    EXPECT_TRUE(kovtest::eventually([&] { return onDisk() == bytes && j2->journalsClean(); }, 30));
}

}  // namespace
