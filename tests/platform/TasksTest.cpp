#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/MessageQueues.h"
#include "platform/Semaphores.h"
#include "platform/TaskInternal.h"
#include "platform/Tasks.h"
#include "support/Helpers.h"

using kovtest::eventually;
using kovtest::spawnTask;

namespace {
// The platform works before main: static constructors make semaphores and ask for ids.
struct MadeBeforeMain {
    SEM_ID mutex = semMCreate(0x209);
    TASK_ID id = taskIdSelf();
    uint32_t ticks = tickGet();
} gBeforeMain;
}  // namespace

namespace {
enum class Shade : unsigned char { Red = 1, Blue = 2 };
struct Received {
    int number = 0;
    char const* text = nullptr;
    Shade shade = Shade::Red;
    bool flag = false;
    long last = 0;
};
Received gReceived;
SEM_ID gEntryDone = semBCreate(SEM_Q_FIFO, SEM_EMPTY);

void typedEntry(int number, char const* text, Shade shade, bool flag, long last) {
    gReceived = {number, text, shade, flag, last};
    semGive(gEntryDone);
}
}  // namespace

// The entry is called through its own type, each argument converted to its parameter's type; the
// arguments it does not take are not passed.
TEST(Tasks, AnEntryGetsItsArgumentsAsItsOwnParameterTypes) {
    char const* const text = "text";
    ASSERT_NE(taskSpawn("tTyped", 100, 0, 0, typedEntry, TASK_ARG(-7), TASK_ARG(text), TASK_ARG(Shade::Blue),
                        2, TASK_ARG(-1), 99, 99, 99, 99, 99),
              ERROR);
    ASSERT_EQ(semTake(gEntryDone, 10 * sysClkRateGet()), OK);
    EXPECT_EQ(gReceived.number, -7);
    EXPECT_EQ(gReceived.text, text);
    EXPECT_EQ(gReceived.shade, Shade::Blue);
    EXPECT_TRUE(gReceived.flag);
    EXPECT_EQ(gReceived.last, -1);

    errno = 0;
    EXPECT_EQ(taskSpawn("tNoEntry", 100, 0, 0, static_cast<void (*)()>(nullptr)), ERROR);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Tasks, ThePlatformWorksBeforeMain) {
    ASSERT_NE(gBeforeMain.mutex, nullptr);
    EXPECT_EQ(semTake(gBeforeMain.mutex, NO_WAIT), OK);
    EXPECT_EQ(semGive(gBeforeMain.mutex), OK);
    EXPECT_EQ(gBeforeMain.id, taskIdSelf());  // the main thread keeps its id
    EXPECT_STREQ(taskName(0), "tMain");
}

TEST(Tasks, IdsNamesAndPriorities) {
    TASK_ID self = taskIdSelf();
    EXPECT_NE(self, 0);
    EXPECT_NE(self, ERROR);
    EXPECT_STREQ(taskName(0), taskName(self));
    EXPECT_EQ(taskName(0x7FFFFFF0), nullptr);

    std::atomic<TASK_ID> seen{0};
    std::atomic<bool> stop{false};
    TASK_ID t = spawnTask(
        "tNamed",
        [&] {
            seen = taskIdSelf();
            while (!stop) {
                taskDelay(1);
            }
        },
        120);
    ASSERT_NE(t, ERROR);
    ASSERT_TRUE(eventually([&] { return seen == t; }));
    EXPECT_STREQ(taskName(t), "tNamed");
    EXPECT_EQ(taskNameToId("tNamed"), t);
    int pri = 0;
    ASSERT_EQ(taskPriorityGet(t, &pri), OK);
    EXPECT_EQ(pri, 120);
    EXPECT_EQ(taskPrioritySet(t, 256), ERROR);
    EXPECT_EQ(errno, S_taskLib_ILLEGAL_PRIORITY);
    EXPECT_EQ(taskPrioritySet(t, 255), OK);  // SCHED_IDLE
    ASSERT_EQ(taskPriorityGet(t, &pri), OK);
    EXPECT_EQ(pri, 255);
    stop = true;
    ASSERT_TRUE(eventually([&] { return taskIdVerify(t) == ERROR; }));
    EXPECT_EQ(taskName(t), nullptr);
}

// Priority 255 is the Linux scheduler's idle class: such a task only gets a processor no other
// thread wants (the idle monitor counts that time). Set by the spawn and by every priority change
// into or out of 255, and for a thread adopted at 255.
TEST(Tasks, PriorityTwoFiftyFiveRunsAsTheIdleSchedulingClass) {
    std::atomic<int> asked{0};
    std::atomic<int> answered{0};
    std::atomic<int> policy{-1};
    std::atomic<bool> stop{false};
    TASK_ID t = spawnTask(
        "tIdleClass",
        [&] {
            while (!stop) {
                if (int const n = asked; n != answered) {
                    policy = sched_getscheduler(0);
                    answered = n;
                }
                taskDelay(1);
            }
        },
        255);
    ASSERT_NE(t, ERROR);
    auto policyNow = [&] {
        int const n = ++asked;
        EXPECT_TRUE(eventually([&] { return answered == n; }));
        return policy.load();
    };
    EXPECT_EQ(policyNow(), SCHED_IDLE) << "spawned at 255";
    ASSERT_EQ(taskPrioritySet(t, 100), OK);
    EXPECT_EQ(policyNow(), SCHED_OTHER);
    ASSERT_EQ(taskPrioritySet(t, 255), OK);
    EXPECT_EQ(policyNow(), SCHED_IDLE) << "set to 255";
    stop = true;
    ASSERT_TRUE(eventually([&] { return taskIdVerify(t) == ERROR; }));

    std::thread adopted([&] {
        platform::taskAdoptAs("tAdoptedIdle", 255);
        policy = sched_getscheduler(0);
    });
    adopted.join();
    EXPECT_EQ(policy, SCHED_IDLE) << "adopted at 255";
}

namespace {
std::vector<TASK_ID> gCreated, gDeleted;
std::mutex gHookLock;
int onCreate(TASK_ID id) {
    std::lock_guard<std::mutex> g(gHookLock);
    gCreated.push_back(id);
    return 0;
}
int onDelete(TASK_ID id) {
    std::lock_guard<std::mutex> g(gHookLock);
    gDeleted.push_back(id);
    return 0;
}
bool contains(const std::vector<TASK_ID>& v, TASK_ID id) {
    std::lock_guard<std::mutex> g(gHookLock);
    return std::find(v.begin(), v.end(), id) != v.end();
}
}  // namespace

TEST(Tasks, EachThreadCarriesItsTasksNameAsLinuxShowsIt) {
    for (std::string const name : {"tShort", "tARatherLongTaskName"}) {
        std::atomic<bool> done{false};
        char seen[16] = {};
        ASSERT_NE(spawnTask(name.c_str(),
                            [&] {
                                pthread_getname_np(pthread_self(), seen, sizeof seen);
                                done = true;
                            }),
                  ERROR);
        ASSERT_TRUE(eventually([&] { return done.load(); }));
        EXPECT_EQ(std::string(seen), name.substr(0, 15)) << "Linux keeps 15 characters";
    }
}

TEST(Tasks, HooksSeeCreationBeforeTheTaskRunsAndEveryDeletion) {
    ASSERT_EQ(taskCreateHookAdd(onCreate), OK);
    ASSERT_EQ(taskDeleteHookAdd(onDelete), OK);
    std::atomic<bool> listedAtStart{false};
    TASK_ID returns = spawnTask("tReturns", [&] { listedAtStart = contains(gCreated, taskIdSelf()); });
    SEM_ID never = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    TASK_ID blocked = spawnTask("tBlocked", [&] { semTake(never, WAIT_FOREVER); });
    ASSERT_TRUE(eventually([&] { return contains(gDeleted, returns); }));
    EXPECT_TRUE(listedAtStart);
    ASSERT_EQ(taskDelete(blocked), OK);  // ends in its wait
    EXPECT_TRUE(contains(gDeleted, blocked));
    EXPECT_EQ(taskIdVerify(blocked), ERROR);
    EXPECT_EQ(taskDelete(blocked), ERROR);
    EXPECT_EQ(taskCreateHookDelete(onCreate), OK);
    EXPECT_EQ(taskDeleteHookDelete(onDelete), OK);
    semDelete(never);
}

TEST(Tasks, SuspendAnotherTaskAtItsNextPlatformCallAndResumeIt) {
    std::atomic<int> count{0};
    std::atomic<bool> stop{false};
    TASK_ID t = spawnTask("tCounter", [&] {
        while (!stop) {
            ++count;
            tickGet();  // a platform call, not a wait
        }
    });
    ASSERT_TRUE(eventually([&] { return count > 100; }));
    ASSERT_EQ(taskSuspend(t), OK);
    ASSERT_TRUE(eventually([&] { return taskIsSuspended(t); }));
    int frozen = count;
    taskDelay(6);
    EXPECT_EQ(count, frozen);
    ASSERT_EQ(taskResume(t), OK);
    ASSERT_TRUE(eventually([&] { return count > frozen; }));
    EXPECT_FALSE(taskIsSuspended(t));
    stop = true;
    ASSERT_TRUE(eventually([&] { return taskIdVerify(t) == ERROR; }));
}

TEST(Tasks, ATaskBlockedInAWaitCountsAsSuspendedAndStaysStoppedWhenWoken) {
    SEM_ID sem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    std::atomic<bool> passed{false};
    TASK_ID t = spawnTask("tWaiter", [&] {
        semTake(sem, WAIT_FOREVER);
        passed = true;
    });
    SEM_INFO info{};
    ASSERT_TRUE(eventually([&] { return semInfoGet(sem, &info) == OK && info.numTasks == 1; }));
    ASSERT_EQ(taskSuspend(t), OK);
    EXPECT_TRUE(taskIsSuspended(t));  // at once
    semGive(sem);
    taskDelay(6);
    EXPECT_FALSE(passed);
    EXPECT_TRUE(taskIsSuspended(t));
    taskResume(t);
    ASSERT_TRUE(eventually([&] { return passed.load(); }));
    semDelete(sem);
}

TEST(Tasks, AResumeRacingASelfSuspendIsNeverLost) {
    for (int round = 0; round < 200; ++round) {
        std::atomic<bool> done{false};
        int spin = round % 7 * 200;
        TASK_ID t = spawnTask("tSelfSuspend", [&, spin] {
            std::atomic<int> i{0};
            while (i.fetch_add(1, std::memory_order_relaxed) < spin) {
            }
            taskSuspend(0);
            done = true;
        });
        ASSERT_NE(t, ERROR);
        ASSERT_EQ(taskResume(t), OK);
        ASSERT_TRUE(eventually([&] { return done.load(); }, 20)) << "round " << round;
    }
}

TEST(Tasks, PreemptionLockIsRecursiveAndCanBeDroppedForABlockingTake) {
    EXPECT_EQ(taskRtpUnlock(), ERROR);
    SEM_ID sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::atomic<bool> gotLock{false};
    ASSERT_EQ(taskRtpLock(), OK);
    ASSERT_EQ(taskRtpLock(), OK);
    TASK_ID helper = spawnTask("tRtpHelper", [&] {
        taskRtpLock();  // only possible while the main task waits in semTakeRtpUnlocked
        gotLock = true;
        semGive(sem);
        taskRtpUnlock();
    });
    ASSERT_NE(helper, ERROR);
    EXPECT_EQ(semTakeRtpUnlocked(sem, 600), OK);
    EXPECT_TRUE(gotLock);
    EXPECT_EQ(taskRtpUnlock(), OK);  // still held twice after the take
    EXPECT_EQ(taskRtpUnlock(), OK);
    EXPECT_EQ(taskRtpUnlock(), ERROR);
    semDelete(sem);
}

namespace {
// Takes and gives a semaphore when destroyed: what a lock guard does as a deleted task unwinds.
struct GivesBackWhenDestroyed {
    SEM_ID sem;
    std::atomic<bool>* ran;
    ~GivesBackWhenDestroyed() { *ran = semTake(sem, 600) == OK && semGive(sem) == OK; }
};
}  // namespace

// A deleted task unwinds: the destructors on its way out may use the platform as any code does,
// and no pending delete acts on them again.
TEST(Tasks, ADeletedTaskUnwindsThroughDestructorsThatUseThePlatform) {
    SEM_ID sem = semMCreate(SEM_Q_PRIORITY);
    SEM_ID never = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::atomic<bool> inside{false}, ran{false}, after{false};
    TASK_ID t = spawnTask("tUnwinds", [&] {
        GivesBackWhenDestroyed guard{sem, &ran};
        inside = true;
        semTake(never, WAIT_FOREVER);
        after = true;
    });
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    ASSERT_EQ(taskDelete(t), OK);
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_FALSE(after);
    EXPECT_EQ(semTake(sem, NO_WAIT), OK);
    semDelete(sem);
    semDelete(never);
}

// A task made safe from deletion finishes what it does; the deletion takes effect at its first
// platform call after its last taskUnsafe, and a wait of the safe task is not cut short by it.
TEST(Tasks, ADeletionOfASafeTaskWaitsUntilItIsUnsafe) {
    SEM_ID sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::atomic<int> stage{0};
    TASK_ID t = spawnTask("tSafe", [&] {
        taskSafe();
        taskSafe();
        stage = 1;
        bool const taken = semTake(sem, WAIT_FOREVER) == OK;
        stage = taken ? 2 : -1;
        taskUnsafe();
        taskDelay(1);  // still safe once
        stage = 3;
        taskUnsafe();
        stage = 4;     // no platform call since the last taskUnsafe
        taskDelay(1);  // the deletion takes effect here
        stage = 5;
    });
    ASSERT_TRUE(eventually([&] { return stage == 1; }));
    ASSERT_EQ(taskDelete(t), OK);
    EXPECT_EQ(taskIdVerify(t), ERROR);  // the id is gone at once
    taskDelay(6);
    EXPECT_EQ(stage, 1) << "the safe task still waits";
    ASSERT_EQ(semGive(sem), OK);
    ASSERT_TRUE(eventually([&] { return stage == 4; }));
    taskDelay(6);
    EXPECT_EQ(stage, 4);
    EXPECT_EQ(taskUnsafe(), ERROR) << "the main task is not safe";
    semDelete(sem);
}

// What a test proves before it says a task did not get past a wait.
TEST(Tasks, ATaskIsPendedWhileBlockedOnAnObjectNotWhileItDelays) {
    SEM_ID sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::atomic<bool> delaying{false}, done{false};
    TASK_ID t = spawnTask("tPended", [&] {
        delaying = true;
        taskDelay(12);
        delaying = false;
        semTake(sem, WAIT_FOREVER);
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return delaying.load(); }));
    EXPECT_EQ(taskIsPended(t), FALSE);
    ASSERT_TRUE(eventually([&] { return taskIsPended(t) == TRUE; }));
    EXPECT_FALSE(done);
    semGive(sem);
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_EQ(taskIsPended(t), FALSE);
    semDelete(sem);
}

namespace {
// How the waiter leaves its wait while its giver is between the state change and the signal.
enum class WaiterExit { OwnTimeout, DeleteRequest };
std::atomic<TASK_ID> gGapWaiter{0};
std::atomic<pid_t> gGapWaiterThread{0};
std::atomic<WaiterExit> gGapExit{WaiterExit::OwnTimeout};
std::atomic<bool> gGapEnded{false};
std::weak_ptr<platform::TaskRecord> gGapRecord;
std::atomic<bool> gGapRecordKept{false};

bool threadGone(pid_t tid) {
    return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) != 0;
}

// Holds the giver until the waiter has taken its grant, ended and freed its record.
void holdGiverUntilWaiterEnded(TASK_ID waiter) {
    if (waiter != gGapWaiter.load()) {
        return;
    }
    if (gGapExit.load() == WaiterExit::DeleteRequest) {
        (void)taskDelete(waiter);  // it may be ending on its own already: either way it ends
    }
    gGapEnded = eventually([] { return threadGone(gGapWaiterThread.load()); });
    gGapRecordKept = !gGapRecord.expired();
}
}  // namespace

// The giver signals the waiter's task after dropping its record's lock; the waiter, which has its
// grant by then, may end meanwhile: the record it signals must outlive the task.
TEST(Tasks, AGiveRacingTheWaitersEndSignalsAKeptRecord) {
    for (WaiterExit exit : {WaiterExit::OwnTimeout, WaiterExit::DeleteRequest}) {
        SCOPED_TRACE(exit == WaiterExit::OwnTimeout ? "own timeout" : "delete request");
        SEM_ID sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        auto result = std::make_shared<std::atomic<int>>(-2);
        TASK_ID t = spawnTask("tGapWaiter", [sem, result] { *result = semTake(sem, 3); });
        ASSERT_NE(t, ERROR);
        ASSERT_TRUE(eventually([&] { return taskIsPended(t) == TRUE; }));
        gGapWaiterThread = platform::taskKernelTidGet(t);
        gGapRecord = platform::taskFind(t);
        gGapRecordKept = false;
        gGapWaiter = t;
        gGapExit = exit;
        gGapEnded = false;
        platform::gWakeSignalHook = holdGiverUntilWaiterEnded;
        EXPECT_EQ(semGive(sem), OK);
        platform::gWakeSignalHook = nullptr;
        gGapWaiter = 0;
        EXPECT_TRUE(gGapEnded) << "the waiter's thread did not end while its giver waited";
        EXPECT_TRUE(gGapRecordKept) << "the signal went to a freed record";
        EXPECT_TRUE(gGapRecord.expired()) << "the giver kept the record past its signal";
        EXPECT_EQ(result->load(), OK) << "a grant set before the timeout or the delete stands";
        semDelete(sem);
    }
}

namespace {
std::atomic<TASK_ID> gProbedWaiter{0};
std::function<void()> gProbe;  // set and run on the giving thread
std::atomic<bool> gProbeFinished{false};

// Runs the probe on a thread of its own while the giver is about to signal: it uses the object, so
// it finishes only if the giver has let go of the object's lock.
void probeWhileSignalling(TASK_ID woken) {
    if (woken != gProbedWaiter.load()) {
        return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([probe = gProbe, done] {
        probe();
        *done = true;
    }).detach();  // a probe that blocks finishes once the giver has signalled
    gProbeFinished = eventually([&] { return done->load(); }, 10);
}
}  // namespace

// A giver tells the woken task only once the object's lock is free too: the woken task must not
// find it still held when it runs.
TEST(Tasks, AWokenTaskIsToldWithTheObjectsLockFree) {
    struct Case {
        const char* what;
        std::function<void()> before;                         // what makes the task wait
        std::function<void(std::atomic<bool>& passed)> wait;  // the woken task's blocking call
        std::function<void()> give;                           // what wakes it
        std::function<void()> probe;                          // another use of the same object
    };
    SEM_ID binary = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    SEM_ID mutex = semMCreate(SEM_Q_PRIORITY);
    MSG_Q_ID queue = msgQCreate(1, 8, MSG_Q_FIFO);
    SEM_INFO info{};
    char buffer[8];
    std::vector<Case> cases = {
        {"semaphore give", [] {},
         [&](std::atomic<bool>& passed) { passed = semTake(binary, WAIT_FOREVER) == OK; },
         [&] { EXPECT_EQ(semGive(binary), OK); }, [&] { semInfoGet(binary, &info); }},
        {"mutex give", [&] { ASSERT_EQ(semTake(mutex, NO_WAIT), OK); },
         [&](std::atomic<bool>& passed) {
             passed = semTake(mutex, WAIT_FOREVER) == OK;
             semGive(mutex);
         },
         [&] { EXPECT_EQ(semGive(mutex), OK); }, [&] { semInfoGet(mutex, &info); }},
        {"message send", [] {},
         [&](std::atomic<bool>& passed) {
             char got[8];
             passed = msgQReceive(queue, got, sizeof got, WAIT_FOREVER) == 1;
         },
         [&] { EXPECT_EQ(msgQSend(queue, "m", 1, NO_WAIT, MSG_PRI_NORMAL), OK); },
         [&] { msgQNumMsgs(queue); }},
        {"receive that admits a waiting sender",
         [&] { ASSERT_EQ(msgQSend(queue, "f", 1, NO_WAIT, MSG_PRI_NORMAL), OK); },  // full
         [&](std::atomic<bool>& passed) {
             passed = msgQSend(queue, "s", 1, WAIT_FOREVER, MSG_PRI_NORMAL) == OK;
         },
         [&] { EXPECT_EQ(msgQReceive(queue, buffer, sizeof buffer, NO_WAIT), 1); },
         [&] { msgQNumMsgs(queue); }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        std::atomic<bool> passed{false};
        TASK_ID t = spawnTask("tToldWaiter", [&] { c.wait(passed); });
        ASSERT_NE(t, ERROR);
        ASSERT_TRUE(eventually([&] { return taskIsPended(t) == TRUE; }));
        gProbe = c.probe;
        gProbeFinished = false;
        gProbedWaiter = t;
        platform::gWakeSignalHook = probeWhileSignalling;
        c.give();
        platform::gWakeSignalHook = nullptr;
        gProbedWaiter = 0;
        EXPECT_TRUE(gProbeFinished) << "the object was still locked when its waiter was told";
        EXPECT_TRUE(eventually([&] { return passed.load(); }));
        ASSERT_TRUE(eventually([&] { return taskIdVerify(t) == ERROR; }));
    }
    EXPECT_EQ(msgQNumMsgs(queue), 1) << "the waiting sender's message took the place";
    semDelete(binary);
    semDelete(mutex);
    msgQDelete(queue);
}
