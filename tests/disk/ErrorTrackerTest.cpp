// One disk's error history judged against the limits, on the real uptime clock (sped up where a
// period must pass).
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>

#include "disk/ErrorMan.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "support/Helpers.h"
#include "util/TimeBase.h"

namespace {

// The trackers' lines show this identity with the serial first and the space of "KOV DISK" gone:
// "SER-0001 KOVDISK 1.0". A different serial makes a different disk, which is what merge() checks.
DiskIdentifier disk(char const* serial) {
    DiskIdentifier id;
    id.Initialise("KOV DISK", "1.0", serial);
    return id;
}

// Cut to 32 bits, like the times the tracker stores, so a value computed from it can be compared
// with theirs directly.
uint32_t now() {
    return uint32_t(getTimeSecond());
}

// Waits until the uptime clock has passed `seconds` more, with the clock sped up meanwhile.
void letTimePass(uint32_t seconds) {
    uint32_t const start = now();
    timeScaleSet(50);
    // The `<=` makes the wait last until more than `seconds` has passed: letTimePass(2) returns at
    // a difference of 3, so a two-second period that began at `start` is surely over. The unsigned
    // subtraction also holds if the counter wraps.
    while (now() - start <= seconds) {
        taskDelay(1);
    }
    // The clock speed is a global setting, so it goes back to normal before the caller takes any
    // more times.
    timeScaleSet(1);
}

// Runs `attempt` again until the uptime second did not change while it ran, so that times computed
// from "now" inside it are exact.
void withinOneSecond(std::function<void(uint32_t now)> const& attempt) {
    // `attempt` can run more than once, so it has to build its tracker afresh on each pass; one
    // kept from outside would carry its counts into the next pass.
    for (;;) {
        uint32_t const before = now();
        attempt(before);
        if (now() == before) {
            return;
        }
    }
}

class ErrorTrackerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A time of 0 means "none": start once the first second of uptime is over.
        if (now() == 0) {
            // With a wait of 0 this returns as soon as the uptime second has changed, so the tests
            // record times of at least 1.
            letTimePass(0);
        }
        // Limits shared by the tests: 100 distinct blocks, 8 short time-outs in 28,800 seconds (8
        // hours) and 10 regions in 3,600 seconds (1 hour). They have to be set before a tracker is
        // judged, as reading an unset block limit is fatal. Tests that need a quick result lower
        // one of them.
        mLimit.setBlockLimit(100);
        mLimit.setShortTimeoutRateLimit(8, 28800);
        mLimit.setBlockRateLimit(10, 3600);
    }
    // Restores the normal speed for the next test, however this one ended.
    void TearDown() override { timeScaleSet(1); }

    // A tracker restored from an image whose fields `fill` sets.
    std::unique_ptr<ErrorTracker> restored(std::function<void(ErrorTracker::Metadata&)> const& fill,
                                           unsigned short slot = 2) {
        ErrorTracker::Metadata md;
        // Fields that `fill` leaves alone are 0, meaning no errors and no earlier time. The
        // identity must be assigned after this, or the clearing would wipe it.
        std::memset(static_cast<void*>(&md), 0, sizeof md);
        md.diskId = mId;
        fill(md);
        return std::make_unique<ErrorTracker>(md, slot, &mLimit);
    }
    std::string dump(ErrorTracker const& et) {
        std::ostringstream out;
        et.Dump(out);
        return out.str();
    }

    // Trackers get its address and use its block rate period to age out regions as errors arrive,
    // so it has to outlive them.
    ErrorLimit mLimit;
    DiskIdentifier mId = disk("SER-0001");
    // Receives one line for each limit found exceeded, so a single check can leave several.
    std::vector<std::string> mLines;
};

TEST_F(ErrorTrackerTest, ARepeatedRegionIsADuplicateAndCountsAsOneDistinctBlock) {
    ErrorTracker et(mId, &mLimit);
    et.blockError(0x40, 1);
    // Reported from another slot: the tracker follows the disk and keeps the slot of the latest
    // report, here 3.
    et.blockError(0x40, 3);
    EXPECT_EQ(et.getBlockErrors(), 2u);
    EXPECT_EQ(et.getBlockDuplicates(), 1u);
    ASSERT_EQ(et.getRegionList().size(), 1u);
    EXPECT_EQ(et.getRegionList().front()->regionNumber, 0x40u);
    EXPECT_EQ(et.getSlot(), 3);
    EXPECT_EQ(mLimit.limitsExceeded(et, mLines), ErrorLimit::kNoLimit);
    EXPECT_TRUE(mLines.empty());
}

// The hard block limit counts distinct bad blocks: errors beyond limit + duplicates.
TEST_F(ErrorTrackerTest, HardBlockLimitIgnoresDuplicates) {
    // With a limit of 2, regions 1, 2, 1 give 3 errors and 1 duplicate: 3 is not more than 2 + 1,
    // so nothing fires. Adding region 3 gives 4 errors, which is more than 3.
    mLimit.setBlockLimit(2);
    struct Case {
        std::vector<unsigned long> regions;
        int result;
        char const* line;
    } const cases[] = {
        {{1, 2}, ErrorLimit::kNoLimit, nullptr},
        {{1, 2, 1}, ErrorLimit::kNoLimit, nullptr},
        {{1, 2, 3},
         ErrorLimit::kHardBlockLimit,
         "EPM: HARD BLOCK LIMIT on SER-0001 KOVDISK 1.0 err=3 ignored=0 lim=2"},
        {{1, 2, 1, 3},
         ErrorLimit::kHardBlockLimit,
         "EPM: HARD BLOCK LIMIT on SER-0001 KOVDISK 1.0 err=4 ignored=1 lim=2"},
    };
    for (Case const& c : cases) {
        ErrorTracker et(mId, &mLimit);
        for (unsigned long region : c.regions) {
            et.blockError(region, 0);
        }
        // Lines from the previous case would otherwise be compared with this one's.
        mLines.clear();
        EXPECT_EQ(mLimit.limitsExceeded(et, mLines), c.result) << c.regions.size();
        if (c.line == nullptr) {
            EXPECT_TRUE(mLines.empty());
        } else {
            EXPECT_EQ(mLines, std::vector<std::string>{c.line});
        }
    }
}

TEST_F(ErrorTrackerTest, TenDistinctRegionsWithinThePeriodExceedTheBlockRate) {
    ErrorTracker et(mId, &mLimit);
    // Nine regions stay one short of the rate limit, which fires at ten, not beyond it. The block
    // limit of 100 is far off, so it cannot be the one that fires.
    for (unsigned long region = 1; region <= 9; ++region) {
        et.blockError(region, 0);
    }
    EXPECT_EQ(mLimit.limitsExceeded(et, mLines), ErrorLimit::kNoLimit);
    et.blockError(10, 0);
    EXPECT_EQ(et.getRegionList().size(), 10u);
    EXPECT_EQ(mLimit.limitsExceeded(et, mLines), ErrorLimit::kBlockRateLimit);
    ASSERT_EQ(mLines.size(), 1u);
    // Less than ten seconds between the oldest and now: under one second per block.
    EXPECT_EQ(mLines[0], "EPM: HARD RATE LIMIT on SER-0001 KOVDISK 1.0 err=10 lim=10 av rate=0s / block");

    // An eleventh keeps ten, the oldest dropped, and exceeds the rate again.
    et.blockError(11, 0);
    ASSERT_EQ(et.getRegionList().size(), 10u);
    // The list runs from newest to oldest: after regions 1 to 11, the front is 11 and the back is
    // 2.
    EXPECT_EQ(et.getRegionList().front()->regionNumber, 11u);
    EXPECT_EQ(et.getRegionList().back()->regionNumber, 2u);
    EXPECT_EQ(mLimit.limitsExceeded(et, mLines), ErrorLimit::kBlockRateLimit);
}

TEST_F(ErrorTrackerTest, RegionsSpreadOverMoreThanThePeriodNeverExceedTheBlockRate) {
    // A two-second period lets the first regions age out after a short wait.
    mLimit.setBlockRateLimit(10, 2);
    ErrorTracker et(mId, &mLimit);
    for (unsigned long region = 1; region <= 5; ++region) {
        et.blockError(region, 0);
    }
    letTimePass(2);
    for (unsigned long region = 6; region <= 10; ++region) {
        et.blockError(region, 0);
    }
    // The first five aged out as the sixth arrived.
    EXPECT_EQ(et.getRegionList().size(), 5u);
    EXPECT_EQ(et.getRegionList().back()->regionNumber, 6u);
    // Ageing shortens only the list that the rate is judged on; the error count keeps all ten.
    EXPECT_EQ(et.getBlockErrors(), 10u);
    EXPECT_EQ(mLimit.limitsExceeded(et, mLines), ErrorLimit::kNoLimit);
}

// Full time-outs and start failures count runs of errors at most seven days apart; the clock
// difference is unsigned 32-bit, so a time kept from an earlier run (later than now) is long ago.
TEST_F(ErrorTrackerTest, RunsRestartAfterSevenDaysOrAfterATimeFromAnEarlierRun) {
    struct Case {
        int64_t lastOffset;  // the previous error's time relative to now
        uint32_t run;        // the run after one more error
    } const cases[] = {
        {-604800, 2},
        {-604801, 1},
        {-5, 2},
        {+1000, 1},
    };
    // Seven days are 604,800 seconds. At exactly that distance the run goes on, from 1 to 2; one
    // second more restarts it at 1. A time 1,000 seconds ahead gives a difference of 2^32 - 1000,
    // far beyond seven days, so it restarts too.
    for (Case const& c : cases) {
        withinOneSecond([&](uint32_t t) {
            // Early in the uptime, now minus seven days is negative and wraps on the cast. The
            // tracker's unsigned subtraction wraps back, so the distance is still exact.
            uint32_t const last = uint32_t(int64_t(t) + c.lastOffset);
            auto et = restored([&](ErrorTracker::Metadata& md) {
                md.fullTimeouts = 1;
                md.lastFullTimeout = last;
                md.diskStartErrors = 1;
                md.lastDiskStartError = last;
            });
            // Both kinds of error keep their own run and time but share the slot, so the later
            // call's slot 3 is the one that remains.
            et->fullTimeoutError(1);
            et->diskStartError(3);
            EXPECT_EQ(et->getFullTimeouts(), c.run) << c.lastOffset;
            EXPECT_EQ(et->getDiskStartErrors(), c.run) << c.lastOffset;
            EXPECT_EQ(et->getLastFullTimeout(), t);
            EXPECT_EQ(et->getSlot(), 3);
        });
    }
    // Without an earlier error there is no run to continue, so the first one counts as 1.
    ErrorTracker fresh(mId, &mLimit);
    fresh.fullTimeoutError(0);
    EXPECT_EQ(fresh.getFullTimeouts(), 1u);
}

TEST_F(ErrorTrackerTest, ANinthShortTimeoutWithinTheWindowExceedsTheLimit) {
    ErrorTracker et(mId, &mLimit);
    // Eight time-outs equal the limit and are still allowed; unlike the block rate, this limit
    // fires only when it is passed.
    for (int i = 0; i < 8; ++i) {
        et.shortTimeoutError(2, 30000);
    }
    EXPECT_EQ(mLimit.limitsExceeded(et, mLines), ErrorLimit::kNoLimit);
    et.shortTimeoutError(2, 30000);
    EXPECT_EQ(et.getShortTimeouts(), 9u);
    EXPECT_EQ(et.getShortTimeoutsTotal(), 9u);
    EXPECT_EQ(mLimit.limitsExceeded(et, mLines), ErrorLimit::kShortTimeoutLimit);
    ASSERT_EQ(mLines.size(), 1u);
    // No whole second has passed (or one): the rate is taken over one second at least.
    EXPECT_EQ(mLines[0].rfind("EPM: SHORT TIMEOUT LIMIT on SER-0001 KOVDISK 1.0 err=9 lim=8 av rate= ", 0),
              0u)
        << mLines[0];
    // The rate itself depends on how many seconds the test took, so only the text before it and
    // the unit after it are compared.
    EXPECT_EQ(mLines[0].substr(mLines[0].size() - 2), "/S");
}

TEST_F(ErrorTrackerTest, AShortTimeoutAfterTheWindowClosesItAndTheNextOpensANewOne) {
    mLimit.setShortTimeoutRateLimit(8, 2);
    ErrorTracker et(mId, &mLimit);
    for (int i = 0; i < 8; ++i) {
        et.shortTimeoutError(2, 0);
    }
    // Puts the ninth time-out outside the two-second window, so it is not judged together with the
    // first eight.
    letTimePass(2);
    et.shortTimeoutError(2, 0);
    EXPECT_EQ(mLimit.limitsExceeded(et, mLines), ErrorLimit::kNoLimit);
    EXPECT_TRUE(mLines.empty());
    EXPECT_EQ(et.getShortTimeouts(), 1u);
    // A start of 0 means that no window is open: the late time-out is counted but does not start
    // one. The tenth does, and the total still covers all ten.
    EXPECT_EQ(et.getShortTimeoutStart(), 0u);
    et.shortTimeoutError(2, 0);
    EXPECT_EQ(et.getShortTimeouts(), 2u);
    EXPECT_NE(et.getShortTimeoutStart(), 0u);
    EXPECT_EQ(et.getShortTimeoutsTotal(), 10u);
}

TEST_F(ErrorTrackerTest, LimitsReportTheLastCheckThatFires) {
    // Limits of 0 make a single error enough: one short time-out and one distinct block both
    // exceed theirs. Each leaves its line, but the result can name only one, the hard block limit.
    mLimit.setShortTimeoutRateLimit(0, 28800);
    mLimit.setBlockLimit(0);
    ErrorTracker et(mId, &mLimit);
    et.shortTimeoutError(0, 0);
    et.blockError(7, 0);
    EXPECT_EQ(mLimit.limitsExceeded(et, mLines), ErrorLimit::kHardBlockLimit);
    EXPECT_EQ(mLines.size(), 2u);
}

TEST_F(ErrorTrackerTest, StoredImageRoundTripsTheStoredCountersOnly) {
    ErrorTracker et(mId, &mLimit);
    et.blockError(1, 2);
    // The same region again gives 2 errors but 1 duplicate, so the two stored counters differ.
    et.blockError(1, 2);
    et.shortTimeoutError(2, 0);
    et.fullTimeoutError(2);
    et.diskStartError(2);
    et.recoveredTimeoutError();
    et.recoveredTimeoutError();
    ErrorTracker::Metadata md;
    // A non-zero fill shows up any byte that saveMetaData() fails to write, including the tail
    // that must be zero.
    std::memset(static_cast<void*>(&md), 0xAA, sizeof md);
    et.saveMetaData(&md);
    unsigned char const* bytes = reinterpret_cast<unsigned char const*>(&md);
    // The identity takes the first 68 bytes (0x44). Eight 32-bit fields follow and end at 0x44 +
    // 32 = 0x64, where the zero tail starts.
    EXPECT_EQ(std::memcmp(bytes, &mId, 68), 0);
    uint32_t const expected[8] = {2, 1, 1, 2, 1, et.getLastFullTimeout(), 1, et.getLastDiskStartError()};
    for (int i = 0; i < 8; ++i) {
        uint32_t field = 0;
        // Builds the value from its highest byte down, which fixes the stored order as
        // little-endian on any host: bytes 02 00 00 00 read as 2.
        for (int b = 3; b >= 0; --b) {
            field = field << 8 | bytes[0x44 + 4 * i + b];
        }
        EXPECT_EQ(field, expected[i]) << "field at 0x" << std::hex << 0x44 + 4 * i;
    }
    for (size_t i = 0x64; i < sizeof md; ++i) {
        EXPECT_EQ(bytes[i], 0) << i;
    }

    // The slot comes from the caller, not the image, as a disk may return elsewhere. The open
    // short time-out window and the region list are not stored either, so they start empty.
    ErrorTracker back(md, 4, &mLimit);
    EXPECT_EQ(back.getDiskId(), mId);
    EXPECT_EQ(back.getSlot(), 4);
    EXPECT_EQ(back.getBlockErrors(), 2u);
    EXPECT_EQ(back.getBlockDuplicates(), 1u);
    EXPECT_EQ(back.getShortTimeoutsTotal(), 1u);
    EXPECT_EQ(back.getShortTimeouts(), 0u);
    EXPECT_EQ(back.getShortTimeoutStart(), 0u);
    EXPECT_EQ(back.getRecoveredTimeouts(), 2u);
    EXPECT_TRUE(back.getRegionList().empty());
}

TEST_F(ErrorTrackerTest, MergeAddsTheCountersAndKeepsTheLaterTimes) {
    auto stored = restored([](ErrorTracker::Metadata& md) {
        md.blockErrors = 5;
        md.blockDuplicates = 2;
        md.shortTimeoutsTotal = 7;
        md.recoveredTimeouts = 3;
        md.fullTimeouts = 1;
        md.lastFullTimeout = 0xFFFF0000;  // later than anything of this run
        md.diskStartErrors = 2;
        // The earliest time that does not mean "none", so this run's own start failure is at least
        // as late.
        md.lastDiskStartError = 1;
    });
    ErrorTracker fresh(mId, &mLimit);
    fresh.blockError(9, 1);
    fresh.shortTimeoutError(1, 0);
    fresh.fullTimeoutError(1);
    fresh.diskStartError(1);
    fresh.recoveredTimeoutError();
    uint32_t const startTime = fresh.getLastDiskStartError();
    uint32_t const windowStart = fresh.getShortTimeoutStart();

    // Counters add up, such as 1 + 5 block errors, while each time is the larger of the two as a
    // plain number. The stored image has no open window, so the fresh tracker's count of 1 and its
    // start stay as they were.
    fresh.merge(*stored);
    EXPECT_EQ(fresh.getBlockErrors(), 6u);
    EXPECT_EQ(fresh.getBlockDuplicates(), 2u);
    EXPECT_EQ(fresh.getShortTimeoutsTotal(), 8u);
    EXPECT_EQ(fresh.getShortTimeouts(), 1u);
    EXPECT_EQ(fresh.getRecoveredTimeouts(), 4u);
    EXPECT_EQ(fresh.getFullTimeouts(), 2u);
    EXPECT_EQ(fresh.getDiskStartErrors(), 3u);
    EXPECT_EQ(fresh.getLastFullTimeout(), 0xFFFF0000u);
    EXPECT_EQ(fresh.getLastDiskStartError(), std::max<uint32_t>(startTime, 1));
    EXPECT_EQ(fresh.getShortTimeoutStart(), windowStart);
}

TEST_F(ErrorTrackerTest, DumpShowsEveryCounterAndAZeroRateForAnEmptyList) {
    auto et = restored(
        [](ErrorTracker::Metadata& md) {
            // The counters differ from one another, so a value printed under the wrong label would
            // show.
            md.blockErrors = 12;
            md.blockDuplicates = 3;
            md.fullTimeouts = 1;
            md.recoveredTimeouts = 4;
            md.diskStartErrors = 2;
            md.shortTimeoutsTotal = 6;
        },
        ErrorTracker::kNotPresent);
    EXPECT_EQ(dump(*et),
              "SER-0001 KOVDISK 1.0\n"
              "  => slot\t\t\t: [NOT PHYSICALLY PRESENT]\n"
              "  => block\t\t\t: 12\n"
              "  => block duplicate\t\t: 3\n"
              "  => block rate (sec/b)\t\t: 0 (list length = 0)\n"
              "  => FULL timeout\t\t: 1\n"
              "  => RECOVERED timeout\t\t: 4\n"
              "  => DISK START ERROR timeout\t: 2\n"
              "  => SHORT timeout\t\t: 0\n"
              "  => SHORT timeout rate\t\t: 0/s\n"
              "  => SHORT timeout total\t: 6\n");

    ErrorTracker live(mId, &mLimit);
    live.blockError(1, 2);
    live.shortTimeoutError(2, 0);
    std::string const text = dump(live);
    EXPECT_NE(text.find("  => slot\t\t\t: 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" (list length = 1)\n"), std::string::npos) << text;
    // The rate is taken over at least one second, so one time-out just now reads as 1/s.
    EXPECT_NE(text.find("  => SHORT timeout rate\t\t: 1/s\n"), std::string::npos) << text;  // within a second
}

// The assertion reports go to standard output; the death tests look for them on standard error.
TEST_F(ErrorTrackerTest, MisuseIsFatal) {
    // None of its setters is called, so reading the limit trips the assertion.
    ErrorLimit unset;
    EXPECT_DEATH(
        {
            dup2(2, 1);
            unset.getBlockLimit();
        },
        "blockLimitSet");
    // The death test's statement runs in a child process, so sending its standard output to
    // standard error leaves this process's output alone.
    ErrorTracker et(mId, &mLimit);
    ErrorTracker other(disk("SER-0002"), &mLimit);
    EXPECT_DEATH(
        {
            dup2(2, 1);
            et.merge(other);
        },
        "diskId == et.diskId");
    EXPECT_DEATH(
        {
            dup2(2, 1);
            et.saveMetaData(nullptr);
        },
        "md");
}

}  // namespace
