// A small pack filled through kovd to the host's ENOSPC: the capacity it shows is the capacity it
// gives, the watermarks are crossed on the way, and a restart frees nothing it had not counted.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "support/Helpers.h"
#include "support/KovdRun.h"
#include "support/Tools.h"

using kovtest::readText;
using kovtest::runKov;

namespace {

constexpr uint64_t kMiB = 1ull << 20;

// The number after `key` in `text` (0 when absent).
uint64_t numberAfter(std::string const& text, std::string const& key) {
    size_t const at = text.find(key);
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + key.size()));
}

class FullPackKovd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!kovtest::HaveTool("nbdcopy")) {
            GTEST_SKIP() << "nbdcopy is not installed";
        }
        // Four disks of about 120 small regions: the region counts of a pack of 10 GiB disks
        // scaled down with the regions.
        mBox = kovtest::makeBox(4, 320 * kMiB);
        kovtest::useSmallRegions(mBox);
        kovtest::useTimeScale(mBox, 20);
        mData = mBox + "/../fill.bin";
        std::vector<uint8_t> const bytes = kovtest::randomBytes(768 * kMiB, 41);
        std::ofstream(mData, std::ios::binary)
            .write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
    }
    void TearDown() override {
        if (mKovd.running()) {
            mKovd.stop();
        }
        ::unlink(mData.c_str());
        kovtest::removeBox(mBox);
    }

    struct Capacity {
        uint64_t used, free, total;
    };
    Capacity capacity() const {
        std::string const json =
            kovtest::RunTool("'" + kovtest::programPath("kovbox") + "' status '" + mBox + "' --json 2>&1");
        return {numberAfter(json, "\"used_bytes\": "), numberAfter(json, "\"free_bytes\": "),
                numberAfter(json, "\"total_bytes\": ")};
    }
    // The whole file written from the start: blocks written before are rewritten in place, the
    // rest takes new space. Whether the host was told ENOSPC.
    bool fillOnce() const {
        std::string const out = kovtest::RunTool("nbdcopy --flush '" + mData +
                                                 "' 'nbd+unix:///lun0?socket=" + mBox + "/nbd.sock' 2>&1");
        return out.find("No space left on device") != std::string::npos;
    }
    // No relayout running and the figures settled.
    void settle() const {
        kovtest::eventually(
            [&] {
                return runKov(mBox, {"state", "lm"}).find("A re-layout is not in progress") !=
                       std::string::npos;
            },
            120);
        ::sleep(3);  // a daemon pass at the box's time scale
    }
    // Fills until a round on a settled pack adds nothing.
    Capacity fillToTheEnd() const {
        Capacity last = capacity();
        for (int round = 0; round < 8; ++round) {
            EXPECT_TRUE(fillOnce()) << "the file is larger than the pack";
            settle();
            Capacity const now = capacity();
            if (now.used == last.used) {
                return now;
            }
            last = now;
        }
        ADD_FAILURE() << "every round took more space";
        return last;
    }
    std::string zoneState() const { return runKov(mBox, {"state", "zm"}); }

    std::string mBox;
    std::string mData;
    kovtest::KovdRun mKovd;
};

TEST_F(FullPackKovd, TheHostGetsTheCapacityShownAndTheWatermarksFireOnTheWay) {
    mKovd.start(mBox);
    Capacity const fresh = capacity();
    ASSERT_GT(fresh.total, 0u);
    EXPECT_EQ(fresh.used, 0u);

    Capacity const full = fillToTheEnd();
    // What the pack says it holds it held: at the host's ENOSPC little more than a few partly
    // written clusters' worth is shown free.
    EXPECT_EQ(full.used + full.free, full.total);
    EXPECT_LE(full.free, full.total / 50) << full.used << " used of " << full.total;
    EXPECT_GE(full.used, fresh.total) << "the pack gave at least what it showed when empty";
    // The mirrored zones made first were re-laid out striped to make that room.
    EXPECT_NE(mKovd.output().find("striped Zones now allowed"), std::string::npos);
    EXPECT_NE(mKovd.output().find(" is inefficient"), std::string::npos);

    // Both watermarks were crossed and posted: the daemon's status, the meter and the slot LED.
    std::string const dud = runKov(mBox, {"state", "dud"});
    EXPECT_NE(dud.find("mWatermarkStatus        : 0x3"), std::string::npos) << dud;
    EXPECT_GE(numberAfter(readText(mBox + "/state"), "led.meter "), 95u);
    std::string const json =
        kovtest::RunTool("'" + kovtest::programPath("kovbox") + "' status '" + mBox + "' --json 2>&1");
    EXPECT_NE(json.find("\"led\": \"red\""), std::string::npos) << json;

    // A restart finds the same free zones and pool, and the pack still takes nothing more.
    std::string const before = zoneState();
    mKovd.stop();
    mKovd.start(mBox);
    settle();
    std::string const after = zoneState();
    EXPECT_EQ(numberAfter(after, "PhysicalFree Zones = "), numberAfter(before, "PhysicalFree Zones = "))
        << before << after;
    EXPECT_EQ(numberAfter(after, "Number of Entries Init'd  : "),
              numberAfter(before, "Number of Entries Init'd  : "));
    Capacity const restarted = capacity();
    EXPECT_EQ(restarted.used, full.used);
    EXPECT_LE(restarted.free, full.total / 50);
    EXPECT_TRUE(fillOnce());
    settle();
    EXPECT_LE(capacity().used, full.used + full.free) << "no more than the free figure was taken";
}

}  // namespace
