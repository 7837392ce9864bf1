// The disk utilisation daemon on a loaded demo pack: what it recalculates when asked follows the
// cluster manager's own counts as allocations change them, and a pack load posts the status its
// own update finds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "snoop/DiskUtilizationDaemon.h"
#include "support/ClusterManagerFixture.h"
#include "util/Traces.h"

using testing::HasSubstr;
using testing::Not;

namespace {

class DudPackTest : public cmtest::ClusterManagerTest {
  protected:
    struct Figures {
        uint64_t free = 0;
        uint64_t used = 0;
    };
    Figures figures() {
        Figures f;
        uint64_t unprotected = 0;
        EXPECT_EQ(dud->GetArrayCapacityInfo(f.free, f.used, unprotected), StatusCode::Success);
        return f;
    }
    // What a command printed after its "Executing command ... @ <time>" line, which the clock may
    // change between two runs.
    static std::string withoutHeader(std::string const& shown) { return shown.substr(shown.find('\n') + 1); }
    // The "Used" line of "capacity", without its label.
    static std::string usedLine(std::string const& shown) {
        std::string const label = "User Capacity Used         = ";
        size_t const at = shown.find(label);
        if (at == std::string::npos) {
            return "(no used line in: " + shown + ")";
        }
        size_t const from = at + label.size();
        return shown.substr(from, shown.find('\n', from) - from);
    }

    DiskUtilizationDaemon* const dud = DiskUtilizationDaemon::GetInstance();
};

TEST_F(DudPackTest, CapacityNowRecalculatesFromTheClusterManagersCounts) {
    holdScans();  // the counts change only by this test's allocations
    EXPECT_THAT(run("capacity now"), HasSubstr("Calculating capacity now\n"));
    Figures const start = figures();
    ASSERT_EQ(start.used, cm->AllocatedClusters() * 4096);
    ASSERT_GT(start.free, uint64_t{1} << 30);
    uint64_t const total = start.free + start.used;

    std::vector<ClusterRun> runs;
    ASSERT_EQ(allocate(2000, runs), StatusCode::Success);
    std::string const before = run("capacity");
    EXPECT_EQ(figures().used, start.used) << "no recalculation without \"now\"";
    EXPECT_EQ(withoutHeader(run("capacity now x")), withoutHeader(before))
        << "two arguments: no recalculation";

    EXPECT_THAT(run("capacity now"), HasSubstr("Calculating capacity now\n"));
    Figures const after = figures();
    EXPECT_EQ(after.used, start.used + 2000 * 4096);
    EXPECT_EQ(after.free + after.used, total) << "the zones in use still hold them";
    std::string const shown = run("capacity");
    EXPECT_NE(usedLine(shown), usedLine(before));

    // The capacity line is recalculated too: it shows what "capacity" shows after the frees.
    for (ClusterRun const& r : runs) {
        ASSERT_EQ(free(r), StatusCode::Success);
    }
    dud->PostEventCapacity();
    EXPECT_EQ(figures().used, start.used);
    std::string const used = usedLine(run("capacity"));
    std::string const share = used.substr(used.find(' ') + 1);
    EXPECT_TRUE(logged(": Capacity: Free=")) << run("eventlog");
    EXPECT_THAT(run("eventlog"), HasSubstr("Used=" + used.substr(0, used.find(' ')) + share + ", Total="));
}

// A pack load with a disk missing finds degraded zones in its own update and posts the status word
// with the bad bit at once.
TEST_F(DudPackTest, ALoadPostsTheStatusItsOwnUpdateFinds) {
    dudTraceVRBHFlow.SetTracing(true);
    quiesce();
    stop();
    std::string const whole = start();
    ASSERT_TRUE(sm->diskPackLoaded()) << whole;
    EXPECT_THAT(whole, Not(HasSubstr("DUD:post event = ")));
    EXPECT_EQ(dud->WatermarkStatus(), uint32_t(WATERMARK_STATUS_NONE));
    quiesce();
    stop();

    std::string const degraded = start(false, {3});
    dudTraceVRBHFlow.SetTracing(false);
    ASSERT_TRUE(sm->diskPackLoaded()) << degraded;
    EXPECT_THAT(degraded, HasSubstr("DUD:post event = 0x4\n"));
    EXPECT_NE(dud->WatermarkStatus() & WATERMARK_STATUS_BAD, 0u);
}

}  // namespace
