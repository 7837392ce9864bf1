/*
 * Turns a finished request's status, residual and transaction id into an answer for the driver and
 * settles what becomes of the record. protoResponse sorts records by flag: answered early, fast
 * path, or the normal path, where a message goes out and a helper finishes the case.
 * protoFastPathResponse does the same through a ring slot and shares the abandoned case. The I/O
 * holdoff semaphore covers the abandoned test and the last-read changes, against receivers ending
 * the last read meanwhile. The helpers may free the record, so the code after them keeps to
 * locals.
 */
#include "host/USBHostRequest.h"

#include <ostream>

#include "host/J1Tag.h"
#include "host/USBTransport.h"
#include "util/Assert.h"
#include "util/HexPrint.h"
#include "util/Trace.h"
#include "util/Traces.h"

namespace {

bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}

// One detail line of an answer: the operation's prefix and the text.
void traceStep(char const* operation, char const* text) {
    if (tracing(hrmTraceVRBHFlow)) {
        hrmTraceVRBHFlow << "USBHostRequest::" << operation << ": " << text << std::endl;
    }
}

// Only Success counts: a fresh record, still at LastStatusCode, would be answered as failed.
bool succeeded(ClientRequest const& request) {
    return request.mStatus == StatusCode::Success;
}

}  // namespace

USBHostRequest::USBHostRequest()
    : mWriteBuffer(nullptr), mWriteBytes(0), mTransactionId(0), mCountedWrite(false) {}

USBHostRequest::~USBHostRequest() {
    // A write refused by acceptWriteBuffer never reached countWrite, so freeing it must leave the
    // count alone.
    if (mCountedWrite) {
        J1Tag::GetInstance()->writeGone();
    }
}

// Copies the fields out, so the response does not depend on the record's life. Success gives
// status 0, InternalError gives -1, with the exact code in statusCode either way.
tdCmdResp USBHostRequest::answer() const {
    tdCmdResp response{};
    response.dataPhase = 0;
    response.status = succeeded(*this) ? 0 : -1;
    response.residual = mResidual;
    response.statusCode = mStatus.GetCode();
    response.transId = mTransactionId;
    return response;
}

void USBHostRequest::traceEntry(char const* operation) {
    if (tracing(hrmTraceVRBMFlow)) {
        char const* kind = isRead() ? "READ" : isMgmt() ? "MGMT" : "WRITE";
        hrmTraceVRBMFlow << ">>>> USBHostRequest::" << operation << ": this=" << static_cast<void*>(this)
                         << ", " << kind << ", lba=0x" << std::hex << mLba << std::dec << ", len= " << mLength
                         << ", transId = 0x" << std::hex << mIOTracker.getID() << std::dec << std::endl;
    }
}

// A management record's sample, promoted or not; a read's otherwise.
void USBHostRequest::takeSample() {
    // Tested before isRead because a promoted management record carries both flags.
    if (isMgmt()) {
        mMgmtTiming.sample();
    } else if (isRead()) {
        mReadTiming.sample();
    }
}

// The host-data cache's view of a read ends once its data has been described to the driver. No
// view is made before that cache exists, so a record holding one is a broken invariant.
void USBHostRequest::dropReadLocks() {
    if (mCacheTracker != nullptr) {
        reportUnaryAssertion("usbtran", __LINE__, "dropReadLocks", "mCacheTracker == 0");
    }
}

void USBHostRequest::protoResponse() {
    // Must precede the fast-path test: rxDataCmd sets both flags on such a write, and falling
    // through would answer the same transaction twice.
    if ((mFlags & kAnsweredEarly) != 0) {
        if (!isHold()) {
            delete this;
        }
        return;
    }
    if ((mFlags & kFastPath) != 0) {
        protoFastPathResponse(false);
        return;
    }
    traceEntry("protoResponse");
    USBTransport* const transport = USBTransport::GetInstance();
    tdCmdResp response = answer();
    // Setting kRead sends a management answer with data down the read branch of answerSucceeded. A
    // 36-byte window gives dataPhase 1 and the record stays as the last read; an empty window
    // leaves dataPhase 0 and the record is freed unless held.
    if (isMgmt() && mDataWindow.GetLength() > 0) {
        mFlags |= kRead;
        response.dataPhase = 1;
        if (tracing(hrmTraceVRBHFlow)) {
            hrmTraceVRBHFlow << "USBHostRequest::protoResponse: management I/O has response payload of "
                             << mDataWindow.GetLength() << " bytes and resid " << mResidual
                             << ", promoting to read" << std::endl;
        }
    }
    // Held from the abandoned test to the ready message, so endLastRead cannot abandon or free the
    // record midway.
    transport->TakeIoHoldoff();
    if ((mFlags & kAbandoned) != 0) {
        answerAbandoned();
    } else {
        mFlags |= kAnswered;
        transport->sendResponse(&response);
        traceStep("protoResponse", "response sent");
        if (succeeded(*this)) {
            answerSucceeded();
        } else {
            answerFailed();
        }
    }
    // The record may be gone by now; from here on only the local pointer and string literals are
    // used.
    traceStep("protoResponse", "dropping I/O holdoff sem");
    transport->GiveIoHoldoff();
    if (tracing(hrmTraceVRBMFlow)) {
        hrmTraceVRBMFlow << "<<<< USBHostRequest::protoResponse\n";
    }
}

// Nothing goes to the driver; the record keeps only what its holder still needs. Under the I/O
// holdoff semaphore.
void USBHostRequest::answerAbandoned() {
    takeSample();
    if (isRead() && !isMgmt() && succeeded(*this)) {
        dropReadLocks();
    }
    if (!isHold()) {
        mDataWindow.clear();
        USBTransport::GetInstance()->ForgetLastRead(this);
        delete this;
    }
}

// The normal path after a successful answer: the data of a read (or promoted management answer)
// goes into the scatter-gather list, then the ready message; the record stays as the last read.
void USBHostRequest::answerSucceeded() {
    USBTransport* const transport = USBTransport::GetInstance();
    if (!isRead()) {
        if (!isHold()) {
            takeSample();
            transport->ForgetLastRead(this);
            delete this;
        }
        return;
    }
    // The scatter-gather list describes this record's window, so the record has to outlive the
    // answer; the next command's endLastRead lets it go.
    transport->MakeLastRead(this);
    transport->DescribeReadData(mDataWindow, "USBTransport::protoResponse: building SG elem ");
    takeSample();
    traceStep("protoResponse", "sending payload");
    transport->sendSgListReady();
    if (!isMgmt() && mCacheTracker != nullptr) {
        dropReadLocks();
        traceStep("protoResponse", "READ locks dropped");
    }
}

void USBHostRequest::answerFailed() {
    if (tracing(hrmTraceErrorFlow)) {
        hrmTraceErrorFlow << "USBHostRequest::protoResponse: response contained an error, " << mStatus
                          << ", resid=" << mResidual << std::endl;
    }
    if (isRead()) {
        if (!isHold()) {
            mDataWindow.clear();
        }
        takeSample();
    }
    if (!isHold()) {
        USBTransport::GetInstance()->ForgetLastRead(this);
        delete this;
    }
}

// A claimed slot must be finished on every path: published, or given up when the request was
// abandoned.
void USBHostRequest::protoFastPathResponse(bool earlyAck) {
    traceEntry("protoFastPathResponse");
    USBTransport* const transport = USBTransport::GetInstance();
    tdCmdResp* const slot = transport->ClaimResponseSlot();
    slot->dataPhase = 0;
    slot->residual = mResidual;
    // Runs before the write is staged, so mStatus holds no result yet and Success is written
    // outright.
    if (earlyAck) {
        slot->status = 0;
        slot->statusCode = StatusCode::Success;
        slot->transId = mTransactionId;
        transport->PublishResponseSlot();
        return;
    }
    slot->statusCode = mStatus.GetCode();
    slot->status = succeeded(*this) ? 0 : -1;
    transport->TakeIoHoldoff();
    if ((mFlags & kAbandoned) != 0) {
        answerAbandoned();
        transport->GiveIoHoldoff();
        transport->AbandonResponseSlot();
        return;
    }
    // The slot is complete before the branches below, which may free the record and publish
    // afterwards.
    slot->transId = mTransactionId;
    mFlags |= kAnswered;
    if (!succeeded(*this)) {
        fastPathFailed();
        transport->GiveIoHoldoff();
        transport->PublishResponseSlot();
        return;
    }
    if (!isRead()) {
        if (!isHold()) {
            transport->ForgetLastRead(this);
            delete this;
        }
        transport->GiveIoHoldoff();
        transport->PublishResponseSlot();
        return;
    }
    transport->MakeLastRead(this);
    // The list has to be finished before the slot is published, because no ready message follows
    // on this path.
    transport->DescribeReadData(mDataWindow, "USBTransport::protoFastPathResponse: building SG elem ");
    mReadTiming.sample();
    traceStep("protoFastPathResponse", "dropping I/O holdoff sem");
    traceStep("protoFastPathResponse", "giving response sem");
    // Published with the holdoff still held, unlike the write and failure cases: the record is
    // used again below, and a receiver handling the driver's next command could otherwise free it
    // first.
    transport->PublishResponseSlot();
    if (mCacheTracker != nullptr) {
        dropReadLocks();
        traceStep("protoFastPathResponse", "READ locks dropped");
    }
    transport->GiveIoHoldoff();
    if (tracing(hrmTraceVRBMFlow)) {
        hrmTraceVRBMFlow << "USBHostRequest::protoFastPathResponse\n";
    }
}

void USBHostRequest::fastPathFailed() {
    if (tracing(hrmTraceErrorFlow)) {
        hrmTraceErrorFlow << "USBHostRequest::protoFastPathResponse: response contained an error, " << mStatus
                          << ", resid=" << mResidual << std::endl;
        hrmTraceErrorFlow << "USBHostRequest::protoFastPathResponse: Request Type: "
                          << (isWrite() ? "Write" : "Read") << ", had an error. HLBA: 0x" << std::hex << mLba
                          << " Len: 0x" << mLength << std::dec << std::endl;
    }
    if (isRead()) {
        mReadTiming.sample();
    }
    if (!isHold()) {
        USBTransport::GetInstance()->ForgetLastRead(this);
        mDataWindow.clear();
        delete this;
    }
}

void USBHostRequest::protoRelease() {
    traceEntry("protoRelease");
    // Writes are never made the last read here, so no holdoff is needed to free one.
    if (isWrite()) {
        delete this;
        if (tracing(hrmTraceVRBMFlow)) {
            hrmTraceVRBMFlow << "<<<< USBHostRequest::protoRelease\n";
        }
        return;
    }
    USBTransport* const transport = USBTransport::GetInstance();
    transport->TakeIoHoldoff();
    // Compared under the holdoff because a receiver may be replacing the last read. If it is still
    // this record, clearing the hold lets the later cleanup free it; deleting it here would leave
    // the transport with a dangling pointer.
    if (transport->LastRead() == this) {
        mFlags &= ~uint32_t(kHold);
        transport->GiveIoHoldoff();
        return;
    }
    transport->GiveIoHoldoff();
    mDataWindow.clear();
    delete this;
}
