// The box as its owner watches it: `kovbox status` through a disk pull and the rebuild after it,
// and what the box costs on the host's disk, which the rebuild must not fill with zeros.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ftw.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/BoxLayout.h"
#include "support/Helpers.h"
#include "support/KovdRun.h"
#include "support/Tools.h"

using kovtest::readText;

namespace {

uint64_t gAllocated = 0;

int addAllocated(const char*, const struct stat* st, int kind, struct FTW*) {
    if (kind == FTW_F) {
        gAllocated += uint64_t(st->st_blocks) * 512;
    }
    return 0;
}

// What the box costs on the host's disk (du's figure).
uint64_t allocatedBytes(const std::string& dir) {
    gAllocated = 0;
    ::nftw(dir.c_str(), addAllocated, 16, FTW_PHYS);
    return gAllocated;
}

class BoxStatusKovd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!kovtest::HaveTool("nbdcopy")) {
            GTEST_SKIP() << "nbdcopy is not installed";
        }
        mBox = kovtest::makeBox(4, 32ull << 30);
        // Twenty times real time: kovd's start and orderly stop wait out intervals of their own.
        std::ofstream(box::kernelFile(mBox, "timescale")) << "20\n";
    }
    void TearDown() override {
        if (mKovd.running()) {
            mKovd.stop();
        }
        kovtest::removeBox(mBox);
    }

    struct Status {
        int code;
        std::string text;
    };
    Status status(const char* format = nullptr) {
        std::string const out = mBox + "/../status.out";
        std::string command = "'" + kovtest::programPath("kovbox") + "' status '" + mBox + "'";
        if (format != nullptr) {
            command += std::string(" ") + format;
        }
        int code = 0;
        std::string const text = kovtest::RunTool(command + " 2>&1", &code);
        return {code, text};
    }

    // Waits for `kovbox status` to exit with `code`, asking twice a second (each asks kovd for four
    // pages: a tighter loop would load the array it watches).
    bool statusBecomes(int code, double seconds) {
        for (double waited = 0; waited < seconds; waited += 0.5) {
            if (status().code == code) {
                return true;
            }
            ::usleep(500 * 1000);
        }
        return false;
    }

    std::string mBox;
    kovtest::KovdRun mKovd;
};

TEST_F(BoxStatusKovd, APulledDiskIsRebuiltAndTheBoxStaysAsSparseAsItsData) {
    EXPECT_EQ(status().code, 2) << "no kovd on the box";
    mKovd.start(mBox, {}, false);
    EXPECT_EQ(kovtest::runProgram("kov", {"--wait", "120"}, {{"KOV_BOX", mBox}}, 150), 0) << mKovd.output();
    EXPECT_NE(mKovd.output().find("kovd: ready, lun0 on " + mBox + "/nbd.sock\n"), std::string::npos)
        << mKovd.output();
    mKovd.waitStarted();
    ASSERT_TRUE(statusBecomes(0, 60)) << status().text;
    Status healthy = status();
    EXPECT_NE(healthy.text.find("array: healthy\n"), std::string::npos) << healthy.text;
    EXPECT_NE(healthy.text.find(", 4 member disks\n"), std::string::npos) << healthy.text;
    EXPECT_NE(healthy.text.find("slot3: KOV SIMULATED DISK, 32.0 GiB, member, led green"), std::string::npos)
        << healthy.text;
    Status json = status("--json");
    EXPECT_EQ(json.code, 0);
    EXPECT_NE(json.text.find("{\"verdict\": \"healthy\", \"kovd\": true,"), std::string::npos) << json.text;
    EXPECT_NE(json.text.find("\"rebuild\": null, "), std::string::npos) << json.text;
    EXPECT_EQ(healthy.text.find("rebuild:"), std::string::npos) << healthy.text;

    // 1 GiB of host data, then a disk out and the rebuild onto the three left. The host flushes
    // its writes before the pull: until the flush is answered the array may still be committing
    // them, and a disk pulled while its journal fills with writes for it reboots the array.
    std::string const data = mBox + "/../data.bin";
    kovtest::RunTool("head -c 1073741824 /dev/urandom > '" + data + "'");
    int copied = -1;
    kovtest::RunTool("nbdcopy --flush '" + data + "' 'nbd+unix:///lun0?socket=" + mBox + "/nbd.sock'",
                     &copied);
    ASSERT_EQ(copied, 0);
    uint64_t const before = allocatedBytes(mBox);
    ASSERT_EQ(kovtest::runProgram("kovbox", {"remove", mBox, "3"}), 0);
    ASSERT_TRUE(statusBecomes(1, 60)) << status().text;
    Status pulled = status();
    EXPECT_TRUE(pulled.text.find("array: rebuilding\n") != std::string::npos ||
                pulled.text.find("array: degraded\n") != std::string::npos)
        << pulled.text;
    EXPECT_NE(pulled.text.find("slot3: empty"), std::string::npos) << pulled.text;

    // While the rebuild runs, each look shows its progress: the zones relaid and those still
    // degraded add up, and the count of zones relaid only grows.
    unsigned looks = 0, lastDone = 0, maxDone = 0, lastSeconds = 0, jsonLooks = 0;
    std::string seen;  // each look's code, verdict and rebuild line, for a failure's message
    Status now = status();
    // On a loaded machine a look may time out while the rebuild holds what the pages read: such a
    // look is passed over, a few times at the most, rather than taken for the rebuild's end.
    unsigned timedOut = 0;
    auto const goesOn = [&] {
        return now.code == 1 ||
               (now.text.find("kovd: error timed-out") != std::string::npos && ++timedOut <= 5);
    };
    for (; goesOn() && looks < 1200; now = status(), ++looks) {
        size_t const verdict = now.text.find("array: ");
        size_t const at = now.text.find("\nrebuild: ");
        seen += std::to_string(now.code) + " " +
                (verdict == std::string::npos
                     ? now.text
                     : now.text.substr(verdict, now.text.find('\n', verdict) - verdict)) +
                (at == std::string::npos ? "" : now.text.substr(at, now.text.find('\n', at + 1) - at)) + "\n";
        if (now.text.find("array: rebuilding\n") == std::string::npos || at == std::string::npos) {
            ::usleep(500 * 1000);
            continue;
        }
        unsigned done = 0, total = 0, percent = 0, left = 0, degraded = 0;
        // Once no zone is degraded the rebuild may still be laying zones out better: only the
        // count of zones relaid is shown then.
        if (now.text.find(" zones relaid, none degraded", at) != std::string::npos) {
            ASSERT_EQ(std::sscanf(now.text.c_str() + at, "\nrebuild: %u zones relaid", &done), 1) << now.text;
            maxDone = std::max(maxDone, done);
            ::usleep(500 * 1000);
            continue;
        }
        ASSERT_EQ(std::sscanf(now.text.c_str() + at, "\nrebuild: %u of %u zones relaid (%u%%), %u to do",
                              &done, &total, &percent, &left),
                  4)
            << now.text;
        ASSERT_EQ(std::sscanf(now.text.c_str() + now.text.find("relayout: running, "),
                              "relayout: running, %u", &degraded),
                  1)
            << now.text;
        EXPECT_EQ(left, degraded) << now.text;
        EXPECT_EQ(done + left, total) << now.text;
        EXPECT_EQ(percent, done * 100 / total) << now.text;
        EXPECT_GE(done, lastDone) << now.text;
        lastDone = done;
        maxDone = std::max(maxDone, done);
        // The rate, then the time left once a zone is done.
        std::string const line = now.text.substr(at + 1, now.text.find('\n', at + 1) - at - 1);
        size_t const rate = line.find(" to do, ");
        float perMinute = -1;
        ASSERT_TRUE(rate != std::string::npos &&
                    std::sscanf(line.c_str() + rate, " to do, %f zones/min, ", &perMinute) == 1)
            << line;
        std::string const timeLeft = line.substr(line.find("zones/min, ") + 11);
        if (done == 0) {
            EXPECT_EQ(timeLeft, "time left not known yet") << line;
        } else {
            EXPECT_GT(perMinute, 0) << line;
            EXPECT_TRUE(timeLeft.rfind("about ", 0) == 0 && timeLeft.size() > 11 &&
                        timeLeft.compare(timeLeft.size() - 5, 5, " left") == 0)
                << line;
        }
        // The same in --json, the degraded zones as the zones left, the rate and the time left
        // from the rebuild's seconds so far, which grow from look to look.
        std::string const asJson = status("--json").text;
        if (size_t const figures = asJson.find("\"rebuild\": {"); figures != std::string::npos) {
            unsigned zones = 0, seconds = 0, zonesDone = 0, leftNow = 0, percentNow = 0;
            double rateNow = -1;
            ASSERT_EQ(std::sscanf(asJson.c_str() + asJson.find("\"degraded_zones\": "),
                                  "\"degraded_zones\": %u", &zones),
                      1)
                << asJson;
            ASSERT_EQ(std::sscanf(asJson.c_str() + figures,
                                  "\"rebuild\": {\"seconds\": %u, \"zones_done\": %u, \"zones_left\": %u, "
                                  "\"percent\": %u, \"zones_per_minute\": %lf, ",
                                  &seconds, &zonesDone, &leftNow, &percentNow, &rateNow),
                      5)
                << asJson;
            EXPECT_EQ(zones, leftNow) << asJson;
            EXPECT_GE(seconds, lastSeconds) << asJson;
            lastSeconds = seconds;
            if (zonesDone + leftNow > 0) {
                EXPECT_EQ(percentNow, zonesDone * 100 / (zonesDone + leftNow)) << asJson;
            }
            EXPECT_NEAR(rateNow, seconds == 0 ? 0.0 : zonesDone * 60.0 / seconds, 0.006) << asJson;
            std::string const leftKey = "\"seconds_left\": ";
            std::string const secondsLeft = asJson.substr(asJson.find(leftKey) + leftKey.size(), 4);
            if (zonesDone == 0) {
                EXPECT_EQ(secondsLeft, "null") << asJson;
            } else {
                long const expected = std::lround(double(leftNow) * seconds / zonesDone);
                EXPECT_EQ(std::atol(asJson.c_str() + asJson.find(leftKey) + leftKey.size()), expected)
                    << asJson;
            }
            ++jsonLooks;
        }
        ::usleep(500 * 1000);
    }
    EXPECT_GT(jsonLooks, 0u) << "no --json look saw the rebuild's figures:\n" << seen;
    EXPECT_GT(maxDone, 0u) << "no look saw a zone relaid:\n"
                           << seen << "the last look, " << now.code << ":\n"
                           << now.text << mKovd.output();

    ASSERT_TRUE(statusBecomes(0, 600)) << status().text << mKovd.output();
    EXPECT_NE(status().text.find(", 3 member disks\n"), std::string::npos) << status().text;
    uint64_t const after = allocatedBytes(mBox);
    EXPECT_LE(after, before + before / 2)
        << "before the pull " << before << " bytes, after the rebuild " << after;
    int same = -1;
    kovtest::RunTool("nbdcopy 'nbd+unix:///lun0?socket=" + mBox +
                         "/nbd.sock' - | head -c 1073741824 | cmp - '" + data + "'",
                     &same);
    EXPECT_EQ(same, 0) << "the data reads back after the rebuild";
    ::unlink(data.c_str());

    mKovd.stop();
    EXPECT_EQ(status().code, 2);
    EXPECT_NE(status().text.find("array: down\n"), std::string::npos) << status().text;
}

}  // namespace
