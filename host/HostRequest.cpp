/*
 * Admits host requests on the receiver tasks and posts them to the host request manager's queues.
 * A read or write goes through putRequest, where it is refused with a status, answered at once as
 * a dropped write, or posted on 'down'; a management request goes through putMgmtRequest to
 * 'mgmtDown'. Both paths end in post, which sends the record's address, not its contents. After a
 * successful send the record belongs to the receiving task, so flags, status and counters are
 * settled beforehand.
 */
#include "host/HostRequest.h"

#include <algorithm>
#include <cerrno>
#include <ostream>

#include "host/HRManager.h"
#include "host/LostWrites.h"
#include "host/TopEnd.h"
#include "platform/MessageQueues.h"
#include "platform/Tasks.h"
#include "util/Assert.h"
#include "util/DataStore.h"
#include "util/Trace.h"

PerfAccumulator readClientReqPerfAccumulator;
PerfAccumulator mgmtClientReqPerfAccumulator;

namespace {
constexpr uint32_t kLongRequestMicroseconds = 3000000;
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

bool HostRequest::putRequest() {
    HRManager* const hrm = HRManager::GetInstance();
    // A write answered at receipt was admitted then: it is staged even when a stop has closed
    // admission since, and the stop's drain waits for it.
    if (!hrm->packReady() && (mFlags & kAnsweredEarly) == 0) {
        mStatus = StatusCode::DiskNotReady;
        return false;
    }
    uint32_t const throttle = hrm->throttleTicks();
    if (throttle != 0 && isWrite() && !TopEnd::GetInstance()->inOneAtATimeMode()) {
        // The delay runs on the calling receiver task, so commands behind this one on the same
        // receiver wait as well.
        taskDelay(int(throttle));
    }
    // The limit is inclusive: 1024 blocks pass, 1025 are refused.
    if (mLength > HRManager::MAX_INTERNAL_IO) {
        dbgPrintf("iosched", "HostRequest::putRequest: length of %u exceeds MAX_INTERNAL_IO of %u\n", mLength,
                  HRManager::MAX_INTERNAL_IO);
        mStatus = StatusCode::InternalError;
        return false;
    }
    if (mLength >= mReceivedLength) {
        mFlags |= kProtocol | kValid;
    }
    // Set before the record can be answered or handed over, since neither path may touch it
    // afterwards.
    mFlags |= kHrmIo;
    // Lengths are in blocks of 512 bytes: 8 blocks (4 KiB) are staged as usual, 9 can be dropped.
    // A dropped write returns true because it has been answered already, and it is not counted as
    // host I/O.
    if (isWrite() && mLength > 8 && dropCorruptedWrite(*hrm)) {
        return true;
    }
    hrm->countHostIo();
    stageReq();
    return true;
}

// "hrm.corruptWrite": the write is answered as written and its data dropped. False when no write
// is to be dropped.
bool HostRequest::dropCorruptedWrite(HRManager& hrm) {
    int32_t left = 0;
    if (!hrm.takeCorruptWrite(left)) {
        return false;
    }
    dbgPrintf("iosched", "HostRequest::putRequest: corrupting write I/O, %i left\n", int(left));
    mStatus = StatusCode::Success;
    // The data goes before the answer, because putResponse may free the record.
    if (mDataStore != nullptr) {
        mDataStore->DecRef();
        mDataStore = nullptr;
    }
    hrm.putResponse(*this);
    return true;
}

// A refusal leaves mStatus as it was, unlike one from putRequest.
bool HostRequest::putMgmtRequest() {
    if (mLength > HRManager::MAX_INTERNAL_MGMT_IO) {
        dbgPrintf("iosched", "HostRequest::putMgmtRequest: length of %u exceeds MAX_INTERNAL_IO of %u\n",
                  mLength, HRManager::MAX_INTERNAL_MGMT_IO);
        return false;
    }
    mFlags |= kProtocol | kValid | kHrmIo;
    stageMgmtReq();
    return true;
}

void HostRequest::stageReq() {
    post(HRManager::GetInstance()->downQueue(),
         "HostRequest::stageReq: Failed post to 'down' queue errno=%d\n");
}

void HostRequest::stageMgmtReq() {
    post(HRManager::GetInstance()->mgmtDownQueue(),
         "HostRequest::stageMgmtReq: Failed post to 'mgmtDown' queue errno=%d\n");
}

// Posts the record's queue entry, waiting for room; a failed post prints `failure` (with errno)
// and answers the record with InternalError.
void HostRequest::post(MSG_Q_ID queue, char const* failure) {
    // The message is the pointer itself, sizeof entry bytes long, which the queue copies.
    HostRequest* const entry = mQueueEntry;
    if (msgQSend(queue, reinterpret_cast<char const*>(&entry), sizeof entry, WAIT_FOREVER, MSG_PRI_NORMAL) !=
        OK) {
        dbgPrintf("iosched", failure, errno);
        mStatus = StatusCode::InternalError;
        // The send failed, so the record still belongs to this task. The loss is noted before
        // protoResponse, after which the record may be gone.
        if (isWrite()) {
            LostWrites::GetInstance()->retired(*this);  // one answered at receipt is lost
        }
        protoResponse();
    }
}
