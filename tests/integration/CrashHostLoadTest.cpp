// kill -9 under the shared host write load: cycles of kovd started on a box, the load run against
// it, kovd killed at a random point of the load and started again, and the crash check of every
// sector a completed FLUSH or FUA write covered. A few cycles here; scripts/soak-crash.sh runs
// as many as asked.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "support/KovdLoadFixture.h"

using kovtest::HostLoad;

namespace {

constexpr int kCycles = 4;

class CrashHostLoad : public kovtest::KovdLoadTest {
  protected:
    // The crash check of everything the journal holds, expected clean.
    void checkClean(HostLoad& load, int cycle) {
        int const status = load.check("crash");
        std::string const output = load.output();
        ASSERT_EQ(status, HostLoad::kDone) << "after kill " << cycle << ":\n"
                                           << output.substr(output.size() > 6000 ? output.size() - 6000 : 0);
        EXPECT_NE(load.lastLine().find(" 0 mismatches"), std::string::npos) << load.lastLine();
    }
};

TEST_F(CrashHostLoad, NoFlushedSectorIsLostOrReplacedAcrossKillsUnderTheLoad) {
    KOV_REQUIRE_HOSTLOAD();
    HostLoad load(mBox, state());
    unsigned const seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        mKovd.start(mBox);
        if (cycle > 0) {
            checkClean(load, cycle);
        }
        HostLoad::Options options;  // until kovd goes
        options.seed = random() % 100000;
        size_t const before = kovtest::readText(state()).size();
        ASSERT_TRUE(load.start(options));
        // Writes are flowing; the kill comes at a random point 0 to 4 seconds later.
        ASSERT_TRUE(
            kovtest::eventually([&] { return kovtest::readText(state()).size() > before + (4 << 10); }, 60))
            << load.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 4000));
        mKovd.kill();
        EXPECT_EQ(load.wait(60), HostLoad::kServerGone) << load.output();
    }
    mKovd.start(mBox);
    checkClean(load, kCycles);
    mKovd.kill();
}

}  // namespace
