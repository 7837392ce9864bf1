// The settings pages through the port: the array's clock, the pack name, the thresholds and the
// use of unprotected space; and the payload checks that keep host bytes in bounds.
#include <gmock/gmock.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/Clock.h"
#include "services/EventLog.h"
#include "support/MgmtFixture.h"
#include "system/SystemManager.h"

using mgmttest::Answer;
using mgmttest::code;

namespace {

class MgmtSettingsTest : public mgmttest::MgmtTest {
  protected:
    void TearDown() override {
        setArrayClock(hostNow());
        MgmtTest::TearDown();
    }

    static long hostNow() { return long(std::time(nullptr)); }
    static long arrayNow() {
        timespec now{};
        os::clock_gettime(CLOCK_REALTIME, &now);
        return long(now.tv_sec);
    }
    static void setArrayClock(long seconds) {
        timespec const when{seconds, 0};
        os::clock_settime(CLOCK_REALTIME, &when);
    }

    static std::vector<uint8_t> systemInfo(long hostTime, int16_t offset, std::string const& name = "") {
        std::vector<uint8_t> page(42, 0);
        page[0] = 0x7A;
        page[1] = 0x05;
        page[3] = 0x26;
        for (int i = 0; i < 4; ++i) {
            page[size_t(4 + i)] = uint8_t(uint32_t(hostTime) >> (24 - 8 * i));
        }
        page[8] = uint8_t(uint16_t(offset) >> 8);
        page[9] = uint8_t(offset);
        std::memcpy(page.data() + 10, name.data(), std::min<size_t>(name.size(), 32));
        return page;
    }
    static std::vector<uint8_t> options(uint8_t yellow, uint8_t red, uint8_t protection, uint8_t y,
                                        uint8_t r) {
        return {0x7A, 0x30, 0x09, 0x00, yellow, red, protection, 0, 0, 0, 0, y, r};
    }
};

TEST_F(MgmtSettingsTest, TheHostClockWithItsOffsetSetsTheArrayClockAndALargeJumpIsLogged) {
    SystemManager* const sm = SystemManager::GetInstance();
    static EventLogManager* const log = new EventLogManager;  // never destroyed: events may reach it
    EventLogManager* const saved = sm->eventLogManager();
    sm->setEventLogManager(log);
    struct Case {
        long hostAhead;  // seconds
        int16_t offset;  // minutes
        long netAhead;
        char const* event;  // null: none
    } const cases[] = {
        {10, 0, 10, nullptr},
        {-7200, 60, -3600, "(GMT +1h0m) "},
        {0, -90, -5400, "(GMT -1h-30m) "},
    };
    for (auto const& c : cases) {
        setArrayClock(hostNow());
        long const host = hostNow();
        testing::internal::CaptureStdout();
        Answer const a = select(0x05, systemInfo(host + c.hostAhead, c.offset));
        std::string const printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(a.code, code(StatusCode::Success));
        EXPECT_TRUE(a.data.empty());
        EXPECT_NEAR(double(arrayNow() - hostNow()), double(c.netAhead), 3) << c.offset;
        EXPECT_NEAR(double(hostNow() - host), 0, 3) << "the host's own clock is untouched";
        EXPECT_EQ(ham->TimeZoneOffset(), c.offset);
        size_t const at = printed.find("HAM: KOV Time set by host at uptime: ");
        if (c.event == nullptr) {
            EXPECT_EQ(at, std::string::npos) << printed;
        } else {
            ASSERT_NE(at, std::string::npos) << printed;
            std::time_t const when = arrayNow();
            std::string stamp = os::ctime(&when);
            EXPECT_THAT(printed.substr(at), testing::HasSubstr(std::string(c.event) + stamp.substr(0, 10)));
        }
    }
    sm->setEventLogManager(saved);
}

// A clock that refuses the time is the request's failure; the array's clock keeps its own time.
TEST_F(MgmtSettingsTest, AClockThatRefusesTheTimeFailsThePage) {
    setArrayClock(hostNow());
    clockFailureInject(ClockCall::Set, 1);
    testing::internal::CaptureStdout();
    Answer const a = select(0x05, systemInfo(hostNow() + 7200, 0));
    std::string const printed = testing::internal::GetCapturedStdout();
    clockFailureInject(ClockCall::Set, 0);
    EXPECT_EQ(a.code, code(StatusCode::InternalError));
    EXPECT_THAT(printed, testing::HasSubstr("Unable to set the clock: "));
    EXPECT_NEAR(double(arrayNow() - hostNow()), 0, 3) << "the clock was not moved";
    EXPECT_EQ(printed.find("HAM: KOV Time set by host"), std::string::npos);
    // Once the clock takes it, the same page is answered Success.
    EXPECT_EQ(select(0x05, systemInfo(hostNow() + 7200, 0)).code, code(StatusCode::Success));
    EXPECT_NEAR(double(arrayNow() - hostNow()), 7200, 3);
}

TEST_F(MgmtSettingsTest, ThePackNameFieldIsReadFromItsThirtyTwoBytesOnly) {
    struct Case {
        std::string field;  // up to 32 bytes, zero-padded
        std::string name;
    } const cases[] = {
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
        {std::string("short\0tail", 10), "short"},
        {"a\x01"
         "b\x7F"
         "c\n",
         "abc"},
        {"", ""},
    };
    for (auto const& c : cases) {
        // The field sits at the end of an exact 32-byte heap block, so a read past it is caught.
        auto* field = new uint8_t[32]();
        std::memcpy(field, c.field.data(), c.field.size());
        char name[33];
        std::memset(name, 'x', sizeof name);
        HAManager::PackNameFromField(field, name);
        EXPECT_EQ(std::string(name), c.name);
        EXPECT_EQ(name[32], '\0');
        delete[] field;
    }
    // Without a pack the name cannot be read: nothing is renamed, and the page still succeeds.
    char current[32] = {};
    ASSERT_NE(dpm->getDiskPackName(current, 32), StatusCode::Success);
    EXPECT_EQ(select(0x05, systemInfo(hostNow(), 0, std::string(32, 'N'))).code, code(StatusCode::Success));
}

TEST_F(MgmtSettingsTest, PagesOutsideTheirPayloadAreRefused) {
    struct Case {
        std::vector<uint8_t> payload;
        int transfer;
    } const cases[] = {
        {systemInfo(hostNow() + 99999, 0), 0xFFFF},  // a length past the payload
        {systemInfo(hostNow() + 99999, 0), 41},      // shorter than the page
        {{}, 42},                                    // no payload at all
    };
    long const before = arrayNow();
    for (auto const& c : cases) {
        Answer const a = select(0x05, c.payload, c.transfer);
        EXPECT_EQ(a.code, code(StatusCode::BadCommand)) << c.transfer;
        EXPECT_EQ(a.residual, 0u);
    }
    EXPECT_LT(arrayNow() - before, 100) << "no page was applied";
    EXPECT_EQ(select(0x30, options(10, 20, 0, 0, 0), 12).code, code(StatusCode::BadCommand));
    EXPECT_EQ(dud->LowWatermark(), 8500u);
}

// The clock is 32-bit seconds from 1970 both ways: a time the page could not carry back, or an
// offset no time zone has, sets nothing (clock, offset, name).
TEST_F(MgmtSettingsTest, AClockOrOffsetOutOfRangeIsRefusedAndSetsNothing) {
    struct Case {
        long hostTime;
        int16_t offset;
    } const cases[] = {
        {0, -1},                // before 1970
        {0x7FFFFFFFL, -32768},  // an offset of more than 22 days
        {0xFFFFFFFFL, 1},       // past 2106
        {hostNow(), 24 * 60},   // a day ahead
        {hostNow(), -24 * 60},  // a day behind
    };
    EXPECT_EQ(select(0x05, systemInfo(hostNow(), 0)).code, code(StatusCode::Success));  // GMT
    for (auto const& c : cases) {
        long const before = arrayNow();
        Answer const a = select(0x05, systemInfo(c.hostTime, c.offset, "RENAMED"));
        EXPECT_EQ(a.code, code(StatusCode::BadCommand)) << c.hostTime << " " << c.offset;
        EXPECT_NEAR(double(arrayNow() - before), 0, 3) << "the clock is untouched";
        EXPECT_EQ(ham->TimeZoneOffset(), 0);
    }
    // The edges that are real: the latest offset of a day less a minute, the first second of 1970.
    EXPECT_EQ(select(0x05, systemInfo(hostNow(), 24 * 60 - 1)).code, code(StatusCode::Success));
    EXPECT_EQ(select(0x05, systemInfo(60, -1)).code, code(StatusCode::Success));
}

TEST_F(MgmtSettingsTest, OptionsSetTheWatermarksOneByOneAndOnlyEverAllowUnprotectedSpace) {
    struct Case {
        std::vector<uint8_t> page;
        uint32_t low, high;
        bool unprotected;
    } const cases[] = {
        {options(0, 96, 0, 0, 10), 8500, 9610, false},      // Y = 0 leaves low
        {options(100, 100, 0, 5, 0), 8500, 10000, false},   // Y above 99 too; R = 100 is allowed
        {options(80, 101, 0, 150, 0), 8000, 10000, false},  // y above 99 counts as 0; R = 101 ignored
        {options(80, 95, 0x40, 25, 50), 8025, 9550, true},
        {options(80, 95, 0x00, 25, 50), 8025, 9550, true},  // cannot be taken back here
    };
    for (auto const& c : cases) {
        Answer const a = select(0x30, c.page);
        EXPECT_EQ(a.code, code(StatusCode::Success));
        EXPECT_TRUE(a.data.empty());
        EXPECT_EQ(dud->LowWatermark(), c.low);
        EXPECT_EQ(dud->HighWatermark(), c.high);
        EXPECT_EQ(ZoneManager::GetInstance()->GetProtectionMode(), c.unprotected);
    }
    EXPECT_EQ(ham->LoadDiskPack(), StatusCode::Success);
    Answer const read = sense(0x30);
    EXPECT_EQ(read.data, (std::vector<uint8_t>{0x7A, 0x30, 0x09, 0x00, 80, 95, 0x40, 0, 0, 0, 0, 25, 50}));
}

}  // namespace
