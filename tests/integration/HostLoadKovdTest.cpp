// The shared host write load against a running kovd: writes of many sizes with several in flight,
// FUA and FLUSHes, checked sector by sector while kovd runs, after an orderly stop and after
// kill -9.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

#include "support/KovdLoadFixture.h"

using kovtest::HostLoad;

namespace {

using HostLoadKovd = kovtest::KovdLoadTest;

// The fixture itself: a short run read back while kovd runs, a run cut by kill -9 that ends as the
// server's going, and a later run on the same journal that continues its write numbers.
TEST_F(HostLoadKovd, ShortRunsReadBackAndSurviveTheServersEnd) {
    KOV_REQUIRE_HOSTLOAD();
    mKovd.start(mBox);
    HostLoad load(mBox, state());
    HostLoad::Options options;
    options.bytes = 16 << 20;
    options.seed = 68;
    ASSERT_EQ(load.run(options, 120), HostLoad::kDone) << load.output();
    EXPECT_EQ(load.check("clean"), HostLoad::kDone) << load.output();
    EXPECT_NE(load.lastLine().find(" 0 mismatches"), std::string::npos) << load.output();

    options.bytes = 0;  // until kovd goes
    ASSERT_TRUE(load.start(options));
    size_t const before = kovtest::readText(state()).size();
    ASSERT_TRUE(
        kovtest::eventually([&] { return kovtest::readText(state()).size() > before + (16 << 10); }, 180))
        << load.output();
    mKovd.kill();
    EXPECT_EQ(load.wait(60), HostLoad::kServerGone) << load.output();
    std::string const journal = kovtest::readText(state());
    EXPECT_EQ(journal.substr(journal.size() - 14), "E server-gone\n");

    mKovd.start(mBox);
    options.bytes = 4 << 20;
    EXPECT_EQ(load.run(options, 120), HostLoad::kDone) << load.output();
    // Write numbers go on across runs: the third run's first write follows every earlier one.
    std::istringstream lines(kovtest::readText(state()));
    std::string line;
    int runs = 0;
    long highest = 0;
    long firstOfLast = 0;
    while (std::getline(lines, line)) {
        runs += line.rfind("R ", 0) == 0;
        if (line.rfind("I ", 0) == 0) {
            long const number = std::stol(line.substr(2));
            if (runs == 3 && firstOfLast == 0) {
                firstOfLast = number;
            }
            if (runs < 3) {
                highest = std::max(highest, number);
            }
        }
    }
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(firstOfLast, highest + 1);
    mKovd.kill();
}

// A minute of writes with 8 and with 32 in flight: kovd serves them all (a request the handler
// touched after handing it on was freed under it), every answered write reads back while kovd
// runs and after an orderly stop and a new start.
class HostLoadInFlight : public HostLoadKovd, public ::testing::WithParamInterface<int> {};

TEST_P(HostLoadInFlight, AMinuteOfWritesReadsBack) {
    KOV_REQUIRE_HOSTLOAD();
    mKovd.start(mBox);
    HostLoad load(mBox, state());
    HostLoad::Options options;
    options.seconds = 60;
    options.inflight = GetParam();
    options.seed = GetParam();
    EXPECT_EQ(load.run(options, 300), HostLoad::kDone) << load.output() << "\n" << mKovd.output();
    ASSERT_TRUE(::kill(mKovd.child().pid(), 0) == 0) << mKovd.output();
    EXPECT_EQ(load.check("clean"), HostLoad::kDone) << load.output();
    mKovd.stop();
    EXPECT_EQ(mKovd.output().find("Assertion failed"), std::string::npos) << mKovd.output();
    mKovd.start(mBox);
    EXPECT_EQ(load.check("clean"), HostLoad::kDone) << load.output();
    mKovd.stop();
}

INSTANTIATE_TEST_SUITE_P(Writes, HostLoadInFlight, ::testing::Values(8, 32));

// TERM while writes are in flight, again and again: each stop ends with status 0 and its sockets
// gone, and after each new start every write answered before (or while) it stopped reads back.
// KOV_STOP_CYCLES sets the count (scripts/soak-stops.sh runs many).
TEST_F(HostLoadKovd, OrderlyStopsUnderWritesLoseNoAnsweredWrite) {
    KOV_REQUIRE_HOSTLOAD();
    char const* const cyclesText = std::getenv("KOV_STOP_CYCLES");
    int const cycles = cyclesText != nullptr ? std::atoi(cyclesText) : 4;
    HostLoad load(mBox, state());
    HostLoad::Options options;
    options.inflight = 16;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("stop " + std::to_string(cycle));
        mKovd.start(mBox);
        options.seed = cycle;
        ASSERT_TRUE(load.start(options));
        size_t const before = kovtest::readText(state()).size();
        ASSERT_TRUE(
            kovtest::eventually([&] { return kovtest::readText(state()).size() > before + (32 << 10); }, 180))
            << load.output();
        mKovd.child().signal(cycle % 2 == 0 ? SIGTERM : SIGINT);
        int const status = mKovd.child().wait(180);
        mKovd.ended();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << mKovd.output();
        EXPECT_EQ(mKovd.output().find("Assertion failed"), std::string::npos) << mKovd.output();
        for (char const* socket : {"nbd.sock", "control.sock", "debug.sock"}) {
            EXPECT_NE(::access((mBox + "/" + socket).c_str(), F_OK), 0) << socket << " left behind";
        }
        EXPECT_EQ(load.wait(60), HostLoad::kServerGone) << load.output();

        mKovd.start(mBox);
        ASSERT_EQ(load.check("clean"), HostLoad::kDone) << load.output();
        mKovd.stop();
    }
}

}  // namespace
