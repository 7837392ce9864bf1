/*
 * Exercises a lock whose exclusive hold can be stretched from a guard's scope to the commit of a
 * transaction. A guard opened for an IOTracker enters the lock in that transaction's list, closing
 * the guard leaves it locked, and lockRelease on the transaction lets it go. Actor tasks play the
 * competing takers: waitIdle shows that posted work has finished, waitForWaiters that it is stuck
 * in the queue. Plain and shared holds belong to a task, so their release is posted to the task
 * that took them. The printed state is compared as text to check holders, counts and waiters.
 */
#include "util/ExtendingLockObject.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "support/Helpers.h"
#include "tests/util/LockTestSupport.h"
#include "util/LockObject.h"

using locktest::Actor;
using locktest::hex8;
using Guard = ExtendingLockObject::ExtendingExclusiveLockInstance;
using LockList = std::list<ExtendingLockObject*>;

namespace {

// Renders a task as the lock prints its holders and waiters, so that expected texts can be put
// together from pieces.
std::string task(TASK_ID id) {
    return hex8(uint32_t(id)) + " (" + taskName(id) + ")";
}

// Ends right before the state word, so a caller appends "UNLOCKED" or "LOCKED ..." directly.
std::string head(ExtendingLockObject& lock, char const* name) {
    return "ExtendingLockObject " + hex8(reinterpret_cast<uintptr_t>(&lock)) + "(" + name + "): currently ";
}

// A transaction's life with one lock: the hold outlives its guard, the transaction takes it again
// from another task without queueing behind a waiter, and only the commit of its locks hands it on.
TEST(ExtendingLockObject, AnExtendedHoldEndsOnlyAtTheCommit) {
    ExtendingLockObject lock("eExample", 0);
    IOTracker t(IOTracker::ReadWrite);
    std::string const exclusive =
        head(lock, "eExample") + "LOCKED Exclusive by:\n  " + task(taskIdSelf()) + "\n";
    std::string const extended =
        " Lock is currently extended for TransID " + hex8(t.getID()) + "\n Lock has ";
    {
        // The inner scope closes the guard before the next checks. While it is open the lock
        // counts one explicit user lock.
        Guard guard(&lock, t);
        EXPECT_EQ(locktest::printed(lock), exclusive + extended +
                                               "1 current explicit user locks\n"
                                               " There are 0 other tasks blocked on this LockObject\n");
    }
    // The guard is gone, yet the lock is still exclusive and owned by the transaction, which keeps
    // it in its list for the commit.
    EXPECT_TRUE(lock.isExclusive());
    EXPECT_TRUE(lock.OwnsLock(t));
    EXPECT_EQ(*t.getLockObjects(), LockList{&lock});

    Actor b("tB"), c("tC");
    std::atomic<bool> bHolds{false};
    // This take blocks inside tB until the commit, so bHolds turning true any earlier would mean
    // the lock was handed on too soon.
    b.post([&] {
        EXPECT_EQ(lock.LockExclusive(), StatusCode::Success);
        bHolds = true;
    });
    // B has to be queued before C starts. Otherwise C's take would prove nothing about passing a
    // waiter, and the blocked task would be absent from the expected text.
    ASSERT_TRUE(locktest::waitForWaiters(lock, 1));
    std::string const queued =
        " There are 1 other tasks blocked on this LockObject\n"
        " Blocked Lock type is Exclusive, Blocked ThreadID = " +
        task(b.id()) + "\n";
    std::string seenByC;
    // The text is captured while the second guard is open, because the user lock count drops back
    // to 0 when it closes.
    c.post([&] {
        Guard again(&lock, t);
        seenByC = locktest::printed(lock);
    });
    // Becoming idle is itself a result: had C queued behind B, it would wait for a commit that
    // comes only later in this test.
    ASSERT_TRUE(c.waitIdle());
    // The holder shown is still the test's task, although the guard was opened on tC.
    EXPECT_EQ(seenByC, exclusive + extended + "1 current explicit user locks\n" + queued);
    std::ostringstream dumped;
    ExtendingLockObject::Dump(dumped, false);
    // Both guards are closed here, so the count is 0 while the extension and the waiter remain.
    // The dump is searched for this lock's part instead of being compared whole.
    EXPECT_NE(dumped.str().find(exclusive + extended + "0 current explicit user locks\n" + queued),
              std::string::npos)
        << dumped.str();
    // Taking the lock a second time added no second entry to the transaction's list.
    EXPECT_EQ(*t.getLockObjects(), LockList{&lock});

    // Gives B time to run, so that a lock wrongly passed on when C's guard closed would show up in
    // bHolds.
    taskDelay(2);
    EXPECT_FALSE(bHolds);
    t.lockRelease();
    ASSERT_TRUE(b.waitIdle());
    EXPECT_TRUE(bHolds);
    EXPECT_TRUE(t.getLockObjects()->empty());
    // B took the lock without a transaction, so the text has neither a TransID nor a user lock
    // count.
    EXPECT_EQ(locktest::printed(lock), head(lock, "eExample") + "LOCKED Exclusive by:\n  " + task(b.id()) +
                                           "\n Lock is not currently extended\n"
                                           " There are 0 other tasks blocked on this LockObject\n");
    b.post([&] { lock.LockRelease(); });
    ASSERT_TRUE(b.waitIdle());
    EXPECT_FALSE(lock.isLocked());
}

TEST(ExtendingLockObject, SharedTakesForATransaction) {
    ExtendingLockObject lock("eShared", 0);
    IOTracker writer(IOTracker::ReadWrite), reader(IOTracker::ReadOnly);

    // The transaction holding the lock extended takes it shared for free and adds no holder.
    { Guard guard(&lock, writer); }
    // An exclusive holder would normally shut out a shared take. This one returns because the lock
    // is extended to the same transaction, and its release leaves the exclusive hold untouched.
    lock.LockShared(writer);
    lock.LockRelease(writer);
    EXPECT_TRUE(lock.isExclusive());
    // A single entry proves that the shared take was not recorded as a holder of its own.
    EXPECT_EQ(locktest::holders(lock), std::vector<std::string>{taskName(0)});
    writer.lockRelease();
    EXPECT_FALSE(lock.isLocked());

    // Nested holds of one task for one transaction do not queue behind a writer and count twice.
    Actor holder("tHolder"), queued("tWriter");
    holder.post([&] { lock.LockShared(reader); });
    ASSERT_TRUE(holder.waitIdle());
    std::atomic<bool> writerHolds{false};
    // The writer waits for all shared holds to go, which sets up the case where a nested shared
    // take could deadlock.
    queued.post([&] {
        EXPECT_EQ(lock.LockExclusive(), StatusCode::Success);
        writerHolds = true;
    });
    ASSERT_TRUE(locktest::waitForWaiters(lock, 1));
    // If this take queued behind the writer, the holder would wait for the writer and the writer
    // for the holder, and neither would ever finish.
    holder.post([&] { lock.LockShared(reader); });
    ASSERT_TRUE(holder.waitIdle());
    // Both takes share one entry with a count of 2, and the total of active shared locks counts
    // takes, not entries.
    std::string const text = locktest::printed(lock);
    EXPECT_NE(
        text.find("LOCKED Shared by:\n  " + task(holder.id()) + " for TransID " + hex8(reader.getID()) +
                  " locked 2 times\n There are 2 active shared locks\n Lock is not currently extended\n"),
        std::string::npos)
        << text;

    // A transaction release of a hold that does not exist is only traced.
    testing::internal::CaptureStdout();
    // The reader does have two holds, but tHolder took them. Called from the test's task, the
    // release finds no match, so task and transaction must both agree. The count of 2 is left
    // alone, as the two releases that follow show.
    lock.LockRelease(reader);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                testing::EndsWith(": LockObject::LockRelease(IOTracker) - shared lock not found\n"));

    // Brings the count from 2 to 1, which must not yet let the writer in.
    holder.post([&] { lock.LockRelease(reader); });
    ASSERT_TRUE(holder.waitIdle());
    taskDelay(2);
    EXPECT_FALSE(writerHolds);
    // Brings the count from 1 to 0, and the lock passes to the queued writer.
    holder.post([&] { lock.LockRelease(reader); });
    ASSERT_TRUE(queued.waitIdle());
    EXPECT_TRUE(writerHolds);
    queued.post([&] { lock.LockRelease(); });
    ASSERT_TRUE(queued.waitIdle());

    // Plain and transaction holds side by side, newest first.
    lock.LockShared();
    // The same task now has two entries, since a plain hold and a transaction hold are kept apart.
    lock.LockShared(reader);
    EXPECT_NE(locktest::printed(lock).find("  " + task(taskIdSelf()) + " for TransID " +
                                           hex8(reader.getID()) + " locked 1 times\n  " + task(taskIdSelf()) +
                                           " - not associated with a transaction\n"),
              std::string::npos);
    EXPECT_TRUE(lock.OwnsLock(reader));
    EXPECT_FALSE(lock.OwnsLock(writer));
    lock.LockRelease(reader);
    // Only the transaction's entry is gone. The plain hold of the same task still answers
    // OwnsLock() without an argument.
    EXPECT_FALSE(lock.OwnsLock(reader));
    EXPECT_TRUE(lock.OwnsLock());
    lock.LockRelease();
    EXPECT_FALSE(lock.isLocked());
}

TEST(ExtendingLockObject, OwnershipOfPlainAndExtendedHolds) {
    ExtendingLockObject lock("eOwns", 0);
    IOTracker t(IOTracker::ReadWrite), other(IOTracker::ReadWrite);
    ASSERT_EQ(lock.LockExclusive(), StatusCode::Success);
    EXPECT_TRUE(lock.OwnsLock());
    // A plain hold belongs to the task alone, so no transaction owns it, even one used by that
    // task.
    EXPECT_FALSE(lock.OwnsLock(t));
    lock.LockRelease();
    { Guard guard(&lock, t); }
    EXPECT_TRUE(lock.OwnsLock(t));
    EXPECT_FALSE(lock.OwnsLock(other));
    t.lockRelease();
    EXPECT_FALSE(lock.OwnsLock());
}

// A commit or a withdrawal while a guard is still open leaves the hold with that guard.
TEST(ExtendingLockObject, CommitAndWithdrawalWhileAGuardIsOpen) {
    ExtendingLockObject lock("eOpen", 0);
    IOTracker t(IOTracker::ReadWrite);
    {
        Guard guard(&lock, t);
        // The commit empties the transaction's list and ends the extension, but the open guard
        // still needs the lock. From here on closing the guard really unlocks, where it would
        // otherwise have left the lock extended.
        t.lockRelease();
        EXPECT_TRUE(lock.isExclusive());
        EXPECT_TRUE(t.getLockObjects()->empty());
        EXPECT_NE(locktest::printed(lock).find(" Lock is not currently extended\n"), std::string::npos);
    }
    EXPECT_FALSE(lock.isLocked());

    IOTracker u(IOTracker::ReadWrite);
    {
        Guard outer(&lock, u);
        {
            Guard inner(&lock, u);
            lock.UnextendLock(u);  // two guards open: nothing changes
            EXPECT_EQ(*u.getLockObjects(), LockList{&lock});
            EXPECT_TRUE(lock.OwnsLock(u));
        }
        // With one guard left the withdrawal takes effect. The hold turns into a plain one of this
        // task: the transaction no longer owns it, OwnsLock() still answers true, and the closing
        // guard frees it.
        lock.UnextendLock(u);
        EXPECT_TRUE(u.getLockObjects()->empty());
        EXPECT_FALSE(lock.OwnsLock(u));
        EXPECT_TRUE(lock.OwnsLock());
        EXPECT_NE(locktest::printed(lock).find(" Lock is not currently extended\n"), std::string::npos);
    }
    EXPECT_FALSE(lock.isLocked());
    // The list is already empty, so this commit has no lock left to release.
    u.lockRelease();
}

TEST(ExtendingLockObject, DestroyingTheLockWakesAQueuedExclusiveTakerWithLockHasBeenDeleted) {
    // Allocated on the heap so that the test can destroy it while another task is still queued on
    // it.
    auto* lock = new ExtendingLockObject("eDoomed", 0);
    ASSERT_EQ(lock->LockExclusive(), StatusCode::Success);
    Actor waiter("tWaiter");
    StatusCode result;
    waiter.post([&] { result = lock->LockExclusive(); });
    // The taker must be queued before the delete, or it would call into a lock that no longer
    // exists.
    ASSERT_TRUE(locktest::waitForWaiters(*lock, 1));
    delete lock;
    ASSERT_TRUE(waiter.waitIdle());
    EXPECT_EQ(result, StatusCode::LockHasBeenDeleted);
}

// A task holding `other` queues on the lock before it lets `other` go: whoever takes `other` next
// finds it waiting already, so a release of the lock right after cannot be missed. The other lock
// goes whether the lock is free, handed over or destroyed during the wait.
TEST(ExtendingLockObject, QueueingWhileReleasingAnotherLock) {
    LockObject other("lOther", 0);
    Actor waiter("tWaiter");
    std::atomic<bool> holdsOther{false}, go{false};
    // Returns once the waiter holds `other` and has been told to go on, not once it is queued. The
    // flags are reset because three rounds share them. The lock pointer is captured by value since
    // the parameter is gone when the helper returns, while the task may still be using it.
    auto queueReleasing = [&](ExtendingLockObject* lock, StatusCode& result) {
        holdsOther = false;
        go = false;
        waiter.post([&, lock] {
            other.LockExclusive();
            holdsOther = true;
            kovtest::eventually([&] { return go.load(); });
            result = lock->LockExclusiveReleasing(other);
        });
        ASSERT_TRUE(kovtest::eventually([&] { return holdsOther.load(); }));
        go = true;
    };

    ExtendingLockObject lock("eBusy", 0);
    ASSERT_EQ(lock.LockExclusive(), StatusCode::Success);
    // Starts from a value that no round expects, so a result that was never written fails the
    // check.
    StatusCode handedOver = StatusCode::LastStatusCode;
    queueReleasing(&lock, handedOver);
    // Blocks until the waiter gives `other` up. No polling follows, because the waiter must
    // already be in the queue at that moment.
    other.LockExclusive();  // once the waiter has let it go
    EXPECT_TRUE(lock.HasWaiters()) << "queued before the other lock went";
    lock.LockRelease();
    ASSERT_TRUE(waiter.waitIdle());
    EXPECT_EQ(handedOver, StatusCode::Success);
    EXPECT_NE(locktest::printed(lock).find("LOCKED Exclusive by:\n  " + task(waiter.id())),
              std::string::npos);
    // The next round's waiter needs `other` for itself.
    other.LockRelease();

    ExtendingLockObject free("eFree", 0);
    StatusCode atOnce = StatusCode::LastStatusCode;
    // Nobody holds this lock, so the waiter gets it without waiting and must still let `other` go.
    queueReleasing(&free, atOnce);
    ASSERT_TRUE(waiter.waitIdle());
    EXPECT_EQ(atOnce, StatusCode::Success);
    EXPECT_TRUE(free.isExclusive());
    EXPECT_FALSE(other.isLocked());

    auto* doomed = new ExtendingLockObject("eDoomed", 0);
    ASSERT_EQ(doomed->LockExclusive(), StatusCode::Success);
    StatusCode deleted = StatusCode::LastStatusCode;
    queueReleasing(doomed, deleted);
    // The helper may return before the waiter has queued, so this wait keeps the delete from
    // overtaking it.
    ASSERT_TRUE(locktest::waitForWaiters(*doomed, 1));
    delete doomed;
    ASSERT_TRUE(waiter.waitIdle());
    EXPECT_EQ(deleted, StatusCode::LockHasBeenDeleted);
    EXPECT_FALSE(other.isLocked());
    // The waiter's holds are released on its own task.
    waiter.post([&] {
        lock.LockRelease();
        free.LockRelease();
    });
    ASSERT_TRUE(waiter.waitIdle());
}

// One fatal misuse; report is a regular expression that the child process's error output has to
// match.
struct Misuse {
    char const* title;
    std::function<void()> act;
    char const* report;
};

TEST(ExtendingLockObjectDeathTest, MisuseIsAFatalAssertion) {
    Misuse const cases[] = {
        {"ending an extended take of a lock not held exclusively",
         [] { ExtendingLockObject("eFree", 0).LockReleaseExtending(); }, "this->isExclusive\\(\\)"},
        {"a transaction release of a lock extended to another transaction",
         [] {
             ExtendingLockObject lock("eOther", 0);
             IOTracker t(IOTracker::ReadWrite), other(IOTracker::ReadWrite);
             Guard guard(&lock, t);
             // The guard is still open, so the lock is extended to t when the other transaction
             // tries to release it.
             lock.LockRelease(other);
         },
         "mTransID == iot.getID\\(\\)"},
        {"a commit by another transaction",
         [] {
             ExtendingLockObject lock("eOther", 0);
             IOTracker t(IOTracker::ReadWrite), other(IOTracker::ReadWrite);
             Guard guard(&lock, t);
             lock.CommitExtendedLock(other);
         },
         "iot.getID\\(\\) \\([0-9]+\\) asserted to be  == mTransID"},
        {"a commit out of the extension order",
         [] {
             ExtendingLockObject first("eFirst", 0), second("eSecond", 0);
             IOTracker t(IOTracker::ReadWrite);
             { Guard a(&first, t); }
             { Guard b(&second, t); }
             // Locks must be committed from the back of the transaction's list. The list is first,
             // second, so second has to go before first.
             first.CommitExtendedLock(t);
         },
         "\\(uint32\\)iot.getLockObjects\\(\\)->back\\(\\) \\([0-9]+\\) asserted to be  == "
         "\\(uint32\\)this"},
        {"a plain release of a shared hold the caller does not have",
         [] { ExtendingLockObject("eNone", 0).LockRelease(); }, "found"},
        {"destruction with shared holders",
         [] {
             auto* lock = new ExtendingLockObject("eHeld", 0);
             lock->LockShared();
             delete lock;
         },
         "mSharedOwnerList.empty\\(\\)"},
    };
    for (Misuse const& misuse : cases) {
        SCOPED_TRACE(misuse.title);
        EXPECT_DEATH(
            {
                locktest::reportOnStderr();
                misuse.act();
            },
            misuse.report);
    }
}

// A name is kept whole whatever its length, in the lock or beyond it, also across a rename either
// way; the printed head and GetName show it exactly.
TEST(ExtendingLockObject, KeepsItsNameWhole) {
    std::string const rangeName = "HostLbaTracker 3 0x0000000000001000 - 0x0000000000001007 (0x00000042)";
    // The lengths are 0, 6, 69, 95, 96 and 300.
    for (std::string const& name : {std::string(), std::string("eShort"), rangeName, std::string(95, 'n'),
                                    std::string(96, 'n'), std::string(300, 'l')}) {
        SCOPED_TRACE(name.size());
        ExtendingLockObject lock(name.c_str(), 0);
        EXPECT_EQ(lock.GetName(), name);
        EXPECT_EQ(locktest::printed(lock), head(lock, name.c_str()) + "UNLOCKED\n");
        // Every name goes to 200 characters, down to 8 and back to itself; the longest runs 300,
        // 200, 8, 300.
        for (std::string const& next : {std::string(200, 'x'), std::string("eRenamed"), name}) {
            lock.SetName(next.c_str());
            EXPECT_EQ(lock.GetName(), next);
        }
    }
    ExtendingLockObject unnamed(nullptr, 0);
    // GetName returns a C string, so the text is compared here and not the pointers. A null name
    // reads back as an empty one.
    EXPECT_STREQ(unnamed.GetName(), "");
}

}  // namespace
