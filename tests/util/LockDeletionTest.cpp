// Deleting a task that holds a lock-family guard or waits in a lock's queue (the releasing exclusive
// take's included): the process lives, the deletion of a holder takes effect once it has released
// its last guard, and a deleted waiter leaves the queue, passing the lock on when it had just been
// handed it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "platform/Tasks.h"
#include "support/Helpers.h"
#include "tests/util/LockTestSupport.h"
#include "util/ExtendingLockObject.h"
#include "util/LockObject.h"
#include "util/ReentrantLockObject.h"

using kovtest::eventually;
using kovtest::spawnTask;

namespace {

// One kind of guard: holds the lock of its kind for a scope, exclusively or shared.
struct GuardKind {
    char const* name;
    std::function<void(bool shared, std::function<void()> body)> hold;
    std::function<void()> take;  // exclusively, by the test task
    std::function<void()> release;
    std::function<int()> waiting;
};

struct Locks {
    LockObject plain{"lDeleted", 0};
    ExtendingLockObject extending{"eDeleted", 0};
    ReentrantLockObject recursive{"rDeleted", 0};

    std::vector<GuardKind> kinds() {
        return {
            {"LockObject",
             [this](bool shared, std::function<void()> body) {
                 if (shared) {
                     LockObject::SharedLockInstance hold(&plain);
                     body();
                 } else {
                     LockObject::ExclusiveLockInstance hold(&plain);
                     body();
                 }
             },
             [this] { plain.LockExclusive(); }, [this] { plain.LockRelease(); },
             [this] { return locktest::waiters(plain); }},
            {"ExtendingLockObject",
             [this](bool shared, std::function<void()> body) {
                 if (shared) {
                     ExtendingLockObject::SharedLockInstance hold(&extending);
                     body();
                 } else {
                     ExtendingLockObject::ExclusiveLockInstance hold(&extending);
                     body();
                 }
             },
             [this] { EXPECT_EQ(extending.LockExclusive(), StatusCode::Success); },
             [this] { extending.LockRelease(); }, [this] { return locktest::waiters(extending); }},
            {"ReentrantLockObject",
             [this](bool, std::function<void()> body) {
                 ReentrantLockObject::LockInstance hold(&recursive);
                 body();
             },
             [this] { recursive.Lock(); }, [this] { recursive.LockRelease(); },
             [this] { return recursive.GetNumBlockedTasks(); }},
        };
    }

    // The exclusive take that queues on the transaction-extended lock while it lets go of a plain
    // lock it holds (not a guard: the task is not safe from deletion while it holds the lock).
    GuardKind releasing() {
        return {"ExtendingLockObject releasing",
                [this](bool, std::function<void()> body) {
                    plain.LockExclusive();
                    if (extending.LockExclusiveReleasing(plain) == StatusCode::Success) {
                        body();
                        extending.LockRelease();
                    }
                },
                [this] { EXPECT_EQ(extending.LockExclusive(), StatusCode::Success); },
                [this] { extending.LockRelease(); }, [this] { return locktest::waiters(extending); }};
    }
};

// Takes the lock of `kind` exclusively on another task and answers whether it got it in time.
bool anotherTaskTakes(GuardKind const& kind) {
    std::atomic<bool> got{false};
    spawnTask("tNext", [&] {
        kind.take();
        got = true;
        kind.release();
    });
    return eventually([&] { return got.load(); }, 20);
}

TEST(LockDeletion, AHolderDeletedInADelayEndsOnceItReleasesAndTheLockGoesOn) {
    Locks locks;
    for (GuardKind const& kind : locks.kinds()) {
        for (bool shared : {false, true}) {
            SCOPED_TRACE(std::string(kind.name) + (shared ? " shared" : " exclusive"));
            std::atomic<int> stage{0};
            TASK_ID holder = spawnTask("tHolder", [&] {
                kind.hold(shared, [&] {
                    stage = 1;
                    taskDelay(12);
                    stage = 2;  // the delay runs out: the holder is safe from deletion
                });
                taskDelay(0);  // the first platform call after the release ends it
                stage = 3;
            });
            ASSERT_TRUE(eventually([&] { return stage == 1; }));
            ASSERT_EQ(taskDelete(holder), OK);
            EXPECT_TRUE(anotherTaskTakes(kind));
            EXPECT_EQ(stage, 2);
        }
    }
}

TEST(LockDeletion, AWaiterDeletedInTheQueueLeavesIt) {
    Locks locks;
    for (GuardKind const& kind : locks.kinds()) {
        for (bool shared : {false, true}) {
            SCOPED_TRACE(std::string(kind.name) + (shared ? " shared" : " exclusive"));
            kind.take();
            std::atomic<bool> got{false};
            TASK_ID waiter = spawnTask("tWaiter", [&] { kind.hold(shared, [&] { got = true; }); });
            ASSERT_TRUE(eventually([&] { return kind.waiting() == 1; }));
            ASSERT_EQ(taskDelete(waiter), OK);
            ASSERT_TRUE(eventually([&] { return kind.waiting() == 0; }));
            kind.release();
            EXPECT_TRUE(anotherTaskTakes(kind));
            EXPECT_FALSE(got);
        }
    }
}

// The releasing take's waiter is queued once it has let the other lock go; deleted there, it
// leaves the queue and that lock stays free.
TEST(LockDeletion, AReleasingWaiterDeletedInTheQueueLeavesItWithTheOtherLockFree) {
    Locks locks;
    GuardKind const kind = locks.releasing();
    kind.take();
    std::atomic<bool> got{false};
    TASK_ID waiter = spawnTask("tWaiter", [&] { kind.hold(false, [&] { got = true; }); });
    ASSERT_TRUE(eventually([&] { return kind.waiting() == 1 && !locks.plain.isLocked(); }));
    ASSERT_EQ(taskDelete(waiter), OK);
    ASSERT_TRUE(eventually([&] { return kind.waiting() == 0; }));
    kind.release();
    EXPECT_TRUE(anotherTaskTakes(kind));
    EXPECT_FALSE(got);
    EXPECT_FALSE(locks.plain.isLocked());
}

// A stream whose writes wait until it is opened: a task printing a lock to it holds the lock's
// object guard meanwhile.
class HeldStream : private std::streambuf, public std::ostream {
  public:
    HeldStream() : std::ostream(static_cast<std::streambuf*>(this)) {}
    std::atomic<bool> writing{false}, open{false};

  private:
    std::streambuf::int_type overflow(std::streambuf::int_type c) override {
        writing = true;
        while (!open) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return c;
    }
};

// The race of a release with the deletion of the waiter it hands the lock to, in the order that
// leaves the lock to the dying waiter: the deletion ends the waiter's sleep, the release hands the
// lock to its entry before it takes the object guard to leave, and it must pass the lock on.
TEST(LockDeletion, AWaiterDeletedAsItIsHandedTheLockPassesItOn) {
    Locks locks;
    auto kinds = locks.kinds();
    GuardKind const releasing = locks.releasing();
    struct Printable {
        GuardKind const& kind;
        std::function<void(std::ostream&)> print;
        bool sharedToo;
    } const cases[] = {
        {kinds[0], [&](std::ostream& os) { os << locks.plain; }, true},
        {kinds[1], [&](std::ostream& os) { os << locks.extending; }, true},
        {releasing, [&](std::ostream& os) { os << locks.extending; }, false},
    };
    for (Printable const& c : cases) {
        for (bool shared : {false, true}) {
            if (shared && !c.sharedToo) {
                continue;
            }
            SCOPED_TRACE(std::string(c.kind.name) + (shared ? " shared" : " exclusive"));
            c.kind.take();
            TASK_ID waiter = spawnTask(
                "tWaiter", [&] { c.kind.hold(shared, [] {}); }, 200);
            ASSERT_TRUE(eventually([&] { return c.kind.waiting() == 1; }));
            HeldStream stream;
            spawnTask("tPrinter", [&] { c.print(stream); });
            ASSERT_TRUE(eventually([&] { return stream.writing.load(); }));
            ASSERT_EQ(taskDelete(waiter), OK);  // it unwinds up to the object guard, and waits
            std::atomic<bool> released{false};
            spawnTask(
                "tReleaser",
                [&] {
                    c.kind.release();  // queued on the guard ahead of the waiter: it is more urgent
                    released = true;
                },
                50);
            taskDelay(6);
            stream.open = true;
            ASSERT_TRUE(eventually([&] { return released.load(); }));
            EXPECT_TRUE(eventually([&] { return c.kind.waiting() == 0; }));
            EXPECT_TRUE(anotherTaskTakes(c.kind));
        }
    }
}

}  // namespace
