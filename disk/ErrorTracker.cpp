/*
 * Keeps one disk's error history: running totals, runs of serious errors and a list of recently
 * failing regions. The error calls change the counters and, all but the recovered timeout, note
 * the slot. The region list, newest first, gives the block error rate and is trimmed on each block
 * error to the limits held in mLimits. saveMetaData and the Metadata constructor carry the lasting
 * counters out and back in, merge adds another tracker of the same disk, and Dump prints the
 * state.
 */
#include <algorithm>
#include <cstring>
#include <ostream>
#include <sstream>

#include "disk/ErrorMan.h"
#include "disk/ErrorPolicyLog.h"
#include "util/Assert.h"
#include "util/TimeBase.h"
#include "util/Traces.h"

namespace {

// The clock is cut to 32 bits, the width of the stored stamps. Ages are unsigned differences of
// two such values.
uint32_t now() {
    return uint32_t(getTimeSecond());
}

}  // namespace

ErrorTracker::ErrorTracker(DiskIdentifier const& diskId, ErrorLimit* limits)
    : mDiskId(diskId), mLimits(limits) {}

// Counterpart of saveMetaData. The region list, the current short timeout count and its start time
// are not in the metadata, so those begin afresh; the slot comes from the caller because it is not
// saved either.
ErrorTracker::ErrorTracker(Metadata const& md, unsigned short slot, ErrorLimit* limits)
    : mDiskId(md.diskId),
      mBlockErrors(md.blockErrors),
      mFullTimeouts(md.fullTimeouts),
      mShortTimeoutsTotal(md.shortTimeoutsTotal),
      mRecoveredTimeouts(md.recoveredTimeouts),
      mDiskStartErrors(md.diskStartErrors),
      mBlockDuplicates(md.blockDuplicates),
      mLastFullTimeout(md.lastFullTimeout),
      mLastDiskStartError(md.lastDiskStartError),
      mSlot(slot),
      mLimits(limits) {}

ErrorTracker::~ErrorTracker() = default;

void ErrorTracker::blockError(unsigned long region, unsigned short slot) {
    if (epm::tracing(epTraceVrmbFlow)) {
        std::ostringstream line;
        line << ">>>> ET::blockError:"
             << "region = 0x" << std::hex << region << std::dec << " slot = " << slot;
        epm::traceLine(epTraceVrmbFlow, line.str());
    }
    uint32_t const time = now();
    mSlot = slot;
    ++mBlockErrors;
    // A region that fails again loses its old entry and gets a new one at the front. Each region
    // is thus listed at most once, and the list stays ordered from newest to oldest, which the
    // pruning from the back relies on.
    auto same = std::find_if(mRegionList.begin(), mRegionList.end(),
                             [&](auto const& entry) { return entry->regionNumber == uint32_t(region); });
    if (same != mRegionList.end()) {
        mRegionList.erase(same);
        ++mBlockDuplicates;
    }
    mRegionList.push_front(std::make_unique<RegionTracker>(RegionTracker{uint32_t(region), time}));
    pruneRegionList(time);
    epm::traceLine(epTraceVrmbFlow, "<<<< ET::blockError:");
}

// Drops entries from the back until the list holds at most the block-rate count of regions, none
// older than its period.
void ErrorTracker::pruneRegionList(uint32_t time) {
    unsigned long count = 0;
    unsigned long period = 0;
    mLimits->getBlockRateLimit(count, period);
    bool const tracing = epm::tracing(epTraceVrmbFlow);
    if (tracing) {
        std::ostringstream line;
        line << "<<<< ET::blockError: "
             << "now = " << time << " period = " << period;
        epm::traceLine(epTraceVrmbFlow, line.str());
    }
    // The back entry is the oldest, so once it is young enough the rest are too. With count 3,
    // period 60, time 170 and entries of 170, 150, 130 and 100, the 100 goes because it is 70
    // seconds old; 130 is 40 old and three remain, so the loop ends. The empty test must come
    // first, since back() needs an entry.
    while (!mRegionList.empty() && (time - mRegionList.back()->time > period || mRegionList.size() > count)) {
        if (tracing) {
            std::ostringstream line;
            line << "<<<< ET::blockError: "
                 << "pruning region tracker RN #" << mRegionList.back()->regionNumber << " with time "
                 << mRegionList.back()->time;
            epm::traceLine(epTraceVrmbFlow, line.str());
        }
        mRegionList.pop_back();
    }
    if (tracing && !mRegionList.empty()) {
        std::ostringstream line;
        line << "<<<< ET::blockError: "
             << "regionList size now " << mRegionList.size()
             << " times new/old = " << mRegionList.front()->time << "/" << mRegionList.back()->time;
        epm::traceLine(epTraceVrmbFlow, line.str());
    }
}

void ErrorTracker::shortTimeoutError(unsigned short slot, unsigned long /*timeoutTime*/) {
    mSlot = slot;
    ++mShortTimeouts;
    ++mShortTimeoutsTotal;
    // Zero means no start noted yet. Only the first short timeout sets it, so the rate in Dump is
    // taken over the whole span since then.
    if (mShortTimeoutStart == 0) {
        mShortTimeoutStart = now();
    }
}

// Counts errors that follow one another closely; a longer gap starts a new run at 1. If kRunWindow
// were 100, errors at 1000, 1080, 1170 and 1300 would give 1, 2, 3 and 1, because each gap is
// measured from the previous error and not from the start of the run.
void ErrorTracker::countRun(uint32_t& run, uint32_t& last) {
    uint32_t const time = now();
    if (last == 0 || time - last > kRunWindow) {
        run = 1;
    } else {
        ++run;
    }
    last = time;
}

void ErrorTracker::fullTimeoutError(unsigned short slot) {
    mSlot = slot;
    countRun(mFullTimeouts, mLastFullTimeout);
}

void ErrorTracker::diskStartError(unsigned short slot) {
    mSlot = slot;
    countRun(mDiskStartErrors, mLastDiskStartError);
}

void ErrorTracker::recoveredTimeoutError() {
    ++mRecoveredTimeouts;
}

uint32_t ErrorTracker::getBlockRateTime() const {
    return mRegionList.empty() ? 0 : mRegionList.back()->time;
}

void ErrorTracker::saveMetaData(Metadata* md) const {
    if (md == nullptr) {
        reportPtrAssertion(__FILE__, __LINE__, __func__, "md", md, "asserted to be ", "!=", "NULL", nullptr);
    }
    // Clearing the whole structure first gives padding and fields not set below a fixed value.
    std::memset(static_cast<void*>(md), 0, sizeof *md);
    md->diskId = mDiskId;
    md->blockErrors = mBlockErrors;
    md->shortTimeoutsTotal = mShortTimeoutsTotal;
    md->blockDuplicates = mBlockDuplicates;
    md->recoveredTimeouts = mRecoveredTimeouts;
    md->fullTimeouts = mFullTimeouts;
    md->lastFullTimeout = mLastFullTimeout;
    md->diskStartErrors = mDiskStartErrors;
    md->lastDiskStartError = mLastDiskStartError;
}

// Both trackers must be for the same disk. Totals add up and the later stamp wins; the slot and
// the region list stay this tracker's own.
void ErrorTracker::merge(ErrorTracker const& et) {
    if (!(mDiskId == et.mDiskId)) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "diskId == et.diskId");
    }
    mBlockErrors += et.mBlockErrors;
    mShortTimeouts += et.mShortTimeouts;
    mFullTimeouts += et.mFullTimeouts;
    mShortTimeoutsTotal += et.mShortTimeoutsTotal;
    mBlockDuplicates += et.mBlockDuplicates;
    mDiskStartErrors += et.mDiskStartErrors;
    mRecoveredTimeouts += et.mRecoveredTimeouts;
    mLastFullTimeout = std::max(mLastFullTimeout, et.mLastFullTimeout);
    mLastDiskStartError = std::max(mLastDiskStartError, et.mLastDiskStartError);
    mShortTimeoutStart = std::max(mShortTimeoutStart, et.mShortTimeoutStart);
}

void ErrorTracker::Dump(std::ostream& os) const {
    uint32_t const time = now();
    // The text is built apart, so number formats set on the caller's stream do not alter the
    // figures.
    std::ostringstream out;
    out << mDiskId << "\n";
    out << "  => slot\t\t\t: ";
    if (mSlot == kNotPresent) {
        out << "[NOT PHYSICALLY PRESENT]\n";
    } else {
        out << mSlot << "\n";
    }
    out << "  => block\t\t\t: " << mBlockErrors << "\n";
    out << "  => block duplicate\t\t: " << mBlockDuplicates << "\n";
    out << "  => block rate (sec/b)\t\t: ";
    if (mRegionList.empty()) {
        out << 0;
    } else {
        // Average seconds per listed region: at time 1000 with an oldest entry of 940 and 3
        // regions this prints 20.
        out << (time - getBlockRateTime()) / mRegionList.size();
    }
    out << " (list length = " << mRegionList.size() << ")\n";
    out << "  => FULL timeout\t\t: " << mFullTimeouts << "\n";
    out << "  => RECOVERED timeout\t\t: " << mRecoveredTimeouts << "\n";
    out << "  => DISK START ERROR timeout\t: " << mDiskStartErrors << "\n";
    out << "  => SHORT timeout\t\t: " << mShortTimeouts << "\n";
    out << "  => SHORT timeout rate\t\t: ";
    if (mShortTimeouts == 0 || mShortTimeoutStart == 0) {
        out << "0/s\n";
    } else {
        uint32_t const elapsed = time - mShortTimeoutStart;
        // Whole division: 90 timeouts in 40 seconds print 2/s, 30 in 60 print 0/s. An elapsed time
        // of 0 counts as one second to avoid dividing by zero.
        out << mShortTimeouts / (elapsed == 0 ? 1 : elapsed) << "/s\n";
    }
    out << "  => SHORT timeout total\t: " << mShortTimeoutsTotal << "\n";
    os << out.str();
}
