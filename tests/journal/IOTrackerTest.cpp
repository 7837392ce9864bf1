/*
 * Checks how transaction handles draw ids, what a copy shares with or takes from its source, and
 * how locks and journalled writes end. A lock taken through a guard joins a list that the copies
 * share, and it outlives the guard: a commit, lockRelease or the end of the last read-only handle
 * lets it go. The tests up to the death test use no journal fixture, while the TransactionTest
 * cases run against the journal in j2. The id tests set the static iotGlobalId, so ids drawn later
 * in the same process depend on them.
 */
#include "services/IOTracker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "JournalFixture.h"
#include "support/ModeKey.h"
#include "system/SystemManager.h"
#include "util/ExtendingLockObject.h"

namespace {

using Guard = ExtendingLockObject::ExtendingExclusiveLockInstance;
using LockList = std::list<ExtendingLockObject*>;

TEST(IOTracker, IdsSkipZeroAndEveryHandleSharesTheTransaction) {
    // The counter steps before an id is handed out, so the first handle gets 0xFFFFFFFF; the next
    // step would give 0, which is skipped in favour of 1.
    IOTracker::iotGlobalId = 0xFFFFFFFEu;
    IOTracker last(IOTracker::ReadWrite), wrapped(IOTracker::ReadWrite);
    EXPECT_EQ(last.getID(), 0xFFFFFFFFu);
    EXPECT_EQ(wrapped.getID(), 1u);

    ExtendingLockObject lock("eShared", 0);
    {
        IOTracker copy(wrapped);
        EXPECT_EQ(copy.getID(), wrapped.getID());
        EXPECT_EQ(copy.getLockObjects(), wrapped.getLockObjects());
        Guard guard(&lock, copy);
    }
    // The copy's end released nothing: the transaction lives on in the first handle.
    EXPECT_TRUE(lock.OwnsLock(wrapped));
    EXPECT_EQ(*wrapped.getLockObjects(), LockList{&lock});
    wrapped.lockRelease();
    EXPECT_FALSE(lock.isLocked());
}

// Tasks draw ids at once, as the receiver, the handler and the dispatchers do: every id is
// drawn once, across the wrap too, and none is 0.
TEST(IOTracker, IdsDrawnAtOnceByManyThreadsAreDistinctAndNeverZero) {
    constexpr int kThreads = 4;
    constexpr int kEach = 20000;
    // The start lies half the draws below the top: 4 * 20000 / 2 = 40000, so 40000 ids run up to
    // 0xFFFFFFFF and the other 40000 run from 1 to 40000.
    IOTracker::iotGlobalId = 0xFFFFFFFFu - kThreads * kEach / 2;
    std::vector<std::vector<uint32_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread appends to its own inner vector, and the outer one is already sized, so no
        // lock is needed that could hide a race on the counter.
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < kEach; ++i) {
                IOTracker handle(IOTracker::ReadOnly);
                drawn[t].push_back(handle.getID());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<uint32_t> ids;
    for (std::vector<uint32_t> const& one : drawn) {
        ids.insert(one.begin(), one.end());
    }
    EXPECT_EQ(ids.size(), size_t{kThreads} * kEach);
    EXPECT_EQ(ids.count(0), 0u);
    EXPECT_EQ(*ids.begin(), 1u) << "the ids wrapped to 1";
}

TEST(IOTracker, ACopyTakesItsSourcesFlagsButNotItsRangeAndTakesAPendingErrorAway) {
    IOTracker reader(IOTracker::ReadOnly);
    EXPECT_FALSE(reader.isReadWrite());
    reader.setReadWrite();
    EXPECT_EQ(reader.getFlags(), IOTracker::kReadWrite);

    IOTracker source(IOTracker::ReadWrite);
    source.setMetaData();
    source.setCTO(reinterpret_cast<CacheTrackerObject*>(&reader));  // any non-null range
    source.setIoError();
    // Copying changes the source: the pending error leaves it, while the metadata flag ends up on
    // both. One handle at a time holds the error, as the second copy below confirms.
    IOTracker copy(source);
    EXPECT_EQ(copy.getFlags(), IOTracker::kReadWrite | IOTracker::kMetaData | IOTracker::kIoError);
    EXPECT_EQ(copy.getCTO(), nullptr);
    EXPECT_FALSE(source.hasIoError()) << "the error moved to the copy";
    EXPECT_TRUE(source.isMetaData());
    IOTracker copyOfCopy(copy);
    EXPECT_TRUE(copyOfCopy.hasIoError());
    EXPECT_FALSE(copy.hasIoError());
}

TEST(IOTracker, CommittingItsLocksReleasesThemInExtensionOrder) {
    ExtendingLockObject first("eFirst", 0), second("eSecond", 0);
    IOTracker t(IOTracker::ReadWrite);
    { Guard a(&second, t); }
    { Guard b(&first, t); }
    { Guard again(&second, t); }  // taken twice, listed once
    // The list follows the order of first locking, not the order of declaration; three guards
    // leave two entries.
    EXPECT_EQ(*t.getLockObjects(), (LockList{&second, &first}));
    EXPECT_EQ(t.commitIfDirty(), StatusCode::Success) << "nothing journalled: only the locks go";
    EXPECT_TRUE(t.getLockObjects()->empty());
    EXPECT_FALSE(first.isLocked());
    EXPECT_FALSE(second.isLocked());
}

TEST(IOTracker, TheLastHandleOfAReadOnlyTransactionReleasesItsLocks) {
    ExtendingLockObject lock("eReadOnly", 0);
    {
        IOTracker reader(IOTracker::ReadOnly);
        // Handles end in reverse order, the copy before reader, so it is the end of reader that
        // frees the lock although the copy took it.
        IOTracker copy(reader);
        Guard guard(&lock, copy);
    }
    EXPECT_FALSE(lock.isLocked());
}

TEST(IOTrackerDeathTest, AReadWriteTransactionMustNotEndWithLocksHeld) {
    // The body runs in a child process whose standard error is matched against the pattern. At its
    // closing brace the guard ends first, then the writer with the lock still in its list, which
    // trips the check.
    EXPECT_DEATH(
        {
            ::dup2(2, 1);  // the fatal report is printed on standard output
            ExtendingLockObject lock("eForgotten", 0);
            IOTracker writer(IOTracker::ReadWrite);
            Guard guard(&lock, writer);
        },
        "File       : ioTracker(.|\n)*Function   : IOTracker(.|\n)*mLockObjectList->empty\\(\\)");
}

using TransactionTest = JournalTest;

// What a commit answers, and whether it releases the transaction's lock and its open set.
TEST_F(TransactionTest, ACommitAnswersByTheJournalsStateAndTheTransaction) {
    struct Case {
        char const* name;
        bool loaded;
        bool readOnlyMode;
        IOTracker::iotType type;
        bool journalled;
        StatusCode answer;
        bool released;
    };
    Case const cases[] = {
        {"before a pack is loaded", false, false, IOTracker::ReadWrite, false, StatusCode::DiskPackNotLoaded,
         false},
        {"read-write without a set", true, false, IOTracker::ReadWrite, false, StatusCode::UnknownTransaction,
         true},
        {"read-only without a set", true, false, IOTracker::ReadOnly, false, StatusCode::Success, true},
        {"in read-only mode", true, true, IOTracker::ReadWrite, false, StatusCode::Success, true},
        {"with a journalled write", true, false, IOTracker::ReadWrite, true, StatusCode::Success, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ExtendingLockObject lock("eCommitted", 0);
        IOTracker t(c.type);
        { Guard guard(&lock, t); }
        if (c.journalled) {
            // This write comes before the load call of its own round, so it relies on the pack
            // being loaded by the cases above; keep this case behind them.
            ASSERT_EQ(write(t, 0, 8, 1), StatusCode::Success);
        }
        ASSERT_EQ(c.loaded ? j2->LoadDiskPack() : j2->UnloadDiskPack(), StatusCode::Success);
        {
            kovtest::ModeKey readOnly(FlashConfigData::ReadOnly, c.readOnlyMode);
            EXPECT_EQ(t.commit(), c.answer);
        }
        EXPECT_EQ(lock.isLocked(), !c.released);
        EXPECT_EQ(j2->oldestOpenSet(), nullptr);
        // Before a pack is loaded the commit keeps the lock, and a read-write transaction may not
        // end that way, so the lock is released here.
        t.lockRelease();
    }
}

TEST_F(TransactionTest, CommitIfDirtyCommitsOnceAnythingWasJournalled) {
    IOTracker t(IOTracker::ReadWrite);
    EXPECT_EQ(t.getJournalledWrites(), 0u);
    ASSERT_EQ(write(t, 1, 64, 2), StatusCode::Success);
    EXPECT_EQ(t.getJournalledWrites(), 1u);
    EXPECT_EQ(t.commitIfDirty(), StatusCode::Success);
    EXPECT_EQ(j2->oldestOpenSet(), nullptr);
    // The count is not reset: a second call commits again and finds no open set.
    EXPECT_EQ(t.commitIfDirty(), StatusCode::UnknownTransaction);
}

TEST_F(TransactionTest, TheFlushFlagNeedsAnOpenSet) {
    IOTracker t(IOTracker::ReadWrite);
    // A transaction has no set until its first journalled write, so there is nothing yet to carry
    // the flag.
    EXPECT_EQ(t.setFlushFlag(), StatusCode::UnknownTransaction);
    ASSERT_EQ(write(t, 2, 0, 1), StatusCode::Success);
    ASSERT_NE(j2->oldestOpenSet(), nullptr);
    EXPECT_FALSE(j2->oldestOpenSet()->hasFlag(J2set::FLUSH));
    EXPECT_EQ(t.setFlushFlag(), StatusCode::Success);
    EXPECT_TRUE(j2->oldestOpenSet()->hasFlag(J2set::FLUSH));
    EXPECT_EQ(t.commit(), StatusCode::Success);
}

}  // namespace
