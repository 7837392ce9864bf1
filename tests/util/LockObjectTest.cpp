/*
 * Checks the three lock classes with real tasks: who owns a lock, how it prints itself and appears
 * in dumps, and what happens on misuse, on destruction and under bypass. The test task usually
 * takes a lock itself while an Actor runs jobs on a second task, because ownership belongs to the
 * calling task. A test first waits until the other task is seen in the queue or idle, and only
 * then checks or changes the lock. Fatal checks and the process-wide bypass flag run in child
 * processes, so the remaining tests keep their state.
 */
#include "util/LockObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "support/Helpers.h"
#include "tests/util/LockTestSupport.h"
#include "util/Diagnostics.h"
#include "util/ExtendingLockObject.h"
#include "util/ReentrantLockObject.h"

using locktest::Actor;
using locktest::hex8;

namespace {

// Builds the text by which a printed lock names the calling task as holder: its id in hex, then
// its name in brackets.
std::string self() {
    return hex8(uint32_t(taskIdSelf())) + " (" + taskName(0) + ")";
}

TEST(LockObject, OwnsLockFollowsEveryHoldOfTheCaller) {
    LockObject lock("lOwns", 7);
    Actor other("tOther");
    // Starts as true so that the first EXPECT_FALSE proves the other task really asked. It is read
    // only after waitIdle(), when the job that writes it has ended.
    bool otherOwns = true;
    auto askOther = [&] {
        other.post([&] { otherOwns = lock.OwnsLock(); });
        EXPECT_TRUE(other.waitIdle());
        return otherOwns;
    };
    EXPECT_FALSE(lock.OwnsLock());
    EXPECT_FALSE(lock.isLocked());

    lock.LockExclusive();
    EXPECT_TRUE(lock.OwnsLock());
    EXPECT_FALSE(askOther());
    lock.LockRelease();
    EXPECT_FALSE(lock.OwnsLock());

    lock.LockShared();
    // A second shared take by the same task is a hold of its own: the task is listed twice, and
    // the first release below still leaves it an owner.
    lock.LockShared();
    EXPECT_EQ(locktest::holders(lock), std::vector<std::string>(2, taskName(0)));
    EXPECT_FALSE(askOther());
    lock.LockRelease();
    EXPECT_TRUE(lock.OwnsLock());
    lock.LockRelease();
    EXPECT_FALSE(lock.OwnsLock());
    EXPECT_FALSE(lock.isLocked());
}

TEST(LockObject, PrintsHoldersAndWaitersInTheirOrder) {
    LockObject lock("lGolden", 0);
    // The printout contains the lock's address, so the expected text has to be built at run time.
    std::string const head =
        "LockObject " + hex8(reinterpret_cast<uintptr_t>(&lock)) + "(lGolden): currently ";
    EXPECT_EQ(locktest::printed(lock), head + "UNLOCKED\n");

    lock.LockExclusive();
    Actor reader("tReader");
    // The job releases what it gets, so once the exclusive hold below is gone the reader runs to
    // its end and leaves the lock free.
    reader.post([&] {
        lock.LockShared();
        lock.LockRelease();
    });
    ASSERT_TRUE(locktest::waitForWaiters(lock, 1));
    EXPECT_EQ(locktest::printed(lock), head + "LOCKED Exclusive by:\n  " + self() +
                                           "\n There are 1 other tasks blocked on this LockObject\n"
                                           " Blocked Lock type is Shared, Blocked ThreadID = " +
                                           hex8(uint32_t(reader.id())) + " (tReader)\n");
    lock.LockRelease();
    ASSERT_TRUE(reader.waitIdle());

    lock.LockShared();
    lock.LockShared();
    // Holders are printed one line per hold, not per task, so two shared holds of this task give
    // its line twice and a count of 2.
    EXPECT_EQ(locktest::printed(lock), head + "LOCKED Shared by:\n  " + self() + "\n  " + self() +
                                           "\n There are 2 active shared locks\n"
                                           " There are 0 other tasks blocked on this LockObject\n");
    lock.LockRelease();
    lock.LockRelease();
}

TEST(LockObject, DumpShowsHeldLocksOrOnlyContendedOnes) {
    // The order of construction matters: contended is built after held, and the newest-first check
    // below relies on it.
    LockObject quiet("lQuiet", 0), held("lHeld", 0), contended("lContended", 0);
    held.LockExclusive();
    contended.LockExclusive();
    Actor waiter("tWaiter");
    waiter.post([&] {
        contended.LockExclusive();
        contended.LockRelease();
    });
    ASSERT_TRUE(locktest::waitForWaiters(contended, 1));

    // With false the dump lists contended locks only; with true it adds those held without
    // waiters. The free lock appears in neither.
    auto dump = [](bool all) {
        std::ostringstream os;
        LockObject::Dump(os, all);
        return os.str();
    };
    std::string const some = dump(false), every = dump(true);
    EXPECT_NE(some.find("(lContended)"), std::string::npos);
    EXPECT_EQ(some.find("(lHeld)"), std::string::npos);
    EXPECT_NE(every.find("(lContended)"), std::string::npos);
    EXPECT_NE(every.find("(lHeld)"), std::string::npos);
    EXPECT_EQ(every.find("(lQuiet)"), std::string::npos);
    // Newest lock first.
    EXPECT_LT(every.find("(lContended)"), every.find("(lHeld)"));

    contended.LockRelease();
    ASSERT_TRUE(waiter.waitIdle());
    held.LockRelease();
    // With nothing contended only the total is printed; it counts every live lock.
    std::string const before = dump(false);
    EXPECT_EQ(before.find("LockObject 0x"), std::string::npos) << before;
    size_t total = 0;
    // Other locks may be alive in the process, so the total is read from the dump instead of being
    // assumed. If it says 12, one more lock must make it 13.
    ASSERT_EQ(std::sscanf(before.c_str(), "There are a total of %zu LockObjects\n", &total), 1) << before;
    LockObject another("lAnother", 0);
    EXPECT_EQ(dump(false), "There are a total of " + std::to_string(total + 1) + " LockObjects\n");
}

TEST(LockObject, DiagnosticsShowEveryHeldLockOfTheThreeClasses) {
    LockObject plain("lDiag", 0);
    ReentrantLockObject recursive("rDiag", 0);
    ExtendingLockObject extending("eDiag", 0);
    // One hold in each class, so that each of the three sections has a lock to show.
    plain.LockShared();
    recursive.Lock();
    EXPECT_EQ(extending.LockExclusive(), StatusCode::Success);
    std::ostringstream os;
    DiagnosticsManager::GetInstance()->GenerateDiagnostics(os);
    std::string const text = os.str();
    // Later searches begin at this heading, so text from an earlier part of the diagnostics cannot
    // satisfy them. They do not check the order of the sections.
    size_t const start = text.find("These are the diags for the LockObjects\n");
    ASSERT_NE(start, std::string::npos) << text;
    for (char const* expected : {"(lDiag): currently LOCKED Shared by:", " LockObjects\n\n",
                                 "(rDiag): currently LOCKED by ", " ReentrantLockObjects\n\n",
                                 "(eDiag): currently LOCKED Exclusive by:", " ExtendingLockObjects\n"}) {
        EXPECT_NE(text.find(expected, start), std::string::npos) << expected;
    }
    plain.LockRelease();
    recursive.LockRelease();
    extending.LockRelease();
}

// A task queued on a lock that is destroyed leaves its take without touching the lock again. The
// waiter is held (suspended) where its wait ends until the lock's memory has been reused.
TEST(LockObject, AWaiterOfADestroyedLockLeavesWithoutTouchingIt) {
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared take" : "exclusive take");
        // Raw storage outlives the object built in it, so its bytes can still be examined after
        // the destructor has run.
        alignas(LockObject) unsigned char storage[sizeof(LockObject)];
        auto* lock = new (storage) LockObject("lDoomed", 0);
        lock->LockExclusive();
        Actor waiter("tWaiter");
        waiter.post([lock, shared] { shared ? lock->LockShared() : lock->LockExclusive(); });
        ASSERT_TRUE(locktest::waitForWaiters(*lock, 1));
        // Suspended before the destructor runs, the waiter cannot leave its take until the bytes
        // have been overwritten.
        ASSERT_EQ(taskSuspend(waiter.id()), OK);
        lock->~LockObject();
        std::memset(storage, 0x5A, sizeof storage);  // the memory, reused
        ASSERT_EQ(taskResume(waiter.id()), OK);
        ASSERT_TRUE(waiter.waitIdle());
        // A write to the dead lock by the leaving waiter, such as unlinking its queue entry, would
        // show as a byte that is no longer 0x5A.
        EXPECT_TRUE(
            std::all_of(storage, storage + sizeof storage, [](unsigned char b) { return b == 0x5A; }));
    }
}

// The first release uses up the single hold, so the second finds none. Reporting is sent to stderr
// inside the child, because that is where EXPECT_DEATH looks for "found".
TEST(LockObjectDeathTest, ReleasingASharedHoldTheCallerDoesNotHaveIsFatal) {
    EXPECT_DEATH(
        {
            locktest::reportOnStderr();
            LockObject lock("lTwice", 0);
            lock.LockShared();
            lock.LockRelease();
            lock.LockRelease();
        },
        "found");
}

// The ownership checks of steps the compiler's analysis cannot follow: each returns while the hold
// it names is in force and is fatal, naming the lock, once it is not.
TEST(LockObjectDeathTest, OwnershipChecksReturnUnderTheirHoldAndAreFatalWithout) {
    LockObject plain("lChecked", 0);
    ExtendingLockObject extending("eChecked", 0);
    IOTracker t(IOTracker::ReadWrite);
    locktest::Actor other("tOtherHolder");

    plain.LockShared();
    plain.assertHeld();
    plain.assertHeldForCaller();
    plain.LockRelease();
    other.post([&] { plain.LockExclusive(); });
    ASSERT_TRUE(other.waitIdle());
    plain.assertHeldForCaller();  // held by the task it runs for
    extending.LockExclusiveExtending(t);
    extending.LockReleaseExtending();  // the hold stays with the transaction
    // No task is inside a guard or take any more; both checks pass because the transaction t still
    // holds the lock.
    extending.assertHeld();
    extending.assertHeld(t);

    struct Case {
        char const* name;
        std::function<void()> check;
        char const* message;
    };
    IOTracker stranger(IOTracker::ReadWrite);
    LockObject free("lFree", 0);
    // Each case relies on the state set up above: tOtherHolder has plain, t has extending, and
    // nobody has free. The holds must therefore stay until the loop is over.
    Case const cases[] = {
        {"another task's hold", [&] { plain.assertHeld(); }, "Assertion failed: lock held by the caller"},
        {"a free lock", [&] { free.assertHeldForCaller(); }, "Assertion failed: lock held for the caller"},
        {"another transaction", [&] { extending.assertHeld(stranger); },
         "Assertion failed: lock held for the transaction"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The fatal check ends a child process only, so the holds in this process survive for the
        // next case.
        EXPECT_DEATH(
            {
                locktest::reportOnStderr();
                c.check();
            },
            c.message);
    }
    // The release must run on the task that took the lock, or it would fail as a release without a
    // hold.
    other.post([&] { plain.LockRelease(); });
    ASSERT_TRUE(other.waitIdle());
    t.lockRelease();
}

// Each lock class as the tests below drive it.
struct LockKind {
    char const* name;
    std::function<void()> take;
    std::function<void()> release;
    std::function<int()> waiting;
};

// The functions refer to the caller's locks and do not own them, so the locks must outlive the
// returned vector.
std::vector<LockKind> lockKinds(LockObject& plain, ReentrantLockObject& recursive,
                                ExtendingLockObject& extending) {
    return {
        {"LockObject", [&] { plain.LockExclusive(); }, [&] { plain.LockRelease(); },
         [&] { return locktest::waiters(plain); }},
        {"ReentrantLockObject", [&] { recursive.Lock(); }, [&] { recursive.LockRelease(); },
         [&] { return recursive.GetNumBlockedTasks(); }},
        {"ExtendingLockObject", [&] { EXPECT_EQ(extending.LockExclusive(), StatusCode::Success); },
         [&] { extending.LockRelease(); }, [&] { return locktest::waiters(extending); }},
    };
}

// A task that holds the preemption lock when it must wait gives it up while it waits (the holder
// may need it to release), and has it back when it gets the lock.
TEST(LockFamily, AWaiterHoldingThePreemptionLockGivesItUpWhileItWaits) {
    LockObject plain("lRtp", 0);
    ReentrantLockObject recursive("rRtp", 0);
    ExtendingLockObject extending("eRtp", 0);
    for (LockKind const& kind : lockKinds(plain, recursive, extending)) {
        SCOPED_TRACE(kind.name);
        Actor holder("tHolder"), waiter("tRtpWaiter");
        holder.post(kind.take);
        ASSERT_TRUE(holder.waitIdle());
        // -2 is neither OK nor ERROR, so the final check cannot pass unless the waiter got as far
        // as its unlock.
        std::atomic<int> unlocked{-2};
        waiter.post([&] {
            taskRtpLock();
            kind.take();
            // Gives OK only if the waiter has the preemption lock again after its take, which is
            // the second half of the rule.
            unlocked = taskRtpUnlock();
            kind.release();
        });
        ASSERT_TRUE(kovtest::eventually([&] { return kind.waiting() == 1; }));
        // The holder needs the preemption lock before it releases. If the waiter had kept it while
        // queued, the two would block each other and waitIdle() would fail.
        holder.post([&] {
            taskRtpLock();
            taskRtpUnlock();
            kind.release();
        });
        ASSERT_TRUE(holder.waitIdle());
        ASSERT_TRUE(waiter.waitIdle());
        EXPECT_EQ(unlocked, OK);
    }
}

// Bypass is process-wide and never cleared, so it is set in a child process.
void takeLocksHeldBySuspendedTask() {
    // These locks are held for good by a task that suspends itself, so a take that was not
    // bypassed would block instead of returning.
    LockObject plain("lHeld", 0);
    ReentrantLockObject recursive("rHeld", 0);
    ExtendingLockObject extending("eHeld", 0), shared("eShared", 0);
    std::atomic<bool> taken{false};
    TASK_ID holder = kovtest::spawnTask("tHolder", [&] {
        plain.LockExclusive();
        recursive.Lock();
        if (extending.LockExclusive() != StatusCode::Success) {
            return;  // never taken: the test ends on its wait
        }
        shared.LockShared();
        taken = true;
        taskSuspend(0);
    });
    // Bypass may be set only after the holder has really taken its locks; set earlier, it would
    // let those takes return without a hold. Exit code 2 marks a setup that did not get this far.
    if (!kovtest::eventually([&] { return taken && taskIsSuspended(holder); })) {
        std::_Exit(2);
    }
    LockObjectBase::bypass = true;
    IOTracker iot(IOTracker::ReadWrite);
    // The test task holds nothing, and neither does iot, yet ownership must be reported as true
    // for both.
    bool ok = plain.OwnsLock() && recursive.GetNumBlockedTasks() == 0 && extending.OwnsLock() &&
              extending.OwnsLock(iot) && shared.OwnsLock();
    plain.LockExclusive();
    plain.LockShared();
    recursive.Lock();
    ok = ok && extending.LockExclusive() == StatusCode::Success;
    // Under bypass this must not record the lock in iot; the check below that its lock list is
    // empty proves it.
    extending.LockExclusiveExtending(iot);
    ok = ok && shared.LockExclusive() == StatusCode::Success;
    // Releases must be bypassed as well: the caller has no hold to give back, and tHolder must
    // still be listed afterwards.
    plain.LockRelease();
    extending.LockRelease();
    // Nothing changed: the suspended task still holds everything, and the transaction holds nothing.
    ok = ok && locktest::holders(plain) == std::vector<std::string>{"tHolder"} &&
         locktest::holders(extending) == std::vector<std::string>{"tHolder"} &&
         iot.getLockObjects()->empty() && LockObject("lFree", 0).isLocked();
    std::fprintf(stderr, ok ? "all locks bypassed\n" : "a lock was not bypassed\n");
    // _Exit ends the child without running destructors, which matters as the locks are still held
    // by the suspended task. The parent checks both this code and the printed line.
    std::_Exit(ok ? 0 : 1);
}

TEST(LockFamilyDeathTest, BypassMakesEveryTakeReturnAtOnceAndOwnershipTrue) {
    EXPECT_EXIT(takeLocksHeldBySuspendedTask(), ::testing::ExitedWithCode(0), "all locks bypassed");
}

}  // namespace
