// Prints a count of microseconds in days, hours, minutes, seconds, milliseconds and microseconds, as
// the managers' state and timing dumps show durations. A plain value; no shared state.
#pragma once

#include <cstdint>
#include <iosfwd>

class TimeDumper {
  public:
    explicit TimeDumper(uint64_t microseconds, uint32_t units = 1);

    // Prints the non-zero units, most significant first, each a number and its suffix ("Days",
    // "Hrs", "Mins", "Secs", "ms", "us") joined by ":", at most maxUnits of them (0: no limit); "0us"
    // when every unit is 0. The stream's format is restored afterwards, so a field width set before
    // the call applies to the first number and again to whatever the caller prints next.
    void dump(std::ostream& os, unsigned int maxUnits) const;

    uint64_t mMicroseconds;
    uint32_t mDays;
    uint32_t mHours;
    uint32_t mMinutes;
    uint32_t mSeconds;
    uint32_t mMilliseconds;
    uint32_t mMicrosecondsPart;
    uint32_t mUnits;  // the default number of units
};
