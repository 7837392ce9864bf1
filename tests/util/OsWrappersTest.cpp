/*
 * Checks the wrappers around the kernel's task and semaphore calls, the Mutex and Binary classes
 * built on semaphores, and the time base. Success is reported in different ways: the thread
 * creators answer false, the init calls answer true and a lock answers 0. Tests with a second task
 * poll the number of blocked tasks before they give or delete the semaphore, so the other task is
 * known to be waiting on it.
 */
#include "util/OsWrappers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/Clock.h"
#include "support/Helpers.h"
#include "util/Mutex.h"
#include "util/TimeBase.h"

namespace {

// A deleted semaphore makes the query fail, so this tests for existence without taking or giving
// anything.
bool semaphoreAlive(SEM_ID sem) {
    SEM_INFO info{};
    return semInfoGet(sem, &info) == OK;
}

int quietEntry() {
    return 0;
}

}  // namespace

// True means failure here, and tid then holds ERROR. The two failing cases are a null entry point
// and a priority of 300, above VxWorks' limit of 255.
TEST(OsWrappers, ThreadCreateAnswersTrueOnlyWhenTheSpawnFailed) {
    int tid = 0;
    EXPECT_TRUE(vxworks_thread_create(&tid, "tNoEntry", static_cast<int (*)()>(nullptr), 0, 100));
    EXPECT_EQ(tid, ERROR);
    EXPECT_TRUE(vxworks_thread_create_2(&tid, "tBadPri", quietEntry, 300, 0, 0));
    EXPECT_EQ(tid, ERROR);

    EXPECT_FALSE(vxworks_thread_create(&tid, "tWrapped", quietEntry, 0, 100));
    EXPECT_GT(tid, 0);
    EXPECT_EQ(taskStackSizeGet(tid), kTaskStackSize);
}

TEST(OsWrappers, SemaphoreQueriesReportOwnerCountAndWaiters) {
    SEM_ID mutex = nullptr;
    ASSERT_TRUE(vxworks_mutex_init(&mutex, "mTest"));
    // An owner of 0 means that nobody holds the mutex.
    EXPECT_EQ(vxworks_mutex_getowner(&mutex), 0);
    EXPECT_EQ(vxworks_lock(&mutex), 0);
    EXPECT_EQ(vxworks_lock(&mutex), 0) << "recursive for its owner";
    EXPECT_EQ(vxworks_mutex_getowner(&mutex), taskIdSelf());

    std::atomic<bool> got{false};
    kovtest::spawnTask("tWaiter", [&] {
        vxworks_lock(&mutex);
        got = true;
        vxworks_unlock(&mutex);
    });
    // Without this wait, the check below that `got` is still false could pass merely because
    // tWaiter had not run yet.
    ASSERT_TRUE(kovtest::eventually([&] { return vxworks_getnumblockedtasks(&mutex) == 1; }));
    vxworks_unlock(&mutex);
    EXPECT_FALSE(got) << "one give of two takes keeps it held";
    vxworks_unlock(&mutex);
    ASSERT_TRUE(kovtest::eventually([&] { return got.load(); }));
    // The waiter sets `got` before it unlocks, so the mutex may still be held when `got` turns
    // true. Waiting for owner 0 keeps the destroy from pulling it out from under that task.
    ASSERT_TRUE(kovtest::eventually([&] { return vxworks_mutex_getowner(&mutex) == 0; }));
    EXPECT_EQ(vxworks_destroy(&mutex), OK);

    SEM_ID binary = nullptr;
    ASSERT_TRUE(vxworks_binary_init(&binary));
    EXPECT_EQ(vxworks_getsemcount(&binary), 1) << "created full";
    vxworks_lock(&binary);
    EXPECT_EQ(vxworks_getsemcount(&binary), 0);
    vxworks_destroy(&binary);
}

TEST(Mutex, PooledMutexesKeepTheirSemaphoreAndHeapOnesDeleteTheirs) {
    // However many Mutexes exist already, the first one set the pool up.
    delete new Mutex("mFirst");
    ASSERT_TRUE(Mutex::init);
    ASSERT_EQ(Mutex::mPoolEntries, Mutex::kPoolEntries);

    Mutex* pooled = new Mutex;
    ASSERT_TRUE(Mutex::InPool(pooled));
    SEM_ID const sem = pooled->mSem;
    // Deleting a pooled Mutex frees its slot but not its semaphore. The slot freed last is handed
    // out first, so the next Mutex has both the same address and the same semaphore.
    delete pooled;
    EXPECT_TRUE(semaphoreAlive(sem)) << "the slot keeps a live semaphore";
    Mutex* reused = new Mutex;
    EXPECT_EQ(reused, pooled);
    EXPECT_EQ(reused->mSem, sem);
    EXPECT_EQ(reused->Lock(), 0);
    EXPECT_EQ(reused->Unlock(), OK);
    delete reused;

    // Take every slot left; the next Mutex comes from the heap with a semaphore of its own.
    std::vector<Mutex*> held;
    // Runs until a Mutex falls outside the pool. Other Mutexes may already occupy slots, so the
    // number needed isn't fixed, but it can't exceed kPoolEntries + 1.
    while (held.empty() || Mutex::InPool(held.back())) {
        held.push_back(new Mutex);
        ASSERT_LE(held.size(), size_t(Mutex::kPoolEntries) + 1);
    }
    Mutex* const heap = held.back();
    held.pop_back();
    // Copied before the delete, because the object can't be read afterwards.
    SEM_ID const own = heap->mSem;
    EXPECT_TRUE(semaphoreAlive(own));
    EXPECT_EQ(heap->Lock(), 0);
    EXPECT_EQ(heap->Unlock(), OK);
    delete heap;
    EXPECT_FALSE(semaphoreAlive(own));
    for (Mutex* m : held) {
        delete m;
    }
}

TEST(Binary, ANewBinaryBlocksItsTakerUntilGivenAndDeletionWakesIt) {
    // The heap count is compared with an earlier reading, since Binaries made before this test are
    // counted as well.
    uint32_t const heapBefore = Binary::mAllocFromHeap;
    Binary* wake = new Binary;
    EXPECT_EQ(Binary::mAllocFromHeap, heapBefore + 1) << "every Binary comes from the heap";
    EXPECT_EQ(Binary::mPoolEntries, 0u);

    std::atomic<int> result{-1};
    kovtest::spawnTask("tSleeper", [&] { result = wake->Take(); });
    ASSERT_TRUE(kovtest::eventually([&] { return vxworks_getnumblockedtasks(&wake->mSem) == 1; }));
    EXPECT_EQ(result, -1);
    wake->Give();
    ASSERT_TRUE(kovtest::eventually([&] { return result == 0; }));

    // Reset so that the second Take's answer can't be confused with the 0 left by the first.
    result = -1;
    kovtest::spawnTask("tSleeper", [&] { result = wake->Take(); });
    ASSERT_TRUE(kovtest::eventually([&] { return vxworks_getnumblockedtasks(&wake->mSem) == 1; }));
    // Deleting the Binary while a task is blocked in Take ends that wait with S_objLib_OBJ_DELETED
    // instead of 0.
    delete wake;
    ASSERT_TRUE(kovtest::eventually([&] { return result != -1; }));
    EXPECT_EQ(result, S_objLib_OBJ_DELETED);
}

class TimeBase : public kovtest::BoxTest {};

TEST_F(TimeBase, CountsTicksPerMicrosecondAndProcessorTimePerTask) {
    enableOnProcTime();
    EXPECT_EQ(timebase_us(), kTimeBaseHz / 1000000);
    unsigned long long const first = getTimebase();
    unsigned long long const second = getTimebase();
    EXPECT_LT(first, second);

    // 0 names the calling task.
    unsigned long long const before = getOnProcTime(0);
    // Being volatile, the counter keeps the compiler from dropping the loop, so the task really
    // uses processor time between the readings.
    volatile uint64_t spin = 0;
    for (int i = 0; i < 20000000; ++i) {
        spin = spin + 1;
    }
    unsigned long long const own = getOnProcTime(taskIdSelf());
    unsigned long long const after = getOnProcTime(0);
    EXPECT_LT(before, own);
    EXPECT_LE(own, after);
}

TEST_F(TimeBase, SecondsSinceBootFollowTheTick) {
    // The seconds are read before the ticks, so the ticks may already have passed into the next
    // second; hence the allowance of one.
    int const seconds = getTimeSecond();
    uint64_t const ticks = tick64Get();
    EXPECT_LE(uint64_t(seconds), ticks / kSysClkRate);
    EXPECT_GE(uint64_t(seconds) + 1, ticks / kSysClkRate);
}
