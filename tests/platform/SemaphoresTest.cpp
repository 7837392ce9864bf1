#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/PlatformInternal.h"
#include "platform/Semaphores.h"
#include "platform/TaskInternal.h"
#include "platform/Tasks.h"
#include "support/Helpers.h"

using kovtest::eventually;
using kovtest::spawnTask;
using platform::IdleWait;
using platform::semDoorbellSet;
using platform::semIdleSet;

TEST(Semaphores, DeletingUnderAWaiterWakesItWithTheDeletedErrorAndLaterTakesFailWithTheIdError) {
    SEM_ID sem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    std::atomic<int> result{0}, error{0};
    std::atomic<bool> done{false};
    spawnTask("tForever", [&] {
        result = semTake(sem, WAIT_FOREVER);
        error = errno;
        done = true;
    });
    SEM_INFO info{};
    ASSERT_TRUE(eventually([&] { return semInfoGet(sem, &info) == OK && info.numTasks == 1; }));
    ASSERT_EQ(semDelete(sem), OK);
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_EQ(result, ERROR);
    EXPECT_EQ(error, S_objLib_OBJ_DELETED);
    errno = 0;
    EXPECT_EQ(semTake(sem, NO_WAIT), ERROR);
    EXPECT_EQ(errno, S_objLib_OBJ_ID_ERROR);
    EXPECT_EQ(semGive(sem), ERROR);
    EXPECT_EQ(semDelete(sem), ERROR);
    // A made-up handle is refused the same way.
    EXPECT_EQ(semTake(reinterpret_cast<SEM_ID>(uintptr_t(0x1234)), NO_WAIT), ERROR);
    EXPECT_EQ(errno, S_objLib_OBJ_ID_ERROR);
}

TEST(Semaphores, MutexIsRecursiveForItsOwnerOnly) {
    SEM_ID m = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE | 0x200);
    ASSERT_EQ(semTake(m, WAIT_FOREVER), OK);
    ASSERT_EQ(semTake(m, WAIT_FOREVER), OK);
    SEM_INFO info{};
    ASSERT_EQ(semInfoGet(m, &info), OK);
    EXPECT_EQ(info.state.owner, taskIdSelf());
    std::atomic<int> giveByOther{0}, takeError{0};
    std::atomic<bool> owned{false};
    TASK_ID other = spawnTask("tOther", [&] {
        giveByOther = semGive(m);
        if (semTake(m, NO_WAIT) == ERROR) {
            takeError = errno;
        }
        semTake(m, WAIT_FOREVER);
        owned = true;
        semGive(m);
    });
    ASSERT_NE(other, ERROR);
    ASSERT_TRUE(eventually([&] { return semInfoGet(m, &info) == OK && info.numTasks == 1; }));
    EXPECT_EQ(giveByOther, ERROR);
    EXPECT_EQ(takeError, S_objLib_OBJ_UNAVAILABLE);
    ASSERT_EQ(semGive(m), OK);
    taskDelay(3);
    EXPECT_FALSE(owned);  // still held once
    ASSERT_EQ(semGive(m), OK);
    ASSERT_TRUE(eventually([&] { return owned.load(); }));
    EXPECT_EQ(semGive(m), ERROR);
    EXPECT_EQ(errno, S_semLib_INVALID_OPERATION);
    semDelete(m);
}

TEST(Semaphores, BinaryAndCountingStates) {
    SEM_ID b = semBCreate(SEM_Q_FIFO, SEM_FULL);
    EXPECT_EQ(semGive(b), OK);  // stays full, not counted
    EXPECT_EQ(semTake(b, NO_WAIT), OK);
    EXPECT_EQ(semTake(b, NO_WAIT), ERROR);
    EXPECT_EQ(errno, S_objLib_OBJ_UNAVAILABLE);
    SEM_ID c = semCCreate(SEM_Q_PRIORITY, 2);
    semGive(c);
    SEM_INFO info{};
    ASSERT_EQ(semInfoGet(c, &info), OK);
    EXPECT_EQ(info.semType, SEM_TYPE_COUNTING);
    EXPECT_EQ(info.state.count, 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(semTake(c, NO_WAIT), OK);
    }
    uint64_t before = tick64Get();
    EXPECT_EQ(semTake(c, 10), ERROR);
    EXPECT_EQ(errno, S_objLib_OBJ_TIMEOUT);
    EXPECT_GE(tick64Get() - before, 10u);
    semDelete(b);
    semDelete(c);
}

TEST(Semaphores, WaitersWakeInPriorityOrderWithTiesOldestOrNewestFirstOrInArrivalOrder) {
    // Waiters by name: the letter is the order of arrival within one priority.
    struct Case {
        int options;
        std::vector<std::string> want;
    };
    Case const cases[] = {
        {SEM_Q_PRIORITY, {"90a", "90b", "120a", "150a", "150b"}},
        {SEM_Q_PRIORITY | SEM_Q_TIES_NEWEST, {"90b", "90a", "120a", "150b", "150a"}},
        {SEM_Q_FIFO, {"150a", "90a", "120a", "150b", "90b"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.options);
        SEM_ID sem = semCCreate(c.options, 0);
        std::mutex lock;
        std::vector<std::string> order;
        int const arrivals[] = {150, 90, 120, 150, 90};
        std::map<int, char> next;
        for (int i = 0; i < 5; ++i) {
            int const p = arrivals[i];
            char const letter = next.emplace(p, 'a').first->second++;
            std::string const name = std::to_string(p) + letter;
            spawnTask(
                "tPrio",
                [&, name] {
                    semTake(sem, WAIT_FOREVER);
                    std::lock_guard<std::mutex> g(lock);
                    order.push_back(name);
                },
                p);
            SEM_INFO info{};
            ASSERT_TRUE(
                eventually([&] { return semInfoGet(sem, &info) == OK && info.numTasks == unsigned(i + 1); }));
        }
        for (int i = 0; i < 5; ++i) {
            semGive(sem);
            ASSERT_TRUE(eventually([&] {
                std::lock_guard<std::mutex> g(lock);
                return order.size() == size_t(i + 1);
            }));
        }
        EXPECT_EQ(order, c.want);
        semDelete(sem);
    }
}

TEST(Semaphores, TensOfThousandsOfMutexesAreCheapAndStayDistinct) {
    std::vector<SEM_ID> all;
    for (int i = 0; i < 20000; ++i) {
        SEM_ID m = semMCreate(0x209);
        ASSERT_NE(m, nullptr);
        all.push_back(m);
    }
    ASSERT_EQ(semTake(all[123], NO_WAIT), OK);
    EXPECT_EQ(semTake(all[124], NO_WAIT), OK);
    semGive(all[123]);
    semGive(all[124]);
    for (SEM_ID m : all) {
        ASSERT_EQ(semDelete(m), OK);
    }
    SEM_ID reused = semMCreate(0x209);
    EXPECT_EQ(semTake(all[0], NO_WAIT), ERROR);  // the old handle stays dead after its slot is reused
    ASSERT_EQ(semTake(reused, NO_WAIT), OK);
    EXPECT_EQ(semGive(all[0]), ERROR);  // ... and gives nothing of the new mutex back
    EXPECT_EQ(errno, S_objLib_OBJ_ID_ERROR);
    SEM_INFO info{};
    ASSERT_EQ(semInfoGet(reused, &info), OK);
    EXPECT_EQ(info.state.owner, taskIdSelf());
    EXPECT_EQ(semGive(reused), OK);
    semDelete(reused);
}

// Tasks contend for one mutex, some taking it twice, some with a time-out that may pass: it
// excludes them, each owner's recursion is its own, and a taker that gave up leaves no hand-over
// behind (the mutex ends free, with no waiter, and a give of it then is refused).
TEST(Semaphores, AContendedMutexExcludesItsTakersAndEndsFree) {
    SEM_ID m = semMCreate(SEM_Q_PRIORITY);
    constexpr int kTasks = 4, kRounds = 3000;
    std::atomic<int> inside{0}, overlaps{0}, done{0}, taken{0};
    long counter = 0;  // guarded by m only
    for (int i = 0; i < kTasks; ++i) {
        spawnTask(("tContend" + std::to_string(i)).c_str(), [&, i] {
            for (int round = 0; round < kRounds; ++round) {
                int const timeout = i == 0 ? 1 : WAIT_FOREVER;
                if (semTake(m, timeout) != OK) {
                    continue;  // timed out behind the others
                }
                bool const twice = (round + i) % 3 == 0;
                if (twice && semTake(m, NO_WAIT) != OK) {
                    ++overlaps;
                }
                if (inside.fetch_add(1) != 0) {
                    ++overlaps;
                }
                ++counter;
                inside.fetch_sub(1);
                if (twice) {
                    semGive(m);
                }
                ++taken;
                semGive(m);
            }
            ++done;
        });
    }
    ASSERT_TRUE(eventually([&] { return done.load() == kTasks; }, 60));
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, long(taken.load()));
    EXPECT_GE(taken.load(), (kTasks - 1) * kRounds);
    SEM_INFO info{};
    ASSERT_EQ(semInfoGet(m, &info), OK);
    EXPECT_EQ(info.state.owner, 0);
    EXPECT_EQ(info.numTasks, 0);
    EXPECT_EQ(semGive(m), ERROR);
    ASSERT_EQ(semTake(m, NO_WAIT), OK);
    EXPECT_EQ(semGive(m), OK);
    semDelete(m);
}

TEST(Semaphores, NamedSemaphoresAreSharedByName) {
    EXPECT_EQ(semOpen("/testsem", SEM_TYPE_BINARY, 1, SEM_Q_PRIORITY, 0, nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
    SEM_ID a = semOpen("/testsem", SEM_TYPE_BINARY, 1, SEM_Q_PRIORITY, OM_CREATE, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(semOpen("/testsem", SEM_TYPE_BINARY, 0, 0, OM_CREATE, nullptr), a);
    EXPECT_EQ(semOpen("/testsem", SEM_TYPE_BINARY, 0, 0, OM_CREATE | OM_EXCL, nullptr), nullptr);
    EXPECT_EQ(semTake(a, NO_WAIT), OK);  // created full
    semDelete(a);
    EXPECT_EQ(semOpen("/testsem", SEM_TYPE_BINARY, 1, 0, 0, nullptr), nullptr);
}

TEST(Semaphores, TakeReleasingQueuesTheCallerBeforeTheReleaseRuns) {
    SEM_ID wake = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    SEM_ID other = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::atomic<bool> done{false};
    // The helper waits for `other`, and gives `wake` at once: the give must not be missed.
    spawnTask("tGiver", [&] {
        semTake(other, WAIT_FOREVER);
        semGive(wake);
    });
    struct Ctx {
        SEM_ID sem, wake;
        unsigned queuedAtRelease;
    } ctx{other, wake, 0};
    spawnTask("tReleaser", [&] {
        semTakeReleasing(
            wake, 600,
            [](void* p) {
                auto* c = static_cast<Ctx*>(p);
                SEM_INFO info{};
                semInfoGet(c->wake, &info);
                c->queuedAtRelease = info.numTasks;
                semGive(c->sem);
            },
            &ctx);
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_EQ(ctx.queuedAtRelease, 1u);
    semDelete(wake);
    semDelete(other);
}

// A doorbell that does the work stands for the give; one that declines leaves the give to be made,
// and a give inside the doorbell is a plain give.
TEST(Semaphores, ADoorbellTakesTheGiveOnlyWhenItAnswersThatItDidTheWork) {
    struct Case {
        bool answer;
        bool giveInside;   // the doorbell gives its own semaphore once
        bool waiterWoken;  // by the outer give or the inner one
    };
    for (Case const c : {Case{true, false, false}, Case{false, false, true}, Case{true, true, true}}) {
        SCOPED_TRACE(testing::Message() << "answer " << c.answer << ", give inside " << c.giveInside);
        SEM_ID sem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
        struct Bell {
            SEM_ID sem;
            Case c;
            int rung = 0;
        } bell{sem, c};
        semDoorbellSet(
            sem,
            [](void* context) {
                auto* b = static_cast<Bell*>(context);
                ++b->rung;
                if (b->c.giveInside) {
                    EXPECT_EQ(semGive(b->sem), OK);
                }
                return b->c.answer;
            },
            &bell);
        std::atomic<int> taken{-1};
        spawnTask("tBellWait", [&] { taken = semTake(sem, WAIT_FOREVER); });
        SEM_INFO info{};
        ASSERT_TRUE(eventually([&] { return semInfoGet(sem, &info) == OK && info.numTasks == 1; }));
        EXPECT_EQ(semGive(sem), OK);
        semDoorbellSet(nullptr, nullptr, nullptr);
        EXPECT_EQ(bell.rung, 1);  // the inner give did not ring again
        ASSERT_EQ(semInfoGet(sem, &info), OK);
        EXPECT_EQ(info.numTasks, c.waiterWoken ? 0 : 1);
        EXPECT_EQ(info.state.full, 0);
        if (!c.waiterWoken) {
            EXPECT_EQ(semGive(sem), OK);
        }
        ASSERT_TRUE(eventually([&] { return taken.load() == OK; }));
        semDelete(sem);
    }
}

// The doorbell may hold the device's locks: a delete request that comes meanwhile is honoured at
// the giver's next call, not by a give the doorbell makes.
TEST(Semaphores, ADeleteRequestDoesNotEndTheGiverInsideADoorbell) {
    SEM_ID bellSem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    SEM_ID inner = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    struct Bell {
        SEM_ID inner;
        std::atomic<bool> finished{false};
    } bell{inner};
    semDoorbellSet(
        bellSem,
        [](void* context) {
            auto* b = static_cast<Bell*>(context);
            TASK_ID const self = taskIdSelf();
            std::thread([self] { EXPECT_EQ(taskDelete(self), OK); }).join();
            EXPECT_EQ(semGive(b->inner), OK);
            b->finished = true;
            return true;
        },
        &bell);
    std::atomic<bool> afterGive{false};
    TASK_ID const giver = spawnTask("tBellGiver", [&] {
        semGive(bellSem);
        afterGive = true;
        semTake(inner, NO_WAIT);  // the delete takes effect here
        ADD_FAILURE() << "the task went on past its deletion";
    });
    ASSERT_NE(giver, ERROR);
    // The delete unregisters the task at once; the give returns after the doorbell has finished.
    ASSERT_TRUE(eventually([&] { return afterGive.load(); }));
    EXPECT_EQ(taskIdVerify(giver), ERROR);
    semDoorbellSet(nullptr, nullptr, nullptr);
    EXPECT_TRUE(bell.finished.load());
    semDelete(inner);
    semDelete(bellSem);
}

namespace {

// An idle wait that sleeps on its descriptor (up to 20 s, so that a missing wake-up fails the
// test instead of hanging it) or gives its semaphore itself on its first run.
struct Idler {
    SEM_ID sem = nullptr;
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    bool giveInside = false;
    std::atomic<int> runs{0};
    std::atomic<int> wokenByFd{0};
    std::atomic<int> aways{0};
    ~Idler() { close(fd); }
    IdleWait wait() {
        return IdleWait{[](void* context, int wakeFd) {
                            auto* i = static_cast<Idler*>(context);
                            if (i->runs++ == 0 && i->giveInside) {
                                EXPECT_EQ(semGive(i->sem), OK);
                                return;
                            }
                            struct pollfd p {
                                wakeFd, POLLIN, 0
                            };
                            if (poll(&p, 1, 20000) == 1) {
                                eventfd_t count;
                                eventfd_read(wakeFd, &count);
                                ++i->wokenByFd;
                            }
                        },
                        [](void* context) { ++static_cast<Idler*>(context)->aways; }, this, fd};
    }
};

}  // namespace

// A task that must wait forever for the semaphore runs the idle wait instead of sleeping; a give
// from another task wakes it through the descriptor, one from inside the wait ends it at once.
TEST(Semaphores, ATakeThatWaitsForeverRunsTheIdleWaitUntilAGive) {
    for (bool const giveInside : {false, true}) {
        SCOPED_TRACE(giveInside ? "given inside the idle wait" : "given by another task");
        Idler idler;
        idler.sem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
        idler.giveInside = giveInside;
        IdleWait const wait = idler.wait();
        semIdleSet(idler.sem, &wait);
        std::atomic<int> taken{-1};
        spawnTask("tIdleWait", [&] { taken = semTake(idler.sem, WAIT_FOREVER); });
        ASSERT_TRUE(eventually([&] { return idler.runs.load() >= 1; }));
        if (!giveInside) {
            EXPECT_EQ(semGive(idler.sem), OK);
        }
        ASSERT_TRUE(eventually([&] { return taken.load() == OK; }));
        EXPECT_EQ(idler.wokenByFd.load(), giveInside ? 0 : 1);
        EXPECT_EQ(idler.runs.load(), 1) << "one run of the wait for one give";
        SEM_INFO info{};
        ASSERT_EQ(semInfoGet(idler.sem, &info), OK);
        EXPECT_EQ(info.state.full, 0) << "the give went to the waiter";
        semIdleSet(nullptr, nullptr);
        semDelete(idler.sem);
    }
}

// A take with a time-out, and a second task waiting while one runs the idle wait, sleep as usual.
TEST(Semaphores, OnlyOneTaskWaitingForeverRunsTheIdleWait) {
    Idler idler;
    idler.sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    IdleWait const wait = idler.wait();
    semIdleSet(idler.sem, &wait);
    EXPECT_EQ(semTake(idler.sem, 2), ERROR);
    EXPECT_EQ(errno, S_objLib_OBJ_TIMEOUT);
    EXPECT_EQ(idler.runs.load(), 0);
    std::atomic<int> taken{0};
    spawnTask("tIdleFirst", [&] { taken += semTake(idler.sem, WAIT_FOREVER) == OK; });
    ASSERT_TRUE(eventually([&] { return idler.runs.load() == 1; }));
    spawnTask("tIdleSecond", [&] { taken += semTake(idler.sem, WAIT_FOREVER) == OK; });
    SEM_INFO info{};
    ASSERT_TRUE(eventually([&] { return semInfoGet(idler.sem, &info) == OK && info.numTasks == 2; }));
    EXPECT_EQ(semGive(idler.sem), OK);
    EXPECT_EQ(semGive(idler.sem), OK);
    ASSERT_TRUE(eventually([&] { return taken.load() == 2; }));
    EXPECT_EQ(idler.runs.load(), 1);
    semIdleSet(nullptr, nullptr);
    semDelete(idler.sem);
}

// Once the task that ran the idle wait blocks in any other wait, the idle wait is told, once; a
// removed idle wait wakes the task in it, which then waits as usual and is told the same way.
TEST(Semaphores, TheIdleWaitIsToldWhenItsTaskWaitsElsewhereOrItIsRemoved) {
    Idler idler;
    idler.sem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    idler.giveInside = true;
    SEM_ID other = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    IdleWait const wait = idler.wait();
    semIdleSet(idler.sem, &wait);
    std::atomic<int> step{0};
    std::atomic<int> awaysAfterTake{-1};
    spawnTask("tIdleAway", [&] {
        EXPECT_EQ(semTake(idler.sem, WAIT_FOREVER), OK);  // given inside
        awaysAfterTake = idler.aways.load();
        EXPECT_EQ(semTake(other, 1), ERROR);  // told here
        taskDelay(1);                         // not again
        step = 1;
        EXPECT_EQ(semTake(idler.sem, WAIT_FOREVER), OK);  // the wait runs again, then is removed
        step = 2;
    });
    ASSERT_TRUE(eventually([&] { return step.load() == 1; }));
    EXPECT_EQ(awaysAfterTake.load(), 0);
    EXPECT_EQ(idler.aways.load(), 1);
    ASSERT_TRUE(eventually([&] { return idler.runs.load() == 2; }));
    semIdleSet(nullptr, nullptr);
    ASSERT_TRUE(eventually([&] { return idler.aways.load() == 2; })) << "it waits as usual now";
    EXPECT_EQ(step.load(), 1);
    EXPECT_EQ(semGive(idler.sem), OK);
    ASSERT_TRUE(eventually([&] { return step.load() == 2; }));
    semDelete(other);
    semDelete(idler.sem);
}

// A delete request reaches a task in its idle wait through the descriptor.
TEST(Semaphores, ADeleteRequestEndsATaskInItsIdleWait) {
    Idler idler;
    idler.sem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    IdleWait const wait = idler.wait();
    semIdleSet(idler.sem, &wait);
    TASK_ID const task = spawnTask("tIdleDeleted", [&] {
        semTake(idler.sem, WAIT_FOREVER);
        ADD_FAILURE() << "the task went on past its deletion";
    });
    ASSERT_TRUE(eventually([&] { return idler.runs.load() == 1; }));
    EXPECT_EQ(taskDelete(task), OK);
    ASSERT_TRUE(eventually([&] { return idler.wokenByFd.load() == 1; }));
    SEM_INFO info{};
    ASSERT_TRUE(eventually([&] { return semInfoGet(idler.sem, &info) == OK && info.numTasks == 0; }));
    EXPECT_EQ(idler.runs.load(), 1);
    EXPECT_TRUE(eventually([&] { return idler.aways.load() == 1; })) << "an ended task watches nothing";
    semIdleSet(nullptr, nullptr);
    semDelete(idler.sem);
}

// A task stopped after its idle wait has the idle wait told, as one that waits elsewhere does.
TEST(Semaphores, ASuspendedTaskHasItsIdleWaitTold) {
    Idler idler;
    idler.sem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    idler.giveInside = true;
    IdleWait const wait = idler.wait();
    semIdleSet(idler.sem, &wait);
    std::atomic<bool> resumed{false};
    TASK_ID const task = spawnTask("tIdleSuspended", [&] {
        EXPECT_EQ(semTake(idler.sem, WAIT_FOREVER), OK);
        taskSuspend(0);
        resumed = true;
    });
    ASSERT_TRUE(eventually([&] { return taskIsSuspended(task) == TRUE; }));
    EXPECT_EQ(idler.aways.load(), 1);
    EXPECT_EQ(taskResume(task), OK);
    ASSERT_TRUE(eventually([&] { return resumed.load(); }));
    EXPECT_EQ(idler.aways.load(), 1);
    semIdleSet(nullptr, nullptr);
    semDelete(idler.sem);
}
