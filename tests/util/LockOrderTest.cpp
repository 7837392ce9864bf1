/*
 * Runs lock takes in death-test children and checks whether the lock-order check ends the process.
 * AnyLock gives the lock types one take/give pair, kKinds builds them by name, and bothOrders has
 * a second task take two locks in one order before the caller takes them in the other. Scenarios
 * that must be reported sit in EXPECT_DEATH and are matched against the report's text. Those that
 * must pass run on to survived(), which exits with 0. The environment variable is set before a
 * child starts, so the child inherits it.
 */
#include "util/LockOrder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Semaphores.h"
#include "tests/util/LockTestSupport.h"
#include "util/ExtendingLockObject.h"
#include "util/LockObject.h"
#include "util/Mutex.h"
#include "util/ReentrantLockObject.h"

using locktest::Actor;
using testing::AllOf;
using testing::HasSubstr;

namespace {

// One lock of any kind the check follows, taken and given in one way.
class AnyLock {
  public:
    virtual ~AnyLock() = default;
    virtual void take() = 0;
    virtual void give() = 0;
};

// Take is a pointer to member function, so the exclusive and the shared take of one lock class
// become two distinct types. Both are given back through LockRelease.
template <class Lock, auto Take>
class FamilyLock : public AnyLock {
  public:
    explicit FamilyLock(char const* name) : mLock(name) {}
    // The cast accepts a void result as well as a status, so one body serves lock classes whose
    // takes return different things.
    void take() override { (void)(mLock.*Take)(); }  // the test's locks are never destroyed while waited for
    void give() override { mLock.LockRelease(); }
    Lock mLock;
};

class MutexLock : public AnyLock {
  public:
    explicit MutexLock(char const* name) : mMutex(new Mutex(name)) {}
    ~MutexLock() override { delete mMutex; }
    void take() override { EXPECT_EQ(mMutex->Lock(), 0); }
    void give() override { EXPECT_EQ(mMutex->Unlock(), OK); }
    // Goes to the semaphore directly with NO_WAIT, so it answers at once instead of blocking.
    // After true the caller holds the mutex and must call give().
    bool tryTake() { return semTake(mMutex->mSem, NO_WAIT) == OK; }
    Mutex* mMutex;
};

// A mutex made by the platform call and named for the check afterwards.
class PlatformMutex : public AnyLock {
  public:
    explicit PlatformMutex(char const* name) : mSem(semMCreate(SEM_Q_PRIORITY)) {
        semLockOrderName(mSem, name);
    }
    ~PlatformMutex() override { semDelete(mSem); }
    void take() override { EXPECT_EQ(semTake(mSem, WAIT_FOREVER), OK); }
    void give() override { EXPECT_EQ(semGive(mSem), OK); }
    SEM_ID mSem;
};

// The label only names the pair in a failure trace. make builds a new lock on each call, so
// pairing a kind with itself still gives two separate objects.
struct Kind {
    char const* label;
    std::function<std::unique_ptr<AnyLock>(char const*)> make;
};

// Each instantiation is a plain function that fits Kind::make. The result converts to a pointer to
// AnyLock, whose virtual destructor makes deletion through the base work.
template <class Lock>
std::unique_ptr<AnyLock> made(char const* name) {
    return std::make_unique<Lock>(name);
}

// Entries 0 and 2 are also used by index in the scenarios below, so new kinds belong at the end.
// The static_cast picks the LockShared overload without arguments, which a bare member address
// could not do.
std::vector<Kind> const kKinds = {
    {"LockObject exclusive", made<FamilyLock<LockObject, &LockObject::LockExclusive>>},
    {"LockObject shared", made<FamilyLock<LockObject, &LockObject::LockShared>>},
    {"ExtendingLockObject exclusive",
     made<FamilyLock<ExtendingLockObject, &ExtendingLockObject::LockExclusive>>},
    {"ExtendingLockObject shared",
     made<FamilyLock<ExtendingLockObject,
                     static_cast<void (ExtendingLockObject::*)()>(&ExtendingLockObject::LockShared)>>},
    {"ReentrantLockObject", made<FamilyLock<ReentrantLockObject, &ReentrantLockObject::Lock>>},
    {"Mutex", made<MutexLock>},
    {"platform mutex", made<PlatformMutex>},
};

void checkingOn() {
    ::setenv("KOV_LOCK_ORDER_CHECK", "1", 1);
}

// Ends a child that got through its scenario.
[[noreturn]] void survived() {
    // _Exit skips static destructors and exit handlers and need not flush stdio buffers, so they
    // are flushed first.
    std::fflush(nullptr);
    std::_Exit(0);
}

// Another task takes `first` then `second`; then the caller takes them the other way round.
void bothOrders(AnyLock& first, AnyLock& second) {
    {
        // The task lives in its own scope because the Actor destructor waits for it to end. The
        // caller's takes therefore start with no other task around.
        Actor other("tFirstOrder");
        other.post([&] {
            first.take();
            second.take();
            second.give();
            first.give();
        });
        // Waiting here means both locks are free again before the caller touches them. The two
        // orders never overlap, so no real deadlock can arise, and a report has to come from the
        // remembered first order.
        EXPECT_TRUE(other.waitIdle());
    }
    second.take();
    // This take completes the reverse order, and in the death scenarios the process is expected to
    // end here. The gives below run only when the pair is let through.
    first.take();
    first.give();
    second.give();
}

// Seven kinds give 49 ordered pairs, including each kind with itself and shared with shared. The
// two locks carry different names, since locks of one name are not ordered against each other.
TEST(LockOrder, TheReverseOrderOfAnyTwoLocksStopsTheProcessWithBothNamesAndStacks) {
    checkingOn();
    for (Kind const& a : kKinds) {
        for (Kind const& b : kKinds) {
            SCOPED_TRACE(std::string(a.label) + " then " + b.label);
            // The locks are built inside the child, so neither a hold nor a learned order carries
            // over to the next pair.
            EXPECT_DEATH(
                {
                    auto first = a.make("lFirstTaken");
                    auto second = b.make("lSecondTaken");
                    bothOrders(*first, *second);
                },
                AllOf(HasSubstr(
                          "lock order inversion: \"lFirstTaken\" is taken while \"lSecondTaken\" is held"),
                      HasSubstr("first order, \"lFirstTaken\" then \"lSecondTaken\", taken at:\n  task"),
                      HasSubstr("(tFirstOrder):\n"),
                      HasSubstr("reverse order, \"lSecondTaken\" then \"lFirstTaken\", taken at:\n")));
        }
    }
}

// The second semaphore never gets a semLockOrderName call, so the report has to fall back to
// "unnamed mutex" and the place of creation. The match stops before that place, which keeps it
// independent of where this code stands in the source.
TEST(LockOrder, AnUnnamedPlatformMutexIsCheckedUnderItsCreationSite) {
    checkingOn();
    EXPECT_DEATH(
        {
            PlatformMutex first("lFirstTaken");
            SEM_ID unnamed = semMCreate(SEM_Q_PRIORITY);
            struct Unnamed : AnyLock {
                SEM_ID sem;
                // Borrows the semaphore without naming or deleting it; PlatformMutex would have
                // named it.
                explicit Unnamed(SEM_ID s) : sem(s) {}
                void take() override { semTake(sem, WAIT_FOREVER); }
                void give() override { semGive(sem); }
            } second(unnamed);
            bothOrders(first, second);
        },
        HasSubstr("lock order inversion: \"lFirstTaken\" is taken while \"unnamed mutex\" (created at "));
}

// The negative side of the check: each case comes close to an inversion without being one, and a
// false report would end the child before it reaches survived().
TEST(LockOrder, OrdersThatNeverCrossLetTheProcessRun) {
    checkingOn();
    struct Case {
        char const* label;
        std::function<void()> run;
    };
    std::vector<Case> const cases = {
        {"the same order twice, by two tasks",
         [] {
             LockObject a("lA");
             ReentrantLockObject b("rB");
             for (int round = 0; round < 2; ++round) {
                 // A new Actor per round makes the second pass run in a different task, while the
                 // order stays "lA" then "rB".
                 Actor task("tSameOrder");
                 task.post([&] {
                     a.LockExclusive();
                     b.Lock();
                     b.LockRelease();
                     a.LockRelease();
                 });
                 EXPECT_TRUE(task.waitIdle());
             }
         }},
        {"a lock taken again by its holder, around another",
         [] {
             // The second Lock of "rOuter" happens under "lInner". If it counted as a new take, it
             // would reverse the order recorded by the first two takes. Two Locks need two
             // releases, so the lock stays held until the last line.
             ReentrantLockObject outer("rOuter");
             LockObject inner("lInner");
             outer.Lock();
             inner.LockExclusive();
             outer.Lock();  // held already: orders nothing after "lInner"
             outer.LockRelease();
             inner.LockRelease();
             outer.LockRelease();
         }},
        {"a second shared hold, around another",
         [] {
             LockObject outer("lOuter");
             MutexLock inner("mInner");
             outer.LockShared();
             inner.take();
             // The task already has a shared hold of "lOuter", so this one must not record
             // "mInner" before "lOuter". It still needs its own release.
             outer.LockShared();
             outer.LockRelease();
             inner.give();
             outer.LockRelease();
         }},
        {"a try-lock taken while another is held",
         [] {
             LockObject held("lHeld");
             MutexLock tried("mTried");
             held.LockExclusive();
             // A try-lock cannot wait, so it must not record "lHeld" before "mTried". If it did,
             // the blocking takes further down, "mTried" then "lHeld", would be reported as the
             // reverse order.
             EXPECT_TRUE(tried.tryTake());
             tried.give();
             held.LockRelease();
             tried.take();
             held.LockExclusive();
             held.LockRelease();
             tried.give();
         }},
        {"two locks of one name, each way round",
         [] {
             // Both orders read as "lZoneLock" then "lZoneLock", so by name there is nothing to
             // reverse.
             auto one = kKinds[0].make("lZoneLock");
             auto two = kKinds[0].make("lZoneLock");
             bothOrders(*one, *two);
         }},
        {"two locks whose names differ only in their numbers, each way round",
         [] {
             // One number is decimal and the other hexadecimal; both forms must be disregarded for
             // the two names to count as one.
             auto one = kKinds[2].make("logicalDisk.1");
             auto two = kKinds[2].make("logicalDisk.0x1f");
             bothOrders(*one, *two);
         }},
        {"a lock released by its holder before the reverse order",
         [] {
             ExtendingLockObject a("eA");
             LockObject b("lB");
             // "eA" is given back before "lB" is taken, so this leaves no order between them. The
             // later "lB" then "eA" is the first order seen, not a reversal.
             EXPECT_EQ(a.LockExclusive(), StatusCode::Success);
             a.LockRelease();
             b.LockExclusive();
             EXPECT_EQ(a.LockExclusive(), StatusCode::Success);
             a.LockRelease();
             b.LockRelease();
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case has its own child, so orders recorded in one cannot affect another. The empty
        // pattern accepts whatever is on standard error; the exit code decides.
        EXPECT_EXIT(
            {
                c.run();
                survived();
            },
            testing::ExitedWithCode(0), "");
    }
}

// The counterpart of the try-lock case above. Taking by try orders nothing before "mTried", but
// once held it counts like any other hold: "lAfter" is recorded after it, and the final take of
// "mTried" under "lAfter" is the reverse.
TEST(LockOrder, ALockTakenWhileATryLockIsHeldIsOrderedAfterIt) {
    checkingOn();
    EXPECT_DEATH(
        {
            MutexLock tried("mTried");
            LockObject after("lAfter");
            EXPECT_TRUE(tried.tryTake());
            after.LockExclusive();
            after.LockRelease();
            tried.give();
            after.LockExclusive();
            tried.take();
        },
        HasSubstr("lock order inversion: \"mTried\" is taken while \"lAfter\" is held"));
}

// The hold is taken by one task and passed to another. The adopter's take of "lLater" must then
// record "lKept" before it, although the adopter never took "lKept" itself; the last two takes
// reverse that order.
TEST(LockOrder, AnAdoptedHoldOrdersTheAdoptersLaterTakes) {
    checkingOn();
    EXPECT_DEATH(
        {
            LockObject kept("lKept");
            LockObject later("lLater");
            {
                Actor taker("tTaker");
                taker.post([&] { kept.LockExclusive(); });
                EXPECT_TRUE(taker.waitIdle());
                EXPECT_TRUE(kept.AdoptHold(taker.id()));
            }
            later.LockExclusive();  // "lKept" is the caller's now: ordered before "lLater"
            later.LockRelease();
            kept.LockRelease();
            later.LockExclusive();
            kept.LockExclusive();
        },
        HasSubstr("lock order inversion: \"lKept\" is taken while \"lLater\" is held"));
}

// A single task takes both orders one after the other, so nothing can block. With the check off
// the child must reach survived().
TEST(LockOrder, OffTheReverseOrderGoesUnseen) {
    ::setenv("KOV_LOCK_ORDER_CHECK", "0", 1);
    EXPECT_EXIT(
        {
            LockObject first("lFirstTaken");
            LockObject second("lSecondTaken");
            first.LockExclusive();
            second.LockExclusive();
            second.LockRelease();
            first.LockRelease();
            second.LockExclusive();
            first.LockExclusive();
            first.LockRelease();
            second.LockRelease();
            survived();
        },
        testing::ExitedWithCode(0), "");
    // The environment belongs to the whole test process and outlasts this test, so the variable is
    // put back to 1.
    checkingOn();
}

}  // namespace
