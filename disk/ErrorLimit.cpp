/*
 * Stores the limits for a disk's errors and judges an ErrorTracker against them. The setters fill
 * in values and flags, and limitsExceeded reads the values back through the getters. It makes
 * three independent checks, each adding its own event-log line, and a later hit replaces the code
 * of an earlier one. Judging can also change the tracker, so the caller must serialise it with the
 * tracker's other users.
 */
#include <sstream>

#include "disk/ErrorMan.h"
#include "disk/ErrorPolicyLog.h"
#include "util/Assert.h"
#include "util/TimeBase.h"

void ErrorLimit::setBlockLimit(unsigned long blocks) {
    mBlockLimit = uint32_t(blocks);
    blockLimitSet = true;
}

void ErrorLimit::setShortTimeoutRateLimit(unsigned long count, unsigned long period) {
    mShortTimeoutCount = uint32_t(count);
    mShortTimeoutPeriod = uint32_t(period);
    mShortTimeoutLimitSet = true;
}

void ErrorLimit::setBlockRateLimit(unsigned long count, unsigned long period) {
    mBlockRateCount = uint32_t(count);
    mBlockRatePeriod = uint32_t(period);
    mBlockRateLimitSet = true;
}

bool ErrorLimit::limitsSet() const {
    return blockLimitSet && mShortTimeoutLimitSet && mBlockRateLimitSet;
}

unsigned long ErrorLimit::getBlockLimit() const {
    // Unset, the limit would read as 0 and the first block error that is no duplicate would exceed
    // it.
    if (!blockLimitSet) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "blockLimitSet");
    }
    return mBlockLimit;
}

void ErrorLimit::getShortTimeoutRateLimit(unsigned long& count, unsigned long& period) const {
    count = mShortTimeoutCount;
    period = mShortTimeoutPeriod;
}

void ErrorLimit::getBlockRateLimit(unsigned long& count, unsigned long& period) const {
    count = mBlockRateCount;
    period = mBlockRatePeriod;
}

int ErrorLimit::limitsExceeded(ErrorTracker& et) const {
    std::vector<std::string> lines;
    int result = limitsExceeded(et, lines);
    for (std::string const& line : lines) {
        epm::postEvent(line);
    }
    return result;
}

int ErrorLimit::limitsExceeded(ErrorTracker& et, std::vector<std::string>& lines) const {
    // One reading in the tracker's own 32-bit seconds serves both time checks, so the unsigned
    // differences below stay consistent.
    uint32_t const now = uint32_t(getTimeSecond());
    int result = kNoLimit;
    unsigned long count = 0;
    unsigned long period = 0;

    getShortTimeoutRateLimit(count, period);
    if (et.mShortTimeouts > count) {
        uint32_t const elapsed = now - et.mShortTimeoutStart;
        // An age equal to the period still counts as inside the window.
        if (elapsed > period) {
            // The window has run out: the next short timeout opens a new one.
            et.mShortTimeouts = 1;
            et.mShortTimeoutStart = 0;
        } else {
            // Within the first second the rate is taken over one second.
            std::ostringstream line;
            line << "EPM: SHORT TIMEOUT LIMIT on " << et.mDiskId << " err=" << et.mShortTimeouts
                 << " lim=" << count << " av rate= " << et.mShortTimeouts / (elapsed == 0 ? 1 : elapsed)
                 << "/S";
            lines.push_back(line.str());
            result = kShortTimeoutLimit;
        }
    }

    getBlockRateLimit(count, period);
    size_t const length = et.mRegionList.size();
    // The nonzero test keeps a count of 0 from dividing by zero below. With count 5 and period
    // 3600, five regions whose oldest is 600 seconds old exceed the limit and print 120s / block.
    if (length != 0 && length >= count && now - et.getBlockRateTime() <= period) {
        std::ostringstream line;
        line << "EPM: HARD RATE LIMIT on " << et.mDiskId << " err=" << length << " lim=" << count
             << " av rate=" << (now - et.getBlockRateTime()) / length << "s / block";
        lines.push_back(line.str());
        result = kBlockRateLimit;
    }

    unsigned long const blockLimit = getBlockLimit();
    // Duplicates raise the limit instead of being subtracted, so nothing can go below zero, and 64
    // bits keep the sum from wrapping. With limit 50 and 10 duplicates, 60 errors pass and 61
    // exceed it.
    if (uint64_t(et.mBlockErrors) > uint64_t(blockLimit) + et.mBlockDuplicates) {
        std::ostringstream line;
        line << "EPM: HARD BLOCK LIMIT on " << et.mDiskId << " err=" << et.mBlockErrors
             << " ignored=" << et.mBlockDuplicates << " lim=" << blockLimit;
        lines.push_back(line.str());
        result = kHardBlockLimit;
    }
    return result;
}
