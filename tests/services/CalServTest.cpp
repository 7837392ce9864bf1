/*
 * Checks the calendar service from outside: how it reconciles its time with the pack, how alarms
 * are registered, delivered, collected and dropped, and what it writes to its zone-0 record. The
 * tests steer two clocks separately: setClock moves the wall clock, from which an alarm starts
 * counting, and updateTime hands the calendar a new time, which is also when expired alarms are
 * dispatched. Deliveries arrive through the event manager, so they are counted by a handler and
 * read only after a marker event has come through. The calendar is a singleton that outlives each
 * test, so the fixture cancels what a test registered and unloads the pack.
 */
#include "services/CalServ.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "disk/DiskPowerManager.h"
#include "platform/Clock.h"
#include "services/EventManager.h"
#include "support/ZoneZeroFixture.h"
#include "util/ByteOrder.h"
#include "util/TimeBase.h"

using testing::HasSubstr;
using testing::Not;
using zonezero::clockNow;
using zonezero::setClock;

namespace {

constexpr long kT = 1700000000;
constexpr long kDay = 86400;
constexpr unsigned long kSource = 0x534D4C44;  // "SMLD"

// The "eCalendar" events the calendar posted, counted by a handler of the test; a marker word (1)
// posted behind them tells when every earlier one has been delivered.
std::atomic<int> dispatched{0};
// Both counters keep growing for the whole run of the program, so a test takes settledDispatches()
// first and compares later values with that.
std::atomic<int> markers{0};

// Argument 0 is taken as an alarm event of the calendar; a nonzero argument is counted as a
// marker.
void countCalendarEvent(EVENT_TYPE, void*, unsigned long argument, void*) {
    if (argument == 0) {
        ++dispatched;
    } else {
        ++markers;
    }
}

// The events delivered so far, once the calendar's event task has caught up.
int settledDispatches() {
    // The target is fixed before the marker is posted; reading the counter afterwards could
    // already include this marker, and the wait would then be for one that nobody posts.
    int const marker = markers + 1;
    EventManager::GetInstance()->NewEvent(eCalendar, false, 1ul);
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    // After a timeout the count is still returned, with the failure recorded.
    EXPECT_TRUE(kovtest::eventually([&] { return markers >= marker; }));
    return dispatched;
}

class CalServTest : public zonezero::ZoneZeroTest {
  protected:
    void SetUp() override {
        ZoneZeroTest::SetUp();
        // Adds the handler once per process, not once per test, so that an event is not counted
        // again for each test that ran before.
        static std::once_flag once;
        std::call_once(
            once, [] { EventManager::GetInstance()->AddHandlerEnd(eCalendar, nullptr, countCalendarEvent); });
        // NothingIsSavedWhileTheDrivesAreSpunDown leaves the drives in another state, so each test
        // sets its own.
        DiskPowerManager::GetInstance()->SetSystemState(DiskPowerManager::ACTIVE);
        setClock(kT);
        ASSERT_EQ(cal()->Initialize(), StatusCode::Success);
    }
    void TearDown() override {
        // Alarms stay in the calendar's memory after an unload and would turn up in the next test.
        // Cancelling goes on until it fails, which also clears a source that is listed more than
        // once.
        for (unsigned long source : mSources) {
            while (cal()->cancelAlarm(source) == StatusCode::Success) {
            }
        }
        if (mLoaded) {
            unload();
        }
        ZoneZeroTest::TearDown();
    }

    static CalServ* cal() { return CalServ::GetInstance(); }

    // Notes the source before the call, so TearDown cancels the alarm even if an assertion ends
    // the test early. Register through this helper, not directly on the calendar.
    StatusCode registerAlarm(unsigned long source, CalServ::alarmType type, unsigned long seconds) {
        mSources.insert(source);
        return cal()->registerAlarm(source, type, seconds);
    }
    // The directory comes first, because the calendar finds its record through it; unload() goes
    // in the opposite order.
    void load() {
        ASSERT_EQ(Zone0InfoTable::GetInstance()->LoadDiskPack(false), StatusCode::Success);
        ASSERT_EQ(cal()->LoadDiskPack(), StatusCode::Success);
        mLoaded = true;
    }
    void unload() {
        ASSERT_EQ(cal()->UnloadDiskPack(), StatusCode::Success);
        EXPECT_EQ(Zone0InfoTable::GetInstance()->UnloadDiskPack(), StatusCode::Success);
        mLoaded = false;
    }
    // Seconds until the alarm expires, negative once that time has passed. An unknown source is
    // recorded as a failure, but the test goes on.
    long remaining(unsigned long source) {
        long left = 0;
        EXPECT_EQ(cal()->queryAlarm(source, left), StatusCode::Success) << std::hex << source;
        return left;
    }
    // When an alarm registered while the calendar read `calendarNow` expires: it counts from the
    // wall clock at its registration, which may have moved on from the second the test set.
    long expiryOf(unsigned long source, long calendarNow) { return calendarNow + remaining(source); }
    // The pending event-log lines (no pack is loaded for the event log here).
    std::string logged() {
        std::ostringstream out;
        mLog->DumpLog(out, false);
        return out.str();
    }
    // Mirrors the record word for word: a header of 4 words (16 bytes) and 255 alarms of 4 words
    // each (4080 bytes), 4096 bytes together.
    struct Saved {
        uint32_t id, version, calendarTime, count;
        struct Alarm {
            uint32_t start, duration, type, source;
        } alarms[255];
    };
    // The calendar's zone-0 record; requires the directory loaded.
    Saved saved() {
        Saved record;
        std::vector<uint8_t> bytes = readEntry(CalServ::kZone0Entry, 0, 8);
        // A padded or resized struct would shift the fields against the stored bytes, so the size
        // is pinned at compile time.
        static_assert(sizeof record == 4096);
        std::memcpy(&record, bytes.data(), sizeof record);
        return record;
    }
    // Replaces the whole record, so change a copy obtained from saved(). The directory has to be
    // loaded here too.
    void writeSaved(Saved const& record) {
        std::vector<uint8_t> bytes(4096);
        std::memcpy(bytes.data(), &record, sizeof record);
        writeEntry(CalServ::kZone0Entry, 0, bytes);
    }
    // The text of ctime_r is 24 characters and a newline. The newline becomes a blank, as in the
    // calendar's log line; where the dump has no blank, callers cut the result to 24 characters.
    static std::string ctimeLine(long when) {
        std::time_t const t = when;
        char text[32];
        std::string line = os::ctime_r(&t, text);
        line.back() = ' ';
        return line;
    }

    std::set<unsigned long> mSources;
    // Set only after both loads succeeded, and cleared by unload(), so TearDown does not unload a
    // second time when a test has done it already.
    bool mLoaded = false;
};

TEST_F(CalServTest, TheOsClockIsNeverLeftBehindTheTimeSavedOnThePack) {
    load();
    unload();
    // Loads the directory alone, leaving the calendar out, since reading the record back needs no
    // more than that.
    ASSERT_EQ(Zone0InfoTable::GetInstance()->LoadDiskPack(false), StatusCode::Success);
    long const savedTime = saved().calendarTime;
    EXPECT_EQ(Zone0InfoTable::GetInstance()->UnloadDiskPack(), StatusCode::Success);
    EXPECT_GE(savedTime, kT);

    // The clock comes up 30 days early: the load sets it to the saved time, not later.
    setClock(savedTime - 30 * kDay);
    load();
    EXPECT_GE(clockNow(), savedTime);
    // Five seconds of slack, because the clock keeps running between the load and this check.
    EXPECT_LE(clockNow(), savedTime + 5);
    EXPECT_THAT(logged(), HasSubstr(": CAL::LoadDiskPack: sys and cal time now in sync at " +
                                    ctimeLine(savedTime) + "\n"));

    // The clock comes up later than the saved time: the calendar follows it.
    unload();
    long const later = clockNow() + 1000;
    setClock(later);
    load();
    EXPECT_GE(clockNow(), later);
    EXPECT_THAT(logged(), HasSubstr("sys and cal time now in sync at " + ctimeLine(later) + "\n"));
}

// The jump is measured from the calendar's previous time, kT + 100, and the limit itself does not
// count: 365 days (31536000 seconds) leaves the alarm alone, while 366 days rebases it in either
// direction if warping is allowed.
TEST_F(CalServTest, OnlyAJumpOfMoreThan365DaysWithWarpingAllowedRebasesPendingAlarms) {
    struct Case {
        long jump;
        bool allowWarp;
        bool rebased;
    } const cases[] = {
        {366 * kDay, true, true},
        {365 * kDay, true, false},
        {366 * kDay, false, false},
        {-366 * kDay, true, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.jump / kDay) + " days, warp " + std::to_string(c.allowWarp));
        setClock(kT);
        // Brings the calendar back from the previous case's jump. No alarm of this test is pending
        // at this point, so the way back cannot deliver or rebase one.
        cal()->updateTime(kT, false);
        int const before = settledDispatches();
        ASSERT_EQ(registerAlarm(kSource, CalServ::ONE_SHOT, 600), StatusCode::Success);
        long const expiry = expiryOf(kSource, kT);
        cal()->updateTime(kT + 100, false);  // the alarm started 100 seconds ago
        long const jumped = kT + 100 + c.jump;
        cal()->updateTime(jumped, c.allowWarp);
        if (c.rebased) {
            // With an expiry of kT + 600 this is 500: rebasing moves the start along with the time
            // and keeps the 100 seconds already used, so nothing expires.
            EXPECT_EQ(remaining(kSource), expiry - kT - 100) << "started 100 seconds before the new time";
            EXPECT_EQ(settledDispatches(), before);
        } else {
            // For the jump of 365 days this is 600 - 100 - 31536000 = -31535500. The update that
            // first finds the alarm expired delivers it but leaves it in the list, so it can still
            // be queried here.
            EXPECT_EQ(remaining(kSource), expiry - jumped) << "still at its old expiry";
            EXPECT_EQ(settledDispatches(), before + (c.jump > 0 ? 1 : 0));
        }
        ASSERT_EQ(cal()->cancelAlarm(kSource), StatusCode::Success);
    }
}

// The list is in order of registration, not of expiry, and an update looks at its head only. A
// heads it although it expires at kT + 1200 and B at kT + 600.
TEST_F(CalServTest, OnlyTheFirstAlarmOfTheListIsDispatched) {
    cal()->updateTime(kT, false);
    setClock(kT);
    int const before = settledDispatches();
    ASSERT_EQ(registerAlarm(0x41414141, CalServ::ONE_SHOT, 1200), StatusCode::Success);  // A, expires later
    ASSERT_EQ(registerAlarm(0x42424242, CalServ::ONE_SHOT, 600), StatusCode::Success);   // B
    cal()->updateTime(kT + 700, false);
    EXPECT_EQ(settledDispatches(), before) << "B waits behind A, which has not expired";
    cal()->updateTime(kT + 1300, false);
    EXPECT_EQ(settledDispatches(), before + 1);
    // More than a check: collecting a one-shot alarm removes it, which makes B the head. B still
    // needs the next update to be dispatched, 701 seconds after its start.
    EXPECT_TRUE(cal()->isAlarmExpired(0x41414141));
    cal()->updateTime(kT + 1301, false);
    EXPECT_EQ(settledDispatches(), before + 2) << "B once A was consumed";
    EXPECT_TRUE(cal()->isAlarmExpired(0x42424242));
}

TEST_F(CalServTest, ConsumingAnAlarmDependsOnItsType) {
    // `expired` is the answer of isAlarmExpired after delivery, `kept` whether the alarm is still
    // listed after that call. A tracked alarm answers false even though its event was dispatched.
    struct Case {
        CalServ::alarmType type;
        bool expired;
        bool kept;
    } const cases[] = {
        {CalServ::ONE_SHOT, true, false},
        {CalServ::REPEATING, true, true},
        {CalServ::TRACKED, false, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(int(c.type));
        cal()->updateTime(kT, false);
        setClock(kT);
        int const before = settledDispatches();
        ASSERT_EQ(registerAlarm(kSource, c.type, 600), StatusCode::Success);
        EXPECT_FALSE(cal()->isAlarmExpired(kSource)) << "not yet expired";
        // The wall clock may have ticked before the registration, putting the expiry at kT + 601.
        // Two updates cover both cases, and the count after them shows that the second one does
        // not deliver again.
        cal()->updateTime(kT + 600, false);
        cal()->updateTime(kT + 601, false);
        EXPECT_EQ(settledDispatches(), before + 1) << "dispatched once";
        EXPECT_EQ(cal()->isAlarmExpired(kSource), c.expired);
        long left = 0;
        EXPECT_EQ(cal()->queryAlarm(kSource, left), c.kept ? StatusCode::Success : StatusCode::BadAlarm);
        if (c.type == CalServ::REPEATING) {
            // Exactly 600, since the new period starts at the calendar's kT + 601 and not at the
            // wall clock.
            EXPECT_EQ(left, 600) << "re-primed from the calendar time";
        }
        // Also clears the list for the next case, which registers the same source and would
        // otherwise be refused as a duplicate.
        EXPECT_EQ(cal()->cancelAlarm(kSource), c.kept ? StatusCode::Success : StatusCode::BadAlarm);
    }
}

TEST_F(CalServTest, AnExpiredAlarmNobodyCollectsIsDroppedAfter300Seconds) {
    cal()->updateTime(kT, false);
    setClock(kT);
    ASSERT_EQ(registerAlarm(kSource, CalServ::ONE_SHOT, 600), StatusCode::Success);
    // The expiry is measured rather than assumed to be kT + 600; a clock tick would otherwise blur
    // the limit of 300 against 301 seconds.
    long const expiry = expiryOf(kSource, kT);
    cal()->updateTime(expiry, false);  // delivered now
    cal()->updateTime(expiry + 300, false);
    EXPECT_EQ(remaining(kSource), -300) << "300 seconds are not too late";
    cal()->updateTime(expiry + 301, false);
    long left = 0;
    EXPECT_EQ(cal()->queryAlarm(kSource, left), StatusCode::BadAlarm);
}

TEST_F(CalServTest, AlarmsAreSavedWithTheirLimitAndReloadedSortedByExpiry) {
    load();
    ASSERT_EQ(registerAlarm(0x41414141, CalServ::REPEATING, 1200), StatusCode::Success);
    ASSERT_EQ(registerAlarm(0x42424242, CalServ::TRACKED, 600), StatusCode::Success);
    // The source alone identifies an alarm: a different type and duration do not make it a new
    // one.
    EXPECT_EQ(registerAlarm(0x42424242, CalServ::ONE_SHOT, 60), StatusCode::BadAlarm);
    EXPECT_THAT(logged(), HasSubstr(": CAL::registerAlarm: alarm exists source = 0x42424242\n"));
    Saved const record = saved();
    EXPECT_EQ(record.id, 9u);
    EXPECT_EQ(record.version, 1u);
    ASSERT_EQ(record.count, 2u);
    // The record keeps the order of registration, so A comes first here although B expires
    // earlier. Sorting shows only after the reload below.
    EXPECT_EQ(record.alarms[0].source, 0x41414141u);
    EXPECT_EQ(record.alarms[0].duration, 1200u);
    EXPECT_EQ(record.alarms[0].type, 1u);
    EXPECT_EQ(record.alarms[1].type, 2u);
    unload();

    // Back from zone 0: B (earlier expiry) now comes first; A, still in memory, is not doubled.
    ASSERT_EQ(cal()->cancelAlarm(0x42424242), StatusCode::Success);
    load();
    std::ostringstream out;
    cal()->Dump(out, true);
    EXPECT_THAT(out.str(), HasSubstr("There are 2 alarms at "));
    EXPECT_LT(out.str().find("[BBBB]"), out.str().find("[AAAA]"));

    // With A and B this makes 256 alarms, one more than the record holds. The last registration
    // still succeeds, and the alarm that does not fit is reported and left out of the record.
    for (unsigned long s = 0; s < 254; ++s) {
        ASSERT_EQ(registerAlarm(0x10000 + s, CalServ::ONE_SHOT, 3600), StatusCode::Success);
    }
    EXPECT_THAT(logged(), HasSubstr(": CAL::saveState: TOO MANY ALARMS, NOT SAVING 1 ALARMS\n"));
    EXPECT_EQ(saved().count, 255u);
}

TEST_F(CalServTest, ASavedRecordIsCheckedBeforeItIsMerged) {
    load();
    ASSERT_EQ(registerAlarm(0x41414141, CalServ::ONE_SHOT, 1200), StatusCode::Success);
    unload();
    // Leaves the pack as the only place the alarm could come back from, so BadAlarm after the load
    // means the record was refused.
    ASSERT_EQ(cal()->cancelAlarm(0x41414141), StatusCode::Success);
    struct Case {
        void (*damage)(Saved&);
        char const* line;
    } const cases[] = {
        {[](Saved& r) { r.id = 8; }, ": CAL::loadSavedState: Zone0 content weird, sig = 0x8, ver = 0x1\n"},
        {[](Saved& r) { r.version = 3; },
         ": CAL::loadSavedState: Zone0 content weird, sig = 0x9, ver = 0x3\n"},
        {[](Saved& r) { r.count = 300; }, ": CAL::loadSavedState: Zone0 content weird, alarm count = 300\n"},
    };
    for (Case const& c : cases) {
        ASSERT_EQ(Zone0InfoTable::GetInstance()->LoadDiskPack(false), StatusCode::Success);
        Saved record = saved();
        // Restores a good header first, so that each case has a single thing wrong, whatever the
        // load and unload of the case before left on the pack.
        record.id = 9;
        record.version = 1;
        record.count = 1;
        c.damage(record);
        writeSaved(record);
        EXPECT_EQ(Zone0InfoTable::GetInstance()->UnloadDiskPack(), StatusCode::Success);
        load();
        EXPECT_THAT(logged(), HasSubstr(c.line));
        long left = 0;
        EXPECT_EQ(cal()->queryAlarm(0x41414141, left), StatusCode::BadAlarm) << "nothing merged";
        unload();
    }
}

TEST_F(CalServTest, NothingIsSavedWhileTheDrivesAreSpunDown) {
    load();
    ASSERT_EQ(registerAlarm(0x41414141, CalServ::ONE_SHOT, 1200), StatusCode::Success);
    for (DiskPowerManager::DiskPMStateType state :
         {DiskPowerManager::STANDBY, DiskPowerManager::POWERED_DOWN}) {
        DiskPowerManager::GetInstance()->SetSystemState(state);
        // Adding the state gives each round a source of its own. The registration succeeds in
        // memory while the record stays at the one alarm saved before.
        ASSERT_EQ(registerAlarm(0x42424242 + state, CalServ::ONE_SHOT, 1200), StatusCode::Success);
        EXPECT_EQ(saved().count, 1u) << state;
    }
    // The state change by itself is not what this relies on: the time update after it is the
    // change that writes all three alarms.
    DiskPowerManager::GetInstance()->SetSystemState(DiskPowerManager::WAKING);
    cal()->updateTime(kT + 1, false);
    EXPECT_EQ(saved().count, 3u) << "the next change saves the whole state";
}

TEST_F(CalServTest, TheDumpShowsTheCalendarAndEachAlarm) {
    std::ostringstream before;
    cal()->Dump(before, true);
    EXPECT_EQ(before.str(), "NO ALARMS UNTIL PACK LOADED\n");
    load();
    cal()->updateTime(kT, false);
    setClock(kT);
    ASSERT_EQ(registerAlarm(kSource, CalServ::ONE_SHOT, 600), StatusCode::Success);
    long const started = expiryOf(kSource, kT) - 600;
    std::ostringstream out;
    // Sets hex on purpose: the dump must still print its decimal numbers, such as 10Mins, and hand
    // the stream back in hex.
    out << std::hex;
    out << *cal();
    std::string const text = out.str();
    EXPECT_THAT(text,
                HasSubstr("There are 1 alarms at " + ctimeLine(kT).substr(0, 24) + "\nALARMS\n------\n"));
    EXPECT_THAT(text, HasSubstr("\tstartTime\t:" + ctimeLine(started).substr(0, 24) + "\n"));
    EXPECT_THAT(text, HasSubstr("\tduration\t:10Mins\n"));
    // The characters in brackets are the source's bytes from the lowest up: 0x44, 0x4c, 0x4d, 0x53
    // read DLMS.
    EXPECT_THAT(text, HasSubstr("\tsource\t\t:0x534d4c44 [DLMS]\n\ttype\t\t:ONE SHOT\n\n"));
    // Accepts 9 as well, for time passing between the registration and the dump.
    EXPECT_THAT(text, testing::ContainsRegex("\tremaining\t:(9|10)Mins"));
    EXPECT_TRUE((out.flags() & std::ios::hex) != 0) << "the stream's format is given back";
}

}  // namespace

// The refresh period counts from the first question: 300 seconds for the first 1200, then 1800.
TEST_F(CalServTest, TheRefreshPeriodLengthensAfterTwentyMinutes) {
    // Lets 1200 system seconds pass in one real second, so the twenty minutes take about a second.
    timeScaleSet(1200);
    EXPECT_EQ(cal()->getSecondsPerIncrement(), 300);
    // Read after the first question, so waiting for more than 1201 seconds from here is sure to
    // exceed 1200 seconds from that question.
    int const first = getTimeSecond();
    ASSERT_TRUE(kovtest::eventually([&] { return getTimeSecond() > first + 1201; }));
    EXPECT_EQ(cal()->getSecondsPerIncrement(), 1800);
}
