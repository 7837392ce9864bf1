// The first-come hand-over that LockObject and ExtendingLockObject share, run with real tasks. Each
// scenario is a script: "+X" task X arrives (W… takes exclusively, R… shared) and either gets the
// lock or queues; "-X" X releases; "=A,B" the lock is held by exactly A and B, granted in that
// order ("=" alone: free).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

#include "platform/Tasks.h"
#include "support/Helpers.h"
#include "tests/util/LockTestSupport.h"
#include "util/ExtendingLockObject.h"
#include "util/LockObject.h"

using locktest::Actor;

namespace {

struct Scenario {
    char const* title;
    char const* script;
};

// In the first script W0 holds and five tasks queue. -W0 wakes R1, R2 and R3 but stops at W4, and
// R5 stays behind W4 although it is a reader too. Each script ends with "=", so no task still
// holds or waits when its lock is destroyed.
Scenario const kScenarios[] = {
    {"readers behind a writer wake together, the next writer after the last of them",
     "+W0 +R1 +R2 +R3 +W4 +R5 =W0 -W0 =R1,R2,R3 -R1 -R2 =R3 -R3 =W4 -W4 =R5 -R5 ="},
    {"a reader queues behind a queued writer although the lock is held shared",
     "+R1 +W2 +R3 =R1 -R1 =W2 -W2 =R3 -R3 ="},
    {"an exclusive release hands the lock to the first waiter only", "+W0 +W1 +R2 -W0 =W1 -W1 =R2 -R2 ="},
    {"a reader joins a shared hold at once when nobody waits", "+R1 +R2 =R1,R2 -R1 =R2 -R2 ="},
};

template <class Lock>
class ScenarioRunner {
  public:
    explicit ScenarioRunner(Lock& lock) : mLock(lock) {}

    // Words are split at blanks and run strictly one after another. "=R1,R2" gives the list {R1,
    // R2}; a bare "=" gives an empty list, which expects a free lock.
    void run(std::string const& script) {
        std::istringstream words(script);
        std::string word;
        while (words >> word) {
            SCOPED_TRACE(word);
            if (word[0] == '+') {
                arrive(word.substr(1));
            } else if (word[0] == '-') {
                release(word.substr(1));
            } else {
                std::vector<std::string> expected;
                std::istringstream names(word.substr(1));
                for (std::string name; std::getline(names, name, ',');) {
                    expected.push_back(name);
                }
                expectHolders(expected);
            }
            // A failed ASSERT in a helper returns from that helper only, so the script has to be
            // stopped here before later steps build on a wrong state.
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }

  private:
    // Posted jobs keep a reference to their Member. Map nodes do not move when later arrivals are
    // inserted, so that reference stays valid.
    struct Member {
        std::unique_ptr<Actor> actor;
        std::atomic<bool> holding{false};
    };

    void arrive(std::string const& name) {
        Member& member = mMembers[name];
        member.actor = std::make_unique<Actor>(name);
        bool const exclusive = name[0] == 'W';
        // Read before the post, or the newcomer might already be counted. With one task queued the
        // wait below ends at two, or at once if the newcomer gets the lock; this fixes the arrival
        // order before the next word runs.
        int const queued = locktest::waiters(mLock);
        member.actor->post([this, &member, exclusive] {
            if (exclusive) {
                locktest::takeExclusive(mLock);
            } else {
                mLock.LockShared();
            }
            member.holding = true;
        });
        ASSERT_TRUE(
            kovtest::eventually([&] { return member.holding || locktest::waiters(mLock) == queued + 1; }));
    }

    void release(std::string const& name) {
        Member& member = mMembers.at(name);
        ASSERT_TRUE(member.holding);
        // Cleared before the release is posted, since the next holder may be granted the lock as
        // soon as that job runs.
        member.holding = false;
        member.actor->post([this] { mLock.LockRelease(); });
        ASSERT_TRUE(member.actor->waitIdle());
    }

    void expectHolders(std::vector<std::string> const& expected) {
        // A task sets holding after its take returns, slightly later than the lock lists it, so
        // both views must agree. The vector comparison also checks the order of the grants.
        EXPECT_TRUE(kovtest::eventually([&] {
            for (std::string const& name : expected) {
                if (!mMembers.at(name).holding) {
                    return false;
                }
            }
            return locktest::holders(mLock) == expected;
        })) << locktest::printed(mLock);
        taskDelay(2);  // a wrong grant would show now
        int stillQueued = 0;
        for (auto& [name, member] : mMembers) {
            bool const shouldHold = std::find(expected.begin(), expected.end(), name) != expected.end();
            EXPECT_EQ(member.holding.load(), shouldHold) << name;
            // A task that does not hold but is still busy must be blocked in its take; one that
            // has released is idle. At "=R1,R2,R3" W0 is idle, so W4 and R5 make two.
            stillQueued += !member.holding && !member.actor->idle();
        }
        EXPECT_EQ(locktest::holders(mLock), expected);
        EXPECT_EQ(locktest::waiters(mLock), stillQueued) << locktest::printed(mLock);
    }

    Lock& mLock;
    std::map<std::string, Member> mMembers;
};

template <class Lock>
class HandOver : public ::testing::Test {};

using LockClasses = ::testing::Types<LockObject, ExtendingLockObject>;
TYPED_TEST_SUITE(HandOver, LockClasses);

TYPED_TEST(HandOver, FollowsArrivalOrder) {
    for (Scenario const& scenario : kScenarios) {
        SCOPED_TRACE(scenario.title);
        TypeParam lock("lHandOver", 0);
        // The runner is a temporary, so its actors are gone before the lock is printed and
        // destroyed.
        ScenarioRunner<TypeParam>(lock).run(scenario.script);
        EXPECT_NE(locktest::printed(lock).find("currently UNLOCKED"), std::string::npos);
    }
}

}  // namespace
