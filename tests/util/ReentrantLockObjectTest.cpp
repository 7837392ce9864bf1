/*
 * Follows one lock through three takes by the test's task, a waiting second task, the hand-over
 * and the final release, checking its printed state on the way. Lock and release calls have to run
 * on the task they are meant for, so the second task's calls are posted to an Actor.
 */
#include "util/ReentrantLockObject.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/Tasks.h"
#include "support/Helpers.h"
#include "tests/util/LockTestSupport.h"

using locktest::Actor;
using locktest::hex8;

namespace {

// The dump is not tied to one lock, so callers search it for their own lock's heading instead of
// comparing the whole text.
std::string dump(bool all) {
    std::ostringstream os;
    ReentrantLockObject::Dump(os, all);
    return os.str();
}

TEST(ReentrantLockObject, EveryTakeNeedsItsReleaseAndOthersWaitMeanwhile) {
    ReentrantLockObject lock(nullptr, 0);
    std::string const head =
        "ReentrantLockObject " + hex8(reinterpret_cast<uintptr_t>(&lock)) + "(): currently ";
    EXPECT_EQ(locktest::printed(lock), head + "UNLOCKED\n");
    for (int i = 0; i < 3; ++i) {
        lock.Lock();
    }
    Actor other("tOther");
    std::atomic<bool> got{false};
    other.post([&] {
        lock.Lock();
        got = true;
    });
    ASSERT_TRUE(kovtest::eventually([&] { return lock.GetNumBlockedTasks() == 1; }));
    std::string const mine = hex8(uint32_t(taskIdSelf())) + " (" + taskName(0) + ")";
    EXPECT_EQ(locktest::printed(lock),
              head + "LOCKED by " + mine + "\n There are 1 other tasks blocked on this LockObject\n");
    // A held lock is dumped without `all` only while somebody waits for it.
    EXPECT_NE(dump(false).find(head), std::string::npos);

    lock.LockRelease();
    lock.LockRelease();
    // Two of three takes are released; the delay gives the waiter time to run if it had wrongly
    // been let in.
    taskDelay(2);
    EXPECT_FALSE(got);
    EXPECT_EQ(lock.GetNumBlockedTasks(), 1);
    lock.LockRelease();
    ASSERT_TRUE(other.waitIdle());
    EXPECT_TRUE(got);

    EXPECT_EQ(dump(false).find(head), std::string::npos);
    EXPECT_NE(dump(true).find(head + "LOCKED by " + hex8(uint32_t(other.id())) + " (tOther)\n"),
              std::string::npos);
    // The second task owns the lock now, so the release has to run there.
    other.post([&] { lock.LockRelease(); });
    ASSERT_TRUE(other.waitIdle());
    EXPECT_EQ(dump(true).find(head), std::string::npos);
    EXPECT_NE(dump(true).find(" ReentrantLockObjects\n"), std::string::npos);
}

}  // namespace
