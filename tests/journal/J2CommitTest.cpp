// The journal's commit: what one set leaves in both copies of the image, the hand-over of a range
// from the committing transaction to the next, the room check, a store NVRAM refuses, and a first
// commit after a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "JournalFixture.h"
#include "platform/NvramWriter.h"
#include "platform/Tasks.h"
#include "support/BlockErrors.h"
#include "support/ConsoleTap.h"
#include "support/Helpers.h"
#include "support/NvramFault.h"
#include "util/ExtendingLockObject.h"

namespace {

using CommitTest = JournalTest;

// Views the start of a journalette's control area as a set. It shows only the first set in there,
// so the callers use it on a journalette that was empty before the commit.
AtomicSet* headAt(J2Manager* j2, unsigned j) {
    return reinterpret_cast<AtomicSet*>(j2->journaletteStart(j).journalette);
}

TEST_F(CommitTest, ASetGoesIntoEveryJournaletteItTouchesInBothCopiesItsViewsCleanButPinned) {
    uint32_t const views = liveViews();
    IOTracker t(IOTracker::ReadWrite);
    CacheTrackerObject* const a = view(t, 0, 2);
    CacheTrackerObject* const b = view(t, 8, 1);
    CacheTrackerObject* const extra1 = view(t, 16, 1);
    CacheTrackerObject* const extra2 = view(t, 24, 1);
    ASSERT_EQ(write(t, 1, 100, pattern(1, 2), a), StatusCode::Success);
    ASSERT_EQ(write(t, 3, 200, pattern(2, 1), b), StatusCode::Success);
    ASSERT_EQ(write(t, 1, 300, pattern(3, 1), a), StatusCode::Success);
    ASSERT_EQ(j2->addClid(t, extra1), StatusCode::Success);
    ASSERT_EQ(j2->addClid(t, extra2), StatusCode::Success);
    // Journalettes 0 and 2 get no write; their positions are kept to prove that the commit leaves
    // them alone. Index j / 2 below maps 0 to 0 and 2 to 1.
    J2Manager::Position const untouched[2] = {j2->nextPosition(0), j2->nextPosition(2)};

    ASSERT_EQ(t.commit(), StatusCode::Success);
    EXPECT_TRUE(copiesEqual());
    struct Record {
        uint32_t lba;
        uint16_t offset;
        uint16_t sectors;
        std::vector<uint8_t> data;
    };
    auto expect = [&](unsigned j, std::vector<Record> const& records) {
        SCOPED_TRACE("journalette " + std::to_string(j));
        AtomicSet const* head = headAt(j2, j);
        EXPECT_EQ(head->marker, kJ2CommitMarker);
        EXPECT_EQ(head->setID, t.getID());
        // The count is asserted because the loop reads as many records from the set. In a lambda a
        // failed assert leaves only the lambda, so the other journalette is still checked.
        ASSERT_EQ(head->numTran, records.size());
        for (size_t k = 0; k < records.size(); ++k) {
            EXPECT_EQ(head->tran[k].lba, records[k].lba);
            EXPECT_EQ(head->tran[k].payloadOffset, records[k].offset);
            EXPECT_EQ(head->tran[k].numSecs, records[k].sectors);
            EXPECT_EQ(std::memcmp(j2->journaletteStart(j).journalette + records[k].offset * 512,
                                  records[k].data.data(), records[k].data.size()),
                      0);
        }
        // A set takes 12 bytes plus 12 for each record: two records end at 36, one at 24, the
        // amounts by which the free control space shrinks below. The two zero bytes found there
        // end the chain, and the next set will start at that spot.
        auto const* next = reinterpret_cast<unsigned char const*>(head) + 12 + 12 * records.size();
        EXPECT_EQ(j2->nextPosition(j).ctrl, next);
        EXPECT_EQ(next[0] | next[1], 0) << "the terminator";
        EXPECT_EQ(j2->diskHeader(j).clean, 0u);
    };
    // Payload offsets count 512-byte sectors from the start of the journalette. The first record
    // starts at 34 and has 2 sectors, so the next starts at 34 + 2 = 36; together they use 3
    // sectors of payload.
    expect(1, {{100, 34, 2, pattern(1, 2)}, {300, 36, 1, pattern(3, 1)}});
    expect(3, {{200, 34, 1, pattern(2, 1)}});
    EXPECT_NE(headAt(j2, 1)->extraClids, 0u) << "the extra views travel with the lowest slot";
    EXPECT_EQ(headAt(j2, 3)->extraClids, 0u);
    EXPECT_EQ(j2->freeSpace(1).ctrl, j2CtrlSize - 36);
    EXPECT_EQ(j2->freeSpace(1).payload, j2PayloadSize - 3 * 512);
    EXPECT_EQ(j2->freeSpace(3).ctrl, j2CtrlSize - 24);
    for (unsigned j : {0u, 2u}) {
        EXPECT_EQ(j2->diskHeader(j).clean, 1u);
        EXPECT_EQ(j2->freeSpace(j).ctrl, j2CtrlSize);
        EXPECT_EQ(j2->nextPosition(j).ctrl, untouched[j / 2].ctrl);
        EXPECT_EQ(j2->nextPosition(j).payload, untouched[j / 2].payload);
    }
    for (CacheTrackerObject* v : {a, b, extra1, extra2}) {
        EXPECT_EQ(v->mDirty, 0u);
        EXPECT_FALSE(v->mCROs.front()->IsEvictable()) << "its data is on no disk yet";
    }
    EXPECT_EQ(disk(1, 100, 2), std::vector<uint8_t>(1024, 0));

    j2->forceFlush(false);
    EXPECT_EQ(disk(1, 100, 2), pattern(1, 2));
    EXPECT_EQ(disk(1, 300, 1), pattern(3, 1));
    EXPECT_EQ(disk(3, 200, 1), pattern(2, 1));
    EXPECT_TRUE(j2->journalsClean());
    EXPECT_EQ(liveViews(), views) << "every view was unpinned and ended";
    EXPECT_EQ(j2->viewReferences().live() + j2->extraReferences().live(), 0u);
}

// The next transaction that locks the range runs only once the set is in the journal.
TEST_F(CommitTest, ATransactionWaitingOnTheRangeGetsItOnlyAfterTheCommit) {
    using Guard = ExtendingLockObject::ExtendingExclusiveLockInstance;
    ExtendingLockObject range("eRange", 0);
    IOTracker first(IOTracker::ReadWrite);
    { Guard hold(&range, first); }
    ASSERT_EQ(write(first, 0, 64, pattern(7, 1)), StatusCode::Success);

    std::atomic<bool> waiting{false}, got{false}, journalled{false};
    uint32_t const id = first.getID();
    kovtest::spawnTask("tNextTx", [&] {
        IOTracker next(IOTracker::ReadWrite);
        // Set before the lock is asked for, so it tells that the task runs, not that it is
        // blocked. The delay further down gives it time to reach the guard.
        waiting = true;
        {
            Guard hold(&range, next);
            // Read through psramOf and while the guard is held: this catches a commit that passes
            // the range on before the marker is in that copy.
            AtomicSet const* head =
                reinterpret_cast<AtomicSet const*>(j2->psramOf(j2->journaletteStart(0).journalette));
            journalled = head->marker == kJ2CommitMarker && head->setID == id;
        }
        got = true;
        next.lockRelease();
    });
    ASSERT_TRUE(kovtest::eventually([&] { return waiting.load(); }));
    taskDelay(6);
    EXPECT_FALSE(got) << "the range is the first transaction's until it commits";
    EXPECT_EQ(range.GetTransID(), id);

    ASSERT_EQ(first.commit(), StatusCode::Success);
    ASSERT_TRUE(kovtest::eventually([&] { return got.load(); }));
    EXPECT_TRUE(journalled) << "the set was in the battery-backed copy when the range passed on";
}

// A set that does not fit the room left spills the journal first; the commit waits for it.
TEST_F(CommitTest, TheRoomCheckSpillsWhatIsThereFirst) {
    commitWrites({{0, 0, 500}}, 1);
    commitWrites({{1, 0, 1}}, 2);
    EXPECT_EQ(j2->freeSpace(0).payload, j2PayloadSize - 500 * 512);
    sataCountersClear(0);
    // 500 sectors are taken already, and another 400 do not fit beside them, so the commit must
    // spill first. Afterwards journalette 0 holds just the new set, which is why its free payload
    // is short by 400 sectors and not by 900.
    commitWrites({{0, 1000, 400}}, 3);
    EXPECT_EQ(disk(0, 0, 500), pattern(1, 500)) << "spilled to make room";
    EXPECT_EQ(disk(1, 0, 1), pattern(2, 1)) << "a soft spill takes every journalette that needs it";
    EXPECT_EQ(setIds(0).size(), 1u);
    EXPECT_EQ(j2->freeSpace(0).payload, j2PayloadSize - 400 * 512);
    EXPECT_EQ(j2->diskHeader(1).clean, 1u);
}

TEST_F(CommitTest, AnInjectedErrorIsJournalledMarkedAndSpilledAsAMediaError) {
    kovtest::ConsoleTap console;
    IOTracker t(IOTracker::ReadWrite);
    {
        // The flags are set on a copy, so t itself stays without an error and its later write at
        // 80 is journalled as good. Both writes still belong to one set, because the copy shares
        // the transaction.
        IOTracker failing(t);
        failing.setMetaData();
        failing.setIoError();
        DataWindow data(2, 512, 0, 1024);
        ASSERT_EQ(j2->writeData(2, data, 40, failing), StatusCode::Success);
    }
    ASSERT_EQ(write(t, 2, 80, pattern(4, 1)), StatusCode::Success);
    ASSERT_EQ(t.commit(), StatusCode::Success);
    // The top bit, 0x8000, marks the record as failed and the low bits keep the sector count:
    // 0x8000 + 2 = 0x8002. The spill skips such a record and reports it, but still writes the good
    // one beside it.
    EXPECT_EQ(headAt(j2, 2)->tran[0].numSecs, 0x8002u);
    EXPECT_EQ(headAt(j2, 2)->tran[1].numSecs, 1u);

    j2->forceFlush(false);
    EXPECT_EQ(disk(2, 80, 1), pattern(4, 1));
    EXPECT_EQ(disk(2, 40, 2), std::vector<uint8_t>(1024, 0)) << "not written";
    std::vector<kovtest::BlockError> const reports = kovtest::blockErrors(console.text());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].type, "HARD WRITE");
    EXPECT_EQ(reports[0].status, kovtest::printed(StatusCode::MediaError));
    EXPECT_EQ(reports[0].slot, 2u);
    EXPECT_EQ(reports[0].lba, 40u);
    EXPECT_EQ(reports[0].length, 2u);
    EXPECT_TRUE(j2->journalsClean());
}

TEST_F(CommitTest, AFlaggedSetIsOnItsDisksWhenTheCommitReturns) {
    // The last argument flags the set; no forceFlush follows, so the commit itself must have
    // spilled it.
    commitWrites({{0, 5, 1}, {3, 6, 2}}, 9, true);
    EXPECT_EQ(disk(0, 5, 1), pattern(9, 1));
    EXPECT_EQ(disk(3, 6, 2), pattern(9, 2));
    EXPECT_TRUE(j2->journalsClean());
}

// A store NVRAM refuses before the lowest slot's marker fails the commit: nothing of the set stays
// in the journal, the locks go, the views are clean and read again, and what an earlier set left
// in the journal is on its disk. A refused later marker still commits, and the set is spilled.
TEST_F(CommitTest, AStoreNvramRefusesFailsTheCommitBeforeTheMarkerAndLeavesTheJournalAsItWas) {
    using Guard = ExtendingLockObject::ExtendingExclusiveLockInstance;
    // The stores of the set below: its three writes' data, two headers, two chains, two markers.
    auto commitSet = [&](IOTracker& t, unsigned long long base, CacheTrackerObject* a,
                         CacheTrackerObject* b) {
        EXPECT_EQ(write(t, 1, base + 100, pattern(1, 2), a), StatusCode::Success);
        EXPECT_EQ(write(t, 3, base + 200, pattern(2, 1), b), StatusCode::Success);
        EXPECT_EQ(write(t, 1, base + 300, pattern(3, 1), a), StatusCode::Success);
        return t.commit();
    };
    // A trial run counts the stores of one such set, so the cases can name the last ones from the
    // end. With a count of 9, the later slot's chain would be store 7, the lowest slot's marker 8
    // and the later slot's marker 9.
    size_t stores = 0;
    {
        IOTracker t(IOTracker::ReadWrite);
        ASSERT_EQ(nvramFaultSet("record"), OK);
        ASSERT_EQ(commitSet(t, 0, nullptr, nullptr), StatusCode::Success);
        stores = nvramRecordedStores().size();
        ASSERT_EQ(nvramFaultSet(""), OK);
        ASSERT_GE(stores, 7u);
        j2->forceFlush(false);
    }
    struct Case {
        char const* refused;
        size_t store;  // counted from the set's first
        StatusCode answer;
    } const cases[] = {
        {"the first data", 1, StatusCode::WriteError},
        {"a later slot's chain", stores - 2, StatusCode::WriteError},
        {"the lowest slot's marker", stores - 1, StatusCode::WriteError},
        {"the later slot's marker", stores, StatusCode::Success},
    };
    unsigned long long base = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.refused);
        // Each case gets fresh addresses: the trial run wrote at 100, 200 and 300, the first case
        // writes at 1100, 1200 and 1300. A sector that reads as zeros can then be taken as never
        // written.
        base += 1000;
        uint32_t const views = liveViews();
        commitWrites({{0, base, 1}}, 9);  // an earlier set, still in the journal
        J2Manager::Position const before[2] = {j2->nextPosition(1), j2->nextPosition(3)};
        ExtendingLockObject held("eHeld", 0);
        IOTracker t(IOTracker::ReadWrite);
        { Guard hold(&held, t); }
        CacheTrackerObject* const a = view(t, 0, 2);
        CacheTrackerObject* const b = view(t, 8, 1);
        // The commit ends the views a and b, so the ranges behind them are fetched now; the checks
        // afterwards go through these pointers.
        Range* const ranges[2] = {a->mCROs.front(), b->mCROs.front()};
        // Armed only after the earlier set is in the journal, so that store 1 is the first data of
        // the set under test.
        ASSERT_EQ(nvramFaultSet("fail " + std::to_string(c.store)), OK);
        EXPECT_EQ(commitSet(t, base, a, b), c.answer);
        ASSERT_EQ(nvramFaultSet(""), OK);

        EXPECT_EQ(held.GetTransID(), 0u) << "the transaction's locks are released";
        EXPECT_EQ(disk(0, base, 1), pattern(9, 1)) << "the earlier set was spilled";
        EXPECT_TRUE(j2->journalsClean());
        EXPECT_EQ(j2->viewReferences().live() + j2->extraReferences().live(), 0u);
        EXPECT_EQ(liveViews(), views) << "the views ended as a spill ends them";
        for (Range* range : ranges) {
            EXPECT_EQ(range->mDirtyCount, 0u);
            EXPECT_FALSE(range->IsPinned());
            // After a failed commit the ranges hold data that reached no disk, so they are marked
            // to be read again; a refused later marker leaves them valid.
            EXPECT_EQ(range->mDataNotValid, c.answer == StatusCode::Success ? 0u : 1u);
        }
        bool const committed = c.answer == StatusCode::Success;
        EXPECT_EQ(disk(1, base + 100, 2), committed ? pattern(1, 2) : std::vector<uint8_t>(1024, 0));
        EXPECT_EQ(disk(3, base + 200, 1), committed ? pattern(2, 1) : std::vector<uint8_t>(512, 0));
        if (!committed) {
            // A failed set gives back the room it had taken, so the next set starts where this one
            // would have.
            EXPECT_EQ(j2->nextPosition(1).ctrl, before[0].ctrl);
            EXPECT_EQ(j2->nextPosition(3).payload, before[1].payload);
            EXPECT_EQ(j2->freeSpace(1).ctrl, j2CtrlSize);
            auto const* psramHead =
                reinterpret_cast<AtomicSet const*>(j2->psramOf(j2->journaletteStart(1).journalette));
            EXPECT_NE(psramHead->marker, kJ2CommitMarker) << "a restart finds no trace of the set";
        }
        // Both ranges are taken out under the cache's exclusive lock, so that they are not left
        // over for the next case.
        cache.mLock.LockExclusive();
        for (Range* range : ranges) {
            range->RemoveFromSet();
            (void)range->Discard();  // no task holds it: it goes now
        }
        cache.mLock.LockRelease();
        // The journal takes the next set as ever.
        commitWrites({{1, base + 500, 2}}, 4, true);
        EXPECT_EQ(disk(1, base + 500, 2), pattern(4, 2));
    }
}

// A sync waiting for a set ends when the set's commit fails, as it ends when the set commits.
TEST_F(CommitTest, ASyncWaitingForASetEndsWhenItsCommitFails) {
    IOTracker t(IOTracker::ReadWrite);
    ASSERT_EQ(write(t, 2, 7, pattern(5, 1)), StatusCode::Success);
    std::atomic<bool> synced{false};
    kovtest::spawnTask("tSync", [&] {
        j2->sync();
        synced = true;
    });
    // The commit must not start before the sync is counted as waiting; a sync that came later
    // would find no open set and prove nothing.
    ASSERT_TRUE(kovtest::eventually([&] { return j2->syncWaits() == 1; }));
    {
        kovtest::RefusedNvram refused;
        EXPECT_EQ(t.commit(), StatusCode::WriteError);
    }
    EXPECT_TRUE(kovtest::eventually([&] { return synced.load(); }));
    // The sync returned although the data never reached the disk: it waits for the set to end, not
    // for it to succeed.
    EXPECT_EQ(disk(2, 7, 1), std::vector<uint8_t>(512, 0));
}

// A restart finds every journalette CLEAN: the load empties them, so the first commit finds its
// room at once.
TEST_F(CommitTest, AfterAnOrdinaryRestartTheFirstCommitFindsItsRoom) {
    commitWrites({{1, 8, 1}}, 1);
    restart(false);
    for (unsigned j = 0; j < 4; ++j) {
        EXPECT_EQ(j2->freeSpace(j).ctrl, j2CtrlSize);
        EXPECT_EQ(j2->nextPosition(j).ctrl, j2->journaletteStart(j).journalette);
    }
    // This writes the same sector with a new pattern. The new data stays in the journal, so the
    // disk still shows pattern 1, and the single set found is the new one, not a leftover.
    commitWrites({{1, 8, 1}}, 2);
    EXPECT_EQ(setIds(1).size(), 1u);
    EXPECT_EQ(disk(1, 8, 1), pattern(1, 1)) << "the stop spilled the first";
}

}  // namespace
