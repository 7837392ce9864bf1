// The receiving half of the transport's request record: the two receiver tasks and what they do
// with each command block (host/USBHostRequest.h).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <vector>

#include "host/HRManager.h"
#include "host/J1Tag.h"
#include "host/LostWrites.h"
#include "host/TopEnd.h"
#include "host/USBHostRequest.h"
#include "host/USBTransport.h"
#include "host/WJMemoryPool.h"
#include "host/WriteJournal.h"
#include "platform/Semaphores.h"
#include "platform/Tasks.h"
#include "platform/WritePartition.h"
#include "util/DataStore.h"
#include "util/Trace.h"
#include "util/Traces.h"

namespace {

constexpr int kFastPathPollTicks = 6;
// A CDB and its payload follow their block at once; a generous bound, so that a malformed stream
// cannot hold the normal path for ever.
constexpr int kMessageWaitTicks = 600;
constexpr uint32_t kBlockBytes = 512;

bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}

uint32_t wholeBlocks(uint32_t bytes) {
    return std::max(kBlockBytes, (bytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes);
}

unsigned char* processAddress(uint32_t address) {
    return reinterpret_cast<unsigned char*>(uintptr_t(address));
}

// The next message of a management command, which must be `bytes` long (at most the management
// limit): false, with the error traced, when it is larger, missing or of another size. A message
// that came is consumed either way, so the stream stays in step with the driver.
bool receiveManagementPart(uint32_t bytes, std::vector<uint8_t>& into, char const* what) {
    USBTransport* const transport = USBTransport::GetInstance();
    bool received = false;
    if (bytes <= HRManager::MAX_INTERNAL_MGMT_IO) {
        into.resize(size_t(bytes) + 1);
        received = transport->receiveMessage(into.data(), bytes, kMessageWaitTicks);
        into.resize(bytes);
    } else {
        uint8_t scrap = 0;
        transport->receiveMessage(&scrap, 0, kMessageWaitTicks);
    }
    if (!received && tracing(hrmTraceErrorFlow)) {
        hrmTraceErrorFlow << "USBHostRequest::rxCmd: Failed to receive " << what << bytes
                          << " bytes on tdToRtpQ queue, errno=" << errno << std::endl;
    }
    return received;
}

// Looked at every few ticks at most: the load's give ends the wait at once.
void waitForFastPath(HRManager const& hrm) {
    while (!hrm.fastPathReady()) {
        (void)semTake(hrm.fastPathSemaphore(), kFastPathPollTicks);  // a time-out only means: look again
    }
}

void copyIntoBlock(DataBlock& block, std::vector<uint8_t> const& bytes) {
    std::memcpy(block.GetData(), bytes.data(), bytes.size());
    std::memset(block.GetData() + bytes.size(), 0, block.GetLength() - bytes.size());
}

}  // namespace

int USBtxShimThread() {
    for (;;) {
        (new USBHostRequest)->rxCmd();
    }
}

int USBtxDataThread() {
    semTake(SharedResponseSem, WAIT_FOREVER);
    for (;;) {
        (new USBHostRequest)->rxDataCmd();
    }
}

void USBHostRequest::rxCmd() {
    mFlags |= kFromTransport;
    USBTransport* const transport = USBTransport::GetInstance();
    TD_COMMAND_BLOCK cmd;
    transport->receiveCommand(cmd);
    traceStart("rxCmd");
    if (tdIsLinkNotice(cmd.flags)) {
        linkNotice(cmd);
        return;
    }
    if ((cmd.flags & kTdSyncCache) != 0) {
        syncCache(cmd);
        return;
    }
    if (tdIsAbortNotice(cmd.flags)) {
        endLastRead(nullptr, nullptr);
        delete this;
        return;
    }
    fill(cmd);
    bool const write = (cmd.flags & kTdWrite) != 0;
    bool const read = !write && (cmd.flags & kTdRead) != 0;
    if (read) {
        mReadTiming.start();
        mFlags |= kRead;
    }
    endLastRead("USBHostRequest::rxCmd: cleaning up last read I/O on ", read && validLun() ? this : nullptr);
    if (write) {
        if (acceptWriteBuffer(cmd, "rxCmd")) {
            countWrite();
            createWriteStore();
            stage("rxCmd");
        }
    } else if (read) {
        if (validLun()) {
            stage("rxCmd");
        } else {
            refuse(StatusCode::InternalError, "rxCmd");
        }
    } else if ((cmd.flags & kTdManagement) != 0) {
        stageManagement(cmd);
    } else {
        if (tracing(hrmTraceErrorFlow)) {
            hrmTraceErrorFlow << "USBHostRequest::rxCmd: Unknown command type, cmd.flags=0x" << std::hex
                              << cmd.flags << std::dec << std::endl;
        }
        refuse(StatusCode::InternalError, "rxCmd");
    }
}

void USBHostRequest::rxDataCmd() {
    mFlags |= kFromTransport | kFastPath;
    mResidual = 0;
    mReserved = 0;
    HRManager* const hrm = HRManager::GetInstance();
    waitForFastPath(*hrm);
    TD_COMMAND_BLOCK cmd;
    USBTransport::GetInstance()->takeRingCommand(cmd);
    // A command taken while the pack was being unloaded waits in its slot too: the fast path
    // serves nothing while it is not ready.
    waitForFastPath(*hrm);
    traceStart("rxDataCmd");
    if (tdIsAbortNotice(cmd.flags)) {
        endLastRead(nullptr, nullptr);
        delete this;
        return;
    }
    fill(cmd);
    if ((cmd.flags & kTdSyncCache) != 0) {
        mFlags |= kSyncCache;
    }
    if ((cmd.flags & kTdWrite) != 0) {
        if (!acceptWriteBuffer(cmd, "rxDataCmd")) {
            return;
        }
        // Counted before admission is read: a SYNC CACHE after the early answer, and a stop that
        // closes admission, wait for it (HRManager::CloseAdmission).
        countWrite();
        if (!TopEnd::GetInstance()->inOneAtATimeMode() && hrm->packReady() &&
            mLength <= HRManager::MAX_INTERNAL_IO) {
            mFlags |= kAnsweredEarly;
            LostWrites::GetInstance()->answered(*this);
            protoFastPathResponse(true);
        }
        createWriteStore();
        stage("rxDataCmd");
        return;
    }
    // Only reads and writes come this way: anything else (a SYNC CACHE among them) is refused
    // rather than served as a read, which would report a flush that never happened.
    if ((cmd.flags & kTdRead) == 0) {
        if (tracing(hrmTraceErrorFlow)) {
            hrmTraceErrorFlow << "USBHostRequest::rxDataCmd: Unknown command type, cmd.flags=0x" << std::hex
                              << cmd.flags << std::dec << std::endl;
        }
        refuse(StatusCode::InternalError, "rxDataCmd");
        return;
    }
    mReadTiming.start();
    mFlags |= kRead;
    bool const valid = validLun();
    endLastRead("USBHostRequest::rxDataCmd: cleaning up last read I/O on ", valid ? this : nullptr);
    if (valid) {
        stage("rxDataCmd");
    } else {
        refuse(StatusCode::InternalError, "rxDataCmd");
    }
}

void USBHostRequest::traceStart(char const* operation) {
    if (tracing(hrmTraceVRBMFlow)) {
        hrmTraceVRBMFlow << "USBHostRequest::" << operation << ": starting to process trans = 0x" << std::hex
                         << mIOTracker.getID() << std::dec << ", this = 0x" << static_cast<void*>(this)
                         << std::endl;
    }
}

void USBHostRequest::fill(TD_COMMAND_BLOCK const& cmd) {
    mLba = cmd.lba();
    mTransactionId = cmd.transId;
    mLength = cmd.length;
    mReceivedLength = cmd.length;
    mResidual = 0;
    mReserved = 0;
    mPayloadBytes = 0;
    mLun = cmd.lun;
    mInitiator = cmd.initiatorId();
    if ((cmd.flags & kTdPassThrough) != 0) {
        mFlags |= kPassThrough;
    }
}

void USBHostRequest::linkNotice(TD_COMMAND_BLOCK const& cmd) {
    bool const up = (cmd.flags & kTdLinkUp) != 0;
    if (tracing(hrmTraceInfoFlow)) {
        hrmTraceInfoFlow << "USBHostRequest::rxCmd: " << tdTransportKindName(cmd.lun)
                         << (up ? " Stack Connected" : " Stack Disconnected") << std::endl;
    }
    HRManager::GetInstance()->transportChange(up ? HRManager::transportUp : HRManager::transportDown);
    delete this;
}

// The wait for the staged writes and the disks' flush does not hold the I/O holdoff semaphore:
// the answers it waits for take it. The answer itself does, so that it never comes between a
// read's answer and its ready message. Staged writes were answered before their write-behind:
// one of this initiator's, answered before this SYNC CACHE came, that was lost and not yet
// reported fails it.
void USBHostRequest::syncCache(TD_COMMAND_BLOCK const& cmd) {
    if (tracing(hrmTraceVRBMFlow)) {
        hrmTraceVRBMFlow << "USBHostRequest::rxCmd: SyncCache - flushing J1 & disks" << std::endl;
    }
    LostWrites* const losses = LostWrites::GetInstance();
    uint64_t const covered = losses->lastAnswered();
    J1Tag::GetInstance()->WaitForJ1Empty();
    StatusCode const status = losses->report(cmd.initiatorId(), covered);
    if (status != StatusCode::Success && tracing(hrmTraceErrorFlow)) {
        hrmTraceErrorFlow << "USBHostRequest::rxCmd: SyncCache - a staged write was lost: " << status
                          << std::endl;
    }
    tdCmdResp response{0, status == StatusCode::Success ? 0 : -1, 0, status.GetCode(), cmd.transId};
    USBTransport* const transport = USBTransport::GetInstance();
    transport->TakeIoHoldoff();
    transport->sendResponse(&response);
    transport->GiveIoHoldoff();
    delete this;
}

// The driver has moved on from the last read: it ends as an abort ends it (one not yet answered,
// or held, is left to its server or holder, marked abandoned), never freed under its server.
// `next`, when given, becomes the last read.
void USBHostRequest::endLastRead(char const* cleanupTrace, USBHostRequest* next) {
    USBTransport* const transport = USBTransport::GetInstance();
    transport->TakeIoHoldoff();
    USBHostRequest* const last = transport->LastRead();
    if (last != nullptr && cleanupTrace != nullptr && tracing(hrmTraceVRBMFlow)) {
        hrmTraceVRBMFlow << cleanupTrace << static_cast<void*>(last) << std::endl;
    }
    transport->DropLastRead();
    if (next != nullptr) {
        transport->MakeLastRead(next);
    }
    transport->GiveIoHoldoff();
}

bool USBHostRequest::validLun() const {
    return mLun <= HRManager::GetInstance()->maxLun();
}

// A write's buffer and byte count, checked before anything refers to the buffer. A refused write
// is answered; its buffer goes back to the driver only when it is one the driver allocated.
bool USBHostRequest::acceptWriteBuffer(TD_COMMAND_BLOCK const& cmd, char const* operation) {
    mFlags |= kWrite;
    mWriteBytes = cmd.byteCount;
    mWriteBuffer = processAddress(cmd.writeBuffer);
    bool const allocated = writeBufferAllocated(cmd.writeBuffer, cmd.byteCount);
    bool const wellFormed = allocated && uint64_t(cmd.length) * kBlockBytes == cmd.byteCount && validLun();
    bool const poolReady = WriteJournal::GetInstance()->CurrentPool() != nullptr;
    if (wellFormed && poolReady) {
        return true;
    }
    if (allocated) {
        USBTransport::GetInstance()->freeWriteBuffer(mWriteBuffer, mWriteBytes);
    }
    refuse(wellFormed ? StatusCode::DiskNotReady : StatusCode::InternalError, operation);
    return false;
}

void USBHostRequest::countWrite() {
    mCountedWrite = true;
    J1Tag::GetInstance()->writeArrived();
}

void USBHostRequest::createWriteStore() {
    mDataStore = WriteJournal::GetInstance()->CurrentPool()->CreateStore(mWriteBuffer, mWriteBytes);
}

// A management command: its CDB (and payload) messages, then admission for "tMgmt".
void USBHostRequest::stageManagement(TD_COMMAND_BLOCK const& cmd) {
    mMgmtTiming.start();
    mFlags |= kMgmt;
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> payload;
    bool const withPayload = (cmd.flags & kTdNoPayload) == 0;
    bool received = receiveManagementPart(cmd.length, cdb, "management CDB of ");
    if (withPayload) {
        received = receiveManagementPart(cmd.byteCount, payload, "management payload of ") && received;
    }
    if (!received) {
        refuse(StatusCode::InternalError, "rxCmd");
        return;
    }
    mDataStore = new DataStore(1, wholeBlocks(cmd.length));
    copyIntoBlock(mDataStore->mStore.front(), cdb);
    if (withPayload) {
        mDataStore->add(1, wholeBlocks(cmd.byteCount));
        copyIntoBlock(mDataStore->mStore.back(), payload);
        mPayloadBytes = cmd.byteCount;
    }
    mFlags |= kValid;
    if (tracing(hrmTraceVRBMFlow)) {
        hrmTraceVRBMFlow << "USBHostRequest::rxCmd: Staging MANAGEMENT I/O with len = 0x" << std::hex
                         << mLength << std::dec << std::endl;
    }
    if (!putMgmtRequest()) {
        if (tracing(hrmTraceErrorFlow)) {
            hrmTraceErrorFlow << "USBHostRequest::rxCmd: Management I/O rejected by scheduler\n";
        }
        mDataStore->DecRef();
        mDataStore = nullptr;
        mStatus = StatusCode::InternalError;
        protoResponse();
    }
}

// A command block that cannot be served as it stands, answered with `status`.
void USBHostRequest::refuse(StatusCode status, char const* operation) {
    if (tracing(hrmTraceErrorFlow)) {
        hrmTraceErrorFlow << "USBHostRequest::" << operation << ": command refused, " << status
                          << ", transId = 0x" << std::hex << mTransactionId << ", lun = " << std::dec << mLun
                          << std::endl;
    }
    mStatus = status;
    protoResponse();
}

// A read or write offered for admission; a refused one is answered with the status admission set
// (a write's store goes first, which gives its buffer back).
void USBHostRequest::stage(char const* operation) {
    mFlags |= kValid;
    if (tracing(hrmTraceVRBMFlow)) {
        hrmTraceVRBMFlow << "USBHostRequest::" << operation << ": Staging " << (isRead() ? "READ" : "WRITE")
                         << " I/O with LBA = 0x" << std::hex << mLba << ", len = 0x" << mLength
                         << ", transId = 0x" << mIOTracker.getID() << std::dec << ", lun = " << mLun
                         << std::endl;
    }
    if (putRequest()) {
        return;
    }
    if (tracing(hrmTraceErrorFlow)) {
        hrmTraceErrorFlow << "USBHostRequest::" << operation << ": I/O rejected by scheduler\n";
    }
    if (isWrite() && mDataStore != nullptr) {
        mDataStore->DecRef();
        mDataStore = nullptr;
    }
    protoResponse();
}
