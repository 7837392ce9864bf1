#include "journal/IOTracker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "util/ExtendingLockObject.h"

namespace {

using Guard = ExtendingLockObject::ExtendingExclusiveLockInstance;
using LockList = std::list<ExtendingLockObject*>;

TEST(IOTracker, IdsSkipZeroAndEveryHandleSharesTheTransaction) {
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
    wrapped.commit();
    EXPECT_FALSE(lock.isLocked());
}

TEST(IOTracker, CommitReleasesTheLocksInExtensionOrder) {
    ExtendingLockObject first("eFirst", 0), second("eSecond", 0);
    IOTracker t(IOTracker::ReadWrite);
    { Guard a(&second, t); }
    { Guard b(&first, t); }
    { Guard again(&second, t); }  // taken twice, listed once
    EXPECT_EQ(*t.getLockObjects(), (LockList{&second, &first}));
    EXPECT_EQ(t.commitIfDirty(), StatusCode::Success);
    EXPECT_TRUE(t.getLockObjects()->empty());
    EXPECT_FALSE(first.isLocked());
    EXPECT_FALSE(second.isLocked());
}

TEST(IOTracker, TheLastHandleOfAReadOnlyTransactionReleasesItsLocks) {
    ExtendingLockObject lock("eReadOnly", 0);
    {
        IOTracker reader(IOTracker::ReadOnly);
        IOTracker copy(reader);
        Guard guard(&lock, copy);
    }
    EXPECT_FALSE(lock.isLocked());
}

TEST(IOTrackerDeathTest, AReadWriteTransactionMustNotEndWithLocksHeld) {
    EXPECT_DEATH(
        {
            ::dup2(2, 1);  // the fatal report is printed on standard output
            ExtendingLockObject lock("eForgotten", 0);
            IOTracker writer(IOTracker::ReadWrite);
            Guard guard(&lock, writer);
        },
        "mLockObjectList->empty\\(\\)");
}

}  // namespace
