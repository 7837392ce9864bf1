/*
 * Splits a duration into units once, in the constructor; dump only formats the stored parts, so
 * changing mMicroseconds later does not alter what is printed.
 */
#include "util/TimeDumper.h"

#include <ostream>

#include "util/StreamFormatGuard.h"

namespace {
constexpr uint64_t kMicrosecondsPerDay = 86'400'000'000;
constexpr uint64_t kMicrosecondsPerHour = 3'600'000'000;
constexpr uint64_t kMicrosecondsPerMinute = 60'000'000;
constexpr uint64_t kMicrosecondsPerSecond = 1'000'000;
constexpr uint64_t kMicrosecondsPerMillisecond = 1'000;
}  // namespace

TimeDumper::TimeDumper(uint64_t microseconds, uint32_t units) : mMicroseconds(microseconds), mUnits(units) {
    uint64_t rest = microseconds;
    // Each call leaves its remainder for the next, so units must be taken from largest to
    // smallest: 90,061,001,002 gives 1 day, 1 hour, 1 minute, 1 second, 1 ms and 2 us.
    auto take = [&rest](uint64_t unit) {
        auto whole = static_cast<uint32_t>(rest / unit);
        rest %= unit;
        return whole;
    };
    mDays = take(kMicrosecondsPerDay);
    mHours = take(kMicrosecondsPerHour);
    mMinutes = take(kMicrosecondsPerMinute);
    mSeconds = take(kMicrosecondsPerSecond);
    mMilliseconds = take(kMicrosecondsPerMillisecond);
    mMicrosecondsPart = static_cast<uint32_t>(rest);
}

void TimeDumper::dump(std::ostream& os, unsigned int maxUnits) const {
    StreamFormatGuard keep(os);
    os << std::dec;
    struct Unit {
        uint32_t value;
        char const* suffix;
    };
    Unit const units[] = {{mDays, "Days"},    {mHours, "Hrs"},       {mMinutes, "Mins"},
                          {mSeconds, "Secs"}, {mMilliseconds, "ms"}, {mMicrosecondsPart, "us"}};
    unsigned int printed = 0;
    for (Unit const& unit : units) {
        // Zero units use up none of maxUnits: one day and 5 ms with a limit of 2 prints
        // "1Days:5ms".
        if (unit.value == 0) {
            continue;
        }
        if (printed != 0) {
            os << ":";
        }
        os << unit.value << unit.suffix;
        // The count is at least 1 when compared, so a limit of 0 never matches.
        if (++printed == maxUnits) {
            break;
        }
    }
    if (printed == 0) {
        os << 0 << "us";
    }
}
