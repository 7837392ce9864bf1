// kovd through console standbys and resumes and through restarts, with the exit's leak check asked
// for (in the sanitizer build): no leak reported at any exit, and the heap as "state mem" tells
// it no larger after many cycles than in the first ones. At forty times the box's speed, so that a
// standby's grace and pauses take well under a second each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/Helpers.h"
#include "support/KovdRun.h"

using testing::HasSubstr;
using testing::Not;

namespace {

constexpr uint64_t kDiskBytes = 300000ull * 512;
constexpr int kCycles = 20;
constexpr int kRestarts = 5;
char const kResumed[] = "***** SYSTEM RESUME COMPLETE *****";

struct Heap {
    unsigned long bytes = 0;
    unsigned long blocks = 0;
};

class LeakCheckKovd : public ::testing::Test {
  protected:
    void SetUp() override {
        mBox = kovtest::makeBox(4, kDiskBytes);
        kovtest::useSmallRegions(mBox);
        kovtest::useTimeScale(mBox, 40);
        char const* inherited = std::getenv("ASAN_OPTIONS");
        mKovd.environment({{"ASAN_OPTIONS",
                            (inherited != nullptr ? std::string(inherited) + ":" : "") + "detect_leaks=1"}});
    }
    void TearDown() override {
        if (mKovd.running()) {
            mKovd.kill();
        }
        kovtest::removeBox(mBox);
    }

    // The heap's allocated bytes and blocks as "kov state mem" tells them.
    Heap heap() const {
        std::string const said = kovtest::runKov(mBox, {"state", "mem"});
        Heap h;
        h.bytes = number(said, "Number alloc bytes = ");
        h.blocks = number(said, "Number of alloc blocks = ");
        EXPECT_NE(h.bytes, 0u) << said;
        return h;
    }
    static unsigned long number(std::string const& text, std::string const& key) {
        size_t const at = text.find(key);
        return at == std::string::npos ? 0 : std::stoul(text.substr(at + key.size()));
    }
    size_t resumes() const {
        std::string const printed = mKovd.output();
        size_t count = 0;
        for (size_t at = printed.find(kResumed); at != std::string::npos;
             at = printed.find(kResumed, at + 1)) {
            ++count;
        }
        return count;
    }
    // A console standby, then a console resume awaited to its end.
    void cycle() const {
        size_t const before = resumes();
        std::string const slept = kovtest::runKov(mBox, {"standby"});
        ASSERT_THAT(slept, HasSubstr("system standby succeeded")) << slept << printedEnd();
        kovtest::runKov(mBox, {"resume"});
        // Bounds for the sanitizer build on a busy machine.
        ASSERT_TRUE(kovtest::eventually([&] { return resumes() > before; }, 180)) << printedEnd();
    }
    // The end of what kovd printed, for a failure's report.
    std::string printedEnd() const {
        std::string const printed = mKovd.output();
        return printed.substr(printed.size() > 6000 ? printed.size() - 6000 : 0);
    }
    // An orderly stop; what the exit's leak check said.
    void stopChecked() {
        mKovd.stop();
        std::string const printed = mKovd.output();
#if defined(KOV_SANITIZE)
        EXPECT_THAT(printed, HasSubstr("kovd leak check: no leaks")) << printed;
#endif
        EXPECT_THAT(printed, Not(HasSubstr("LeakSanitizer"))) << printed;
        EXPECT_THAT(printed, Not(HasSubstr("still allocated"))) << printed;
    }

    std::string mBox;
    kovtest::KovdRun mKovd;
};

TEST_F(LeakCheckKovd, StandbyCyclesAndRestartsLeaveNoLeakAndAFlatHeap) {
    mKovd.start(mBox);
    std::vector<Heap> looks;
    for (int i = 0; i < kCycles; ++i) {
        ASSERT_NO_FATAL_FAILURE(cycle()) << "cycle " << i;
        looks.push_back(heap());
    }
    // Each look also holds what transient records of the background tasks hold at that moment, more
    // of them the busier the machine; a leak grows the least of the last looks past the most of the
    // first ones. What a cycle leaked before, about 65 KB in 135 blocks, is far above the bounds.
    size_t const window = 5;
    Heap early, late{~0ul, ~0ul};
    for (size_t i = 0; i < window; ++i) {
        early.bytes = std::max(early.bytes, looks[i].bytes);
        early.blocks = std::max(early.blocks, looks[i].blocks);
        late.bytes = std::min(late.bytes, looks[looks.size() - 1 - i].bytes);
        late.blocks = std::min(late.blocks, looks[looks.size() - 1 - i].blocks);
    }
    EXPECT_LE(late.bytes, early.bytes + 16384) << early.bytes << " at most in the first cycles";
    EXPECT_LE(late.blocks, early.blocks + 160) << early.blocks << " at most in the first cycles";
    stopChecked();
    for (int i = 0; i < kRestarts; ++i) {
        mKovd.start(mBox);
        stopChecked();
    }
}

}  // namespace
