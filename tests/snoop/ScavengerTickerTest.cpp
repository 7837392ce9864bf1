// The scavenger tick: counting while the host writes, the idle transition, the link's effect, and
// the task on the box's time scale.

#include <gmock/gmock.h>

#include "cat/ClusterScavengerTraces.h"
#include "platform/Clock.h"
#include "snoop/ScavengerTicker.h"
#include "support/Helpers.h"
#include "support/JournalBox.h"

namespace {

// Drives the one shared ScavengerTicker through its link, write and tick calls, so every test
// starts from counters put back by SetUp. The first two tests step the clock by hand with ticks();
// the last loads the real task and lets it do the stepping.
class ScavengerTickerTest : public kovtest::JournalBoxTest {
  protected:
    void SetUp() override {
        JournalBoxTest::SetUp();
        // Link down first, so that each test's own HostLinkHasComeUp is a real transition that
        // sets tick32 to the last write plus 41.
        ticker->HostLinkHasGoneDown();
        ticker->tick32 = 0;
        hostWrite();  // the last write at tick 0, as at start-up
        ticker->MakeWritePathLookUnused(0);
        ticker->tick8 = 0;
    }
    void TearDown() override {
        // Tests that never load the task, or have already unloaded it, come through here too, so
        // an unload with no task running has to answer Success.
        EXPECT_EQ(ticker->UnloadDiskPack(), StatusCode::Success);
        ticker->HostLinkHasGoneDown();
        timeScaleSet(1);
        JournalBoxTest::TearDown();
    }
    // A host write now, as the monitor stamps it.
    void hostWrite() { ticker->NoteHostWrite(); }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            ticker->IncreaseTick32();
        }
    }

    ScavengerTicker* ticker = ScavengerTicker::GetInstance();
};

TEST_F(ScavengerTickerTest, NothingCountsUntilTheHostWritesThenTheIdleTransitionAddsFive) {
    ticker->HostLinkHasComeUp();
    uint32_t const start = ticker->tick32;
    // The last write was stamped at tick 0, and 0 + 41 puts it just past the 40 ticks for which a
    // write keeps the path active.
    EXPECT_EQ(start, 41u);
    ticks(100);
    EXPECT_EQ(ticker->tick32, start) << "link up, no write";
    EXPECT_EQ(ticker->tick8, 0);
    EXPECT_STREQ(ticker->GetWritePathRecordedStatusStr(), "not used since cxn");

    // Close enough to the top that the idle step of 5 wraps: 253 + 5 = 258, which is 2 in eight
    // bits.
    ticker->tick8 = 253;
    ticker->tick32 = 61;  // no multiple of 60 in the next 41 ticks
    hostWrite();
    uint32_t const t = ticker->tick32;
    ticks(1);
    EXPECT_EQ(ticker->GetWritePathStatus(), ScavengerTicker::Active);
    EXPECT_STREQ(ticker->GetWritePathRecordedStatusStr(), "active");
    ticks(39);
    EXPECT_EQ(ticker->tick32, t + 40);
    EXPECT_EQ(ticker->tick8, 253) << "not idle on the 40th tick";
    testing::internal::CaptureStdout();
    ticks(1);
    std::string const traced = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ticker->tick32, t + 41);
    EXPECT_EQ(ticker->tick8, 2) << "253 + 5, modulo 256";
    EXPECT_STREQ(ticker->GetWritePathRecordedStatusStr(), "not used in 10 mins");
    EXPECT_THAT(traced, testing::HasSubstr("Idle write path detected: increasing tick8 from 253 to 2"));
    ticks(10);
    EXPECT_EQ(ticker->tick32, t + 41) << "idle: nothing counts";
}

TEST_F(ScavengerTickerTest, ContinuousWritesStepTickEightAtEachMultipleOfSixtyAndTheLinkFreezesIt) {
    ticker->HostLinkHasComeUp();
    for (int i = 0; i < 200; ++i) {
        // A fresh write before each tick keeps the path from going idle, so no step of 5 mixes
        // with the steps of one: 41 + 200 ticks ends at 241.
        hostWrite();
        ticks(1);
    }
    uint32_t const end = ticker->tick32;
    EXPECT_EQ(end, 241u);
    EXPECT_EQ(ticker->tick8, 4) << "at 60, 120, 180 and 240";

    ticker->HostLinkHasGoneDown();
    // This write is stamped at 241 although the link is down; without it the last stamp would be
    // 240 and the link's return would give 281, not 282.
    hostWrite();
    ticks(20);
    EXPECT_EQ(ticker->tick32, end) << "the link down freezes the clock";
    ticker->HostLinkHasComeUp();
    EXPECT_EQ(ticker->tick32, end + 41) << "last write + 41";
    EXPECT_EQ(ticker->GetWritePathStatus(), ScavengerTicker::UnusedSinceCxn);
}

TEST_F(ScavengerTickerTest, TheTaskTicksEveryFifteenSecondsOfTheBoxsTime) {
    ticker->HostLinkHasComeUp();
    // Without a write the path counts as unused and the running task would leave tick32 alone.
    hostWrite();
    uint32_t const start = ticker->tick32;
    // At 300 times speed a 15 second period lasts 50 ms.
    timeScaleSet(300);
    ASSERT_EQ(ticker->LoadDiskPack(), StatusCode::Success);
    EXPECT_TRUE(kovtest::eventually([&] { return ticker->tick32 != start; }, 10));
    ASSERT_EQ(ticker->UnloadDiskPack(), StatusCode::Success);
    uint32_t const stopped = ticker->tick32;
    // A plain wait of about four scaled periods, too few for the path to go idle and hide a task
    // still running.
    kovtest::eventually([] { return false; }, 0.2);
    EXPECT_EQ(ticker->tick32, stopped) << "no task after the unload";
}

}  // namespace
