/*
 * Builds the empty request record and times requests: sample subtracts the tick count that an
 * earlier start stored.
 */
#include "cat/ClientRequest.h"

#include <algorithm>
#include <ostream>

#include "util/TimeBase.h"
#include "util/TimeDumper.h"
#include "util/Trace.h"

ClientRequest::ClientRequest()
    : mLba(0),
      mLun(0),
      mReserved(0),
      mLength(0),
      mResidual(0),
      mDataStore(nullptr),
      mCacheTracker(nullptr),
      mIOTracker(IOTracker::ReadOnly),
      mStatus(StatusCode::LastStatusCode),
      mFlags(0),
      mReceivedLength(0),
      mPayloadBytes(0),
      mInitiator(0),
      mAnsweredAt(0) {}

void RequestTimer::start() {
    mStart = getTimebase();
}

void RequestTimer::sample() {
    // At least 1, so that a time base slower than one tick per microsecond cannot cause a division
    // by zero.
    unsigned long long const perMicrosecond = std::max(timebase_us(), 1ull);
    uint64_t const elapsed = (getTimebase() - mStart) / perMicrosecond;
    // A longer time is capped at UINT32_MAX instead of wrapping to a short one.
    uint32_t const t = uint32_t(std::min<uint64_t>(elapsed, UINT32_MAX));
    pAccumulator->AddSample(t);
    if (t > mThreshold) {
        coutTrace << pMessage;
        TimeDumper(t).dump(coutTrace, 1);
        coutTrace << std::endl;
    }
}
