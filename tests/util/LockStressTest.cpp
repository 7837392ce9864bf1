// Several tasks take and release shared, exclusive and transaction-extended holds of shared locks
// for a few seconds. Every holder checks the mode invariants against counters it keeps beside the
// locks; a lost wake-up or a deadlock shows as tasks that never finish.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <vector>

#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "support/Helpers.h"
#include "tests/util/LockTestSupport.h"
#include "util/ExtendingLockObject.h"
#include "util/LockObject.h"

namespace {

// What the holders of one lock see: readers and writers in force.
struct Occupancy {
    // Atomic because several shared holders change it at the same time. With working locks,
    // writers is 0 or 1, and readers is 0 whenever writers is 1.
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
};

// State shared by all workers. They only add to broken, and the test body asserts on it once they
// have finished.
struct Shared {
    LockObject plain{"lStress", 0};
    ExtendingLockObject first{"eStressFirst", 0};
    ExtendingLockObject second{"eStressSecond", 0};
    Occupancy plainUse, firstUse, secondUse;
    std::atomic<int> broken{0};
    std::atomic<bool> stop{false};
};

// Call this after the lock is granted, and leaveShared before it is released. Otherwise the
// counters would lag behind the lock and a correct lock would be counted as broken.
void enterShared(Shared& s, Occupancy& use) {
    s.broken += use.writers.load() != 0;
    ++use.readers;
}

void leaveShared(Shared& s, Occupancy& use) {
    s.broken += use.writers.load() != 0;
    --use.readers;
}

void enterExclusive(Shared& s, Occupancy& use) {
    // The exchange enters and tests in one step: if two writers were let in together, the second
    // gets 1 back and broken goes up by one.
    s.broken += use.writers.exchange(1) != 0;
    s.broken += use.readers.load() != 0;
}

void leaveExclusive(Shared& s, Occupancy& use) {
    s.broken += use.readers.load() != 0;
    // Anything but 1 here means another writer came or went during this hold.
    s.broken += use.writers.exchange(0) != 1;
}

// About one call in four gives other tasks a chance to run while the lock is held, which makes
// overlaps and waiting more likely.
void brief(std::mt19937& random) {
    if (random() % 4 == 0) {
        taskDelay(0);
    }
}

// A transaction: both extended locks taken in a fixed order (first, then second), some takes
// repeated by the transaction, shared takes that its hold covers, then the release of its locks.
void transaction(Shared& s, std::mt19937& random) {
    IOTracker t(IOTracker::ReadWrite);
    {
        // Leaving the scope ends this instance but not the hold, which stays with the transaction
        // until t.lockRelease(). That is why the exclusive state is checked and the counters are
        // lowered only after the block.
        ExtendingLockObject::ExtendingExclusiveLockInstance a(&s.first, t);
        enterExclusive(s, s.firstUse);
        // Takes repeated by the owning transaction must not block on its own hold. The counters
        // are not raised again, because there is still just one writer.
        if (random() % 2) {
            ExtendingLockObject::ExtendingExclusiveLockInstance again(&s.first, t);
            ExtendingLockObject::SharedLockInstance covered(&s.first, t);
            s.broken += !s.first.OwnsLock(t);
        }
        brief(random);
    }
    bool const both = random() % 2;
    if (both) {
        // The second lock is taken while the first is still held by the transaction. No other
        // branch of worker holds both, so no task waits for them in the opposite order.
        ExtendingLockObject::ExtendingExclusiveLockInstance b(&s.second, t);
        enterExclusive(s, s.secondUse);
        brief(random);
    }
    s.broken += !s.first.isExclusive();
    // Must come before lockRelease: once the lock is free another writer can enter at once and
    // would find the old 1 in the counter.
    leaveExclusive(s, s.firstUse);
    if (both) {
        leaveExclusive(s, s.secondUse);
    }
    t.lockRelease();
    // After the release the transaction must have no lock left in its list.
    s.broken += !t.getLockObjects()->empty();
}

// The fixed seed makes a worker's choices repeatable, though not how the tasks interleave. stop is
// read only between rounds, so a worker ends with its locks released.
void worker(Shared& s, unsigned seed, std::atomic<long>& done) {
    std::mt19937 random(seed);
    while (!s.stop) {
        switch (random() % 6) {
            case 0: {
                LockObject::SharedLockInstance hold(&s.plain);
                enterShared(s, s.plainUse);
                brief(random);
                leaveShared(s, s.plainUse);
                break;
            }
            case 1: {
                LockObject::ExclusiveLockInstance hold(&s.plain);
                enterExclusive(s, s.plainUse);
                brief(random);
                leaveExclusive(s, s.plainUse);
                break;
            }
            case 2: {
                ExtendingLockObject::SharedLockInstance hold(&s.first);
                enterShared(s, s.firstUse);
                brief(random);
                leaveShared(s, s.firstUse);
                break;
            }
            case 3: {
                // Nested holds for one read-only transaction.
                IOTracker reader(IOTracker::ReadOnly);
                ExtendingLockObject::SharedLockInstance hold(&s.second, reader);
                enterShared(s, s.secondUse);
                {
                    // Ending the nested hold must not end the outer one. If it did, a writer could
                    // get in and the check in leaveShared would count it.
                    ExtendingLockObject::SharedLockInstance nested(&s.second, reader);
                    brief(random);
                }
                leaveShared(s, s.secondUse);
                break;
            }
            case 4: {
                ExtendingLockObject::ExclusiveLockInstance hold(&s.second);
                enterExclusive(s, s.secondUse);
                brief(random);
                leaveExclusive(s, s.secondUse);
                break;
            }
            // The remainder runs from 0 to 5, so only 5 arrives here, about one round in six.
            default:
                transaction(s, random);
                break;
        }
        ++done;
    }
}

TEST(LockStress, MixedHoldsEndWithNoDeadlockNoLostWakeUpAndNoBrokenInvariant) {
    constexpr int kWorkers = 8;
    Shared s;
    // Sized once at construction, because atomics can be neither copied nor moved when a vector
    // grows.
    std::vector<std::atomic<long>> done(kWorkers);
    std::atomic<int> finished{0};
    for (int i = 0; i < kWorkers; ++i) {
        std::string const name = "tStress" + std::to_string(i);
        // i is captured by value since the loop changes it while the tasks start; the rest lives
        // in the test body and is captured by reference.
        ASSERT_NE(kovtest::spawnTask(name.c_str(),
                                     [&, i] {
                                         worker(s, 1000 + i, done[i]);
                                         ++finished;
                                     }),
                  ERROR);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    s.stop = true;
    // A worker stuck in a lock never raises finished, so a deadlock or lost wake-up shows as this
    // timeout, with the state of the three locks printed.
    ASSERT_TRUE(kovtest::eventually([&] { return finished == kWorkers; }, 120))
        << locktest::printed(s.plain) << locktest::printed(s.first) << locktest::printed(s.second);
    EXPECT_EQ(s.broken, 0);
    for (int i = 0; i < kWorkers; ++i) {
        // Catches a worker that got through no round at all, which the finish count alone would
        // not show.
        EXPECT_GT(done[i], 0) << "worker " << i;
    }
    for (std::string const& text :
         {locktest::printed(s.plain), locktest::printed(s.first), locktest::printed(s.second)}) {
        // With all workers done, a lock that still shows a holder has lost a release.
        EXPECT_NE(text.find("currently UNLOCKED"), std::string::npos) << text;
    }
}

}  // namespace
