#include "host/HostRequest.h"

#include <algorithm>
#include <ostream>

#include "util/Assert.h"
#include "util/TimeBase.h"
#include "util/TimeDumper.h"
#include "util/Trace.h"

PerfAccumulator readClientReqPerfAccumulator;
PerfAccumulator mgmtClientReqPerfAccumulator;

namespace {
constexpr uint32_t kLongRequestMicroseconds = 3000000;
}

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
      mReceivedLength(0) {}

void RequestTimer::start() {
    mStart = getTimebase();
}

void RequestTimer::sample() {
    unsigned long long const perMicrosecond = std::max(timebase_us(), 1ull);
    uint64_t const elapsed = (getTimebase() - mStart) / perMicrosecond;
    uint32_t const t = uint32_t(std::min<uint64_t>(elapsed, UINT32_MAX));
    pAccumulator->AddSample(t);
    if (t > mThreshold) {
        coutTrace << pMessage;
        TimeDumper(t).dump(coutTrace, 1);
        coutTrace << std::endl;
    }
}

HostRequest::HostRequest()
    : mReadTiming{&readClientReqPerfAccumulator, 0,
                  "Long HRM Read detected, duration = ", kLongRequestMicroseconds},
      mMgmtTiming{&mgmtClientReqPerfAccumulator, 0,
                  "Long HRM Mgmt detected, duration = ", kLongRequestMicroseconds},
      mQueueEntry(this) {}

void HostRequest::protoResponse() {
    dbgPrintf("iosched", ">>HostRequest::protoResponse: STUB CALLED! this=%p is malformed\n",
              static_cast<void*>(this));
    reportUnaryAssertion("iosched", __LINE__, "protoResponse", "0");
}

void HostRequest::protoRelease() {
    dbgPrintf("iosched", ">>HostRequest::protoRelease: STUB CALLED! this=%p is malformed\n",
              static_cast<void*>(this));
    reportUnaryAssertion("iosched", __LINE__, "protoRelease", "0");
}
