// Standby under the shared host write load, at ten times the box's speed: the host's link dropped
// (its cable pulled, or the host's own STANDBY request) with writes in flight over nbd.sock. The
// link's return resumes the array and answers every write the host was holding; a TERM during the
// standby or after it ends kovd in order, and every answered write reads back at the next start.
// The console's standby, which ignores the host, leaves the NVRAM battery on for what it staged.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/BoxLayout.h"
#include "support/Helpers.h"
#include "support/HostLoad.h"
#include "support/KovdLoadFixture.h"

using kovtest::eventually;
using kovtest::HostLoad;

namespace {

char const kComplete[] = "***** SYSTEM STANDBY COMPLETE *****";
char const kResumed[] = "***** SYSTEM RESUME COMPLETE *****";
char const kGrace[] = "Waiting 30 seconds before power down disks";

// How the host's link goes: kovbox's words after the box.
struct LinkDrop {
    char const* name;
    std::vector<std::string> words;
};
void PrintTo(LinkDrop const& drop, std::ostream* out) {
    *out << drop.name;
}

class StandbyLoadKovd : public kovtest::KovdLoadTest {
  protected:
    void SetUp() override {
        KovdLoadTest::SetUp();
        std::ofstream(box::kernelFile(mBox, "timescale")) << "10\n";
    }

    bool printed(std::string const& text, double seconds = 120) const {
        return eventually([&] { return mKovd.output().find(text) != std::string::npos; }, seconds);
    }
    int kovbox(std::vector<std::string> words) const {
        words.insert(words.begin() + 1, mBox);
        return kovtest::runProgram("kovbox", words);
    }
    // The load's journal: writes issued and writes answered.
    struct Counts {
        int issued = 0;
        int answered = 0;
    };
    Counts counts() const {
        Counts c;
        std::istringstream lines(kovtest::readText(state()));
        std::string line;
        while (std::getline(lines, line)) {
            c.issued += line.rfind("I ", 0) == 0;
            c.answered += line.rfind("A ", 0) == 0;
        }
        return c;
    }
    // kovd started and the load running, some of its writes answered.
    void startLoaded(HostLoad& load) {
        mKovd.start(mBox);
        HostLoad::Options options;
        options.seed = 1210;
        ASSERT_TRUE(load.start(options));
        ASSERT_TRUE(eventually([&] { return counts().answered >= 64; }, 180)) << load.output();
    }
};

class StandbyLoadLinkDrop : public StandbyLoadKovd, public ::testing::WithParamInterface<LinkDrop> {};

// The writes the host sent after the link went down wait for it; the standby completes, and the
// cable plugged in resumes the array: every held write is answered and reads back, and new writes
// are served.
TEST_P(StandbyLoadLinkDrop, TheLinksReturnResumesTheArrayAndAnswersTheHeldWrites) {
    KOV_REQUIRE_HOSTLOAD();
    HostLoad load(mBox, state());
    ASSERT_NO_FATAL_FAILURE(startLoaded(load));
    ASSERT_EQ(kovbox(GetParam().words), 0);
    ASSERT_TRUE(printed(kComplete)) << mKovd.output();
    Counts const asleep = counts();
    EXPECT_GT(asleep.issued, asleep.answered) << "writes in flight while the array sleeps";
    EXPECT_TRUE(eventually([&] {
        Counts const now = counts();
        return now.issued - now.answered >= 8;
    })) << "the host keeps its 8 writes in flight";

    ASSERT_EQ(kovbox({"link", "up"}), 0);
    ASSERT_TRUE(printed(kResumed)) << mKovd.output();
    Counts const resumed = counts();
    EXPECT_TRUE(eventually([&] { return counts().answered >= resumed.issued + 64; }, 180))
        << "the held writes answered, then new ones\n"
        << load.output();
    load.stop();
    EXPECT_EQ(load.wait(180), HostLoad::kDone) << load.output();
    Counts const ended = counts();
    EXPECT_EQ(ended.answered, ended.issued) << load.lastLine();
    EXPECT_NE(load.lastLine().find("(0 with an error)"), std::string::npos) << load.lastLine();
    EXPECT_EQ(load.check("clean"), HostLoad::kDone) << load.output();
    mKovd.stop();
}

INSTANTIATE_TEST_SUITE_P(Drops, StandbyLoadLinkDrop,
                         ::testing::Values(LinkDrop{"Cable", {"link", "down"}},
                                           LinkDrop{"HostsStandbyRequest", {"mgmt", "ea10000d000000000000"}}),
                         [](::testing::TestParamInfo<LinkDrop> const& drop) { return drop.param.name; });

class StandbyLoadTerm : public StandbyLoadKovd, public ::testing::WithParamInterface<char const*> {};

// A TERM while the standby waits out its grace, or after it completed, ends kovd in order (exit
// 0, within KovdRun's bound); the writes the host still held go unanswered, and every answered
// write reads back at the next start.
TEST_P(StandbyLoadTerm, ATermEndsKovdInOrder) {
    KOV_REQUIRE_HOSTLOAD();
    HostLoad load(mBox, state());
    ASSERT_NO_FATAL_FAILURE(startLoaded(load));
    ASSERT_EQ(kovbox({"link", "down"}), 0);
    ASSERT_TRUE(printed(GetParam())) << mKovd.output();
    mKovd.stop();
    EXPECT_EQ(load.wait(120), HostLoad::kServerGone) << load.output();
    EXPECT_NE(mKovd.output().find("System shutdown, it is now safe to power off"), std::string::npos);

    ASSERT_EQ(kovbox({"link", "up"}), 0);
    mKovd.start(mBox);
    EXPECT_EQ(load.check("clean"), HostLoad::kDone) << load.output();
    mKovd.stop();
}

INSTANTIATE_TEST_SUITE_P(Moments, StandbyLoadTerm, ::testing::Values(kGrace, kComplete),
                         [](::testing::TestParamInfo<char const*> const& moment) {
                             return std::string(moment.param) == kGrace ? "DuringTheGrace"
                                                                        : "AfterTheStandby";
                         });

// The console's standby goes on while the host writes: what was staged after its drain waits in
// NVRAM behind the locks until the resume, so the battery stays on; the resume writes it behind
// and answers the rest.
TEST_F(StandbyLoadKovd, AConsoleStandbyUnderLoadLeavesTheBatteryOnForWhatItStaged) {
    KOV_REQUIRE_HOSTLOAD();
    HostLoad load(mBox, state());
    ASSERT_NO_FATAL_FAILURE(startLoaded(load));
    // Whether the standby finds writes staged behind its locks depends on where the host's writes
    // stand when it takes them: a few tries give one that does. One that finds none may turn the
    // battery off.
    bool staged = false;
    for (int attempt = 0; attempt < 5 && !staged; ++attempt) {
        size_t const before = mKovd.output().size();
        EXPECT_NE(kovtest::runKov(mBox, {"standby"}).find("system standby succeeded"), std::string::npos);
        std::string const slept = mKovd.output().substr(before);
        EXPECT_NE(slept.find(kComplete), std::string::npos) << slept;
        std::string const j1 = kovtest::runKov(mBox, {"state", "j1"});
        staged = j1.find("Allocated tags = 0 ") == std::string::npos;
        if (staged) {
            // Either reason keeps the battery on: a write staged after the drain, or a journal the
            // standby could not lock clean (that write's own commit, say).
            EXPECT_TRUE(slept.find("J1 has staged writes, leaving battery on") != std::string::npos ||
                        slept.find("J2 has DIRTY journals, leaving battery on") != std::string::npos)
                << slept;
            EXPECT_EQ(slept.find("TURNING PSRAM BATTERY POWER OFF"), std::string::npos) << slept;
            std::string const battery = kovtest::readText(box::kernelFile(mBox, "battery"));
            EXPECT_NE(battery.substr(0, battery.find('\n')), "0");
        }
        (void)kovtest::runKov(mBox, {"resume"});  // its answer is the console line awaited below
        ASSERT_TRUE(
            eventually([&] { return mKovd.output().find(kResumed, before) != std::string::npos; }, 120))
            << mKovd.output();
    }
    EXPECT_TRUE(staged) << "no standby of five found a write staged behind its locks";
    Counts const resumed = counts();
    EXPECT_TRUE(eventually([&] { return counts().answered >= resumed.issued + 64; }, 180)) << load.output();
    load.stop();
    EXPECT_EQ(load.wait(180), HostLoad::kDone) << load.output();
    EXPECT_EQ(load.check("clean"), HostLoad::kDone) << load.output();
    mKovd.stop();
}

}  // namespace
