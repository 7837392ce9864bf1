// A hold adopted by another task (AdoptHold), for LockObject and ExtendingLockObject alike: the
// adopter then owns and releases what the taker held, the lock hands on to its waiters as after
// the taker's own release, and a task that holds nothing has nothing to give.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "support/Helpers.h"
#include "tests/util/LockTestSupport.h"
#include "util/ExtendingLockObject.h"
#include "util/LockObject.h"

using locktest::Actor;

namespace {

template <class Lock>
class LockAdoptHold : public ::testing::Test {
  protected:
    // gtest builds a new fixture for each test, so each one starts with a free lock, once for each
    // class in LockTypes.
    Lock mLock{"lAdopt"};
};

using LockTypes = ::testing::Types<LockObject, ExtendingLockObject>;
TYPED_TEST_SUITE(LockAdoptHold, LockTypes);

TYPED_TEST(LockAdoptHold, AnExclusiveHoldIsReleasedByItsAdopterAndHandsOnToTheWaiter) {
    auto& lock = this->mLock;
    Actor taker("tTaker"), waiter("tWaiter");
    // takerOwns starts as true so that the later EXPECT_FALSE passes only if the taker's own query
    // ran and answered no.
    std::atomic<bool> takerOwns{true}, waiterHolds{false};
    taker.post([&] { locktest::takeExclusive(lock); });
    ASSERT_TRUE(taker.waitIdle());
    waiter.post([&] {
        locktest::takeExclusive(lock);
        waiterHolds = true;
    });
    // The waiter's job stays unfinished while it queues, so the queue length, not waitIdle(),
    // tells that it has arrived.
    ASSERT_TRUE(locktest::waitForWaiters(lock, 1));

    EXPECT_TRUE(lock.AdoptHold(taker.id()));
    EXPECT_TRUE(lock.OwnsLock());
    // OwnsLock() answers for the task that calls it, so the taker has to ask on its own task.
    taker.post([&] { takerOwns = lock.OwnsLock(); });
    ASSERT_TRUE(taker.waitIdle());
    EXPECT_FALSE(takerOwns);
    // Adoption moves the hold without freeing the lock, so the waiter must stay queued until the
    // release below.
    EXPECT_FALSE(waiterHolds);

    lock.LockRelease();
    ASSERT_TRUE(kovtest::eventually([&] { return waiterHolds.load(); }));
    waiter.post([&] { lock.LockRelease(); });
    ASSERT_TRUE(waiter.waitIdle());
    EXPECT_FALSE(lock.isLocked());
}

TYPED_TEST(LockAdoptHold, OneSharedHoldMovesAndTheOthersStay) {
    auto& lock = this->mLock;
    Actor taker("tTaker"), other("tOther"), writer("tWriter");
    std::atomic<bool> writerHolds{false};
    taker.post([&] { lock.LockShared(); });
    other.post([&] { lock.LockShared(); });
    ASSERT_TRUE(taker.waitIdle() && other.waitIdle());
    writer.post([&] {
        locktest::takeExclusive(lock);
        writerHolds = true;
    });
    ASSERT_TRUE(locktest::waitForWaiters(lock, 1));

    // Two shared holds exist, the taker's and the other's; one moves, so now the test task and the
    // other hold the lock. The release below leaves one, and the writer gets its turn when that
    // one goes too.
    ASSERT_TRUE(lock.AdoptHold(taker.id()));
    EXPECT_FALSE(lock.AdoptHold(taker.id())) << "the taker has no hold left to give";
    lock.LockRelease();  // the adopted hold: no fatal "found"
    EXPECT_FALSE(writerHolds) << "the other shared hold still keeps the writer out";
    other.post([&] { lock.LockRelease(); });
    ASSERT_TRUE(kovtest::eventually([&] { return writerHolds.load(); }));
    writer.post([&] { lock.LockRelease(); });
    ASSERT_TRUE(writer.waitIdle());
    EXPECT_FALSE(lock.isLocked());
}

TYPED_TEST(LockAdoptHold, ATaskWithoutAHoldGivesNothing) {
    auto& lock = this->mLock;
    Actor holder("tHolder"), idle("tIdle");
    EXPECT_FALSE(lock.AdoptHold(idle.id())) << "a free lock";
    holder.post([&] { locktest::takeExclusive(lock); });
    ASSERT_TRUE(holder.waitIdle());
    EXPECT_FALSE(lock.AdoptHold(idle.id()));
    // A refused adoption must not leave the caller with a hold, and the holder must keep its own,
    // which it confirms on its task below.
    EXPECT_FALSE(lock.OwnsLock());
    std::atomic<bool> holderOwns{false};
    holder.post([&] {
        holderOwns = lock.OwnsLock();
        lock.LockRelease();
    });
    ASSERT_TRUE(holder.waitIdle());
    EXPECT_TRUE(holderOwns);
    EXPECT_FALSE(lock.isLocked());
}

// A hold that belongs to a transaction is the transaction's, whichever task took it.
TEST(ExtendingLockAdoptHold, TransactionHoldsAreNotAdopted) {
    ExtendingLockObject lock("eAdopt");
    Actor taker("tTaker");
    IOTracker t(IOTracker::ReadWrite);
    // The guard ends with this job, yet the exclusive hold stays with t until
    // CommitExtendedLock(t), so the taker's id yields nothing to adopt.
    taker.post([&] { ExtendingLockObject::ExtendingExclusiveLockInstance hold(&lock, t); });
    ASSERT_TRUE(taker.waitIdle());
    ASSERT_TRUE(lock.isExclusive()) << "extended past its guard";
    EXPECT_FALSE(lock.AdoptHold(taker.id()));
    lock.CommitExtendedLock(t);
    EXPECT_FALSE(lock.isLocked());

    IOTracker u(IOTracker::ReadOnly);
    // The same rule for a shared hold without a guard: taken with u, it belongs to u and is
    // released by passing u again.
    taker.post([&] { lock.LockShared(u); });
    ASSERT_TRUE(taker.waitIdle());
    EXPECT_FALSE(lock.AdoptHold(taker.id()));
    taker.post([&] { lock.LockRelease(u); });
    ASSERT_TRUE(taker.waitIdle());
    EXPECT_FALSE(lock.isLocked());
}

}  // namespace
