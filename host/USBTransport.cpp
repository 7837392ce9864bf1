#include "host/USBTransport.h"

#include <algorithm>
#include <cerrno>
#include <ostream>

#include "host/ReadBufferPool.h"
#include "host/USBHostRequest.h"
#include "host/UsbQueue.h"
#include "platform/MessageQueues.h"
#include "platform/SharedData.h"
#include "platform/Syscalls.h"
#include "platform/WritePartition.h"
#include "util/Assert.h"
#include "util/DataWindow.h"
#include "util/HexPrint.h"
#include "util/MemoryPool.h"
#include "util/OsWrappers.h"
#include "util/Trace.h"
#include "util/Traces.h"

namespace {

constexpr int kRegionOptions = 0;
constexpr MMU_ATTR kRegionAttributes = 347;
constexpr int kQueueMessages = 2;
constexpr size_t kQueueMessageBytes = 0x40000;

bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}

void* openDriverRegion(char const* name, size_t size) {
    void* address = nullptr;
    if (sdOpen(name, kRegionOptions, 0, size, 0, kRegionAttributes, &address) == nullptr) {
        return nullptr;
    }
    return address;
}

uint32_t wireAddress(unsigned char const* p) {
    return uint32_t(reinterpret_cast<uintptr_t>(p));
}

bool inArena(unsigned char const* p, unsigned long length) {
    auto const at = reinterpret_cast<uintptr_t>(p);
    return at >= kArenaBase && at <= kArenaEnd && length <= kArenaEnd - at;
}

// Whether every piece of the window can go into the list as it lies.
bool describableInPlace(DataWindow& window) {
    unsigned char* p = nullptr;
    unsigned long length = 0;
    uint32_t pieces = 0;
    for (auto it = window.begin(p, length); !it.AtEnd(); it.GetNext(p, length)) {
        if (++pieces > kUsbSgMaxEntries || !inArena(p, length)) {
            return false;
        }
    }
    return true;
}

}  // namespace

USBTransport* USBTransport::GetInstance() {
    static USBTransport* const instance = new USBTransport;
    return instance;
}

USBTransport::USBTransport() {
    pSgList = static_cast<UsbSgList*>(openDriverRegion("/usbSgList", kUsbSgListBytes));
    if (pSgList == nullptr) {
        reportPtrAssertion("usbtran", __LINE__, "USBTransport", "sgLoc", pSgList, "asserted to be ",
                           "!=", "0", nullptr);
    }
    auto* region = static_cast<UsbCmdRespRegion*>(openDriverRegion("/usbCmdResp", kUsbCmdRespBytes));
    pRequestRing = region != nullptr ? &region->request : nullptr;
    pResponseRing = region != nullptr ? &region->response : nullptr;
    if (pRequestRing == nullptr) {
        reportPtrAssertion("usbtran", __LINE__, "USBTransport", "sharedReqQLoc", pRequestRing,
                           "asserted to be ", "!=", "0", nullptr);
    }
    if (pResponseRing == nullptr) {
        reportPtrAssertion("usbtran", __LINE__, "USBTransport", "sharedResponseQ", pResponseRing,
                           "asserted to be ", "!=", "0", nullptr);
    }
    UsbQueueInitRequestQueue(pRequestRing);
    UsbQueueInitResponseQueue(pResponseRing);
    vxworks_binary_init(&mIoHoldoffSem);
    vxworks_mutex_init(&mResponseRingLock, "mUsbResponseRing");
}

void USBTransport::profileShow(std::ostream&) {}

MSG_Q_ID USBTransport::fromDriverQueue() {
    if (mFromRtpQ == nullptr) {
        mFromRtpQ = msgQOpen("/tdFromRtpQ", kQueueMessages, kQueueMessageBytes, MSG_Q_PRIORITY, 0, nullptr);
    }
    return mFromRtpQ;
}

// One message to the driver, waiting forever for room; a failed send traces `failure` and the
// errno and is fatal in `function`.
void USBTransport::sendToDriver(void const* message, size_t bytes, char const* failure,
                                char const* function) {
    if (msgQSend(fromDriverQueue(), static_cast<char const*>(message), bytes, WAIT_FOREVER, MSG_PRI_NORMAL) ==
        OK) {
        return;
    }
    int const error = errno;
    if (tracing(hrmTraceErrorFlow)) {
        hrmTraceErrorFlow << failure << error << std::endl;
    }
    reportUnaryAssertion("usbtran", __LINE__, function, "0");
}

void USBTransport::sendResponse(tdCmdResp* response) {
    if (tracing(hrmTraceVRBHFlow)) {
        hrmTraceVRBHFlow << ">>> USBTransport::sendResponse: this=" << this << ", response=" << response
                         << ", status=" << response->status << std::endl;
    }
    sendToDriver(
        response, sizeof *response,
        "USBTransport::sendResponse: Failed to send response on tdFromRtpQ queue, errno=", "sendResponse");
    if (tracing(hrmTraceVRBHFlow)) {
        hrmTraceVRBHFlow << "<<< USBTransport::sendResponse:\n";
    }
}

void USBTransport::sendSgListReady() {
    uint32_t const ready = kTdSgListReady;
    sendToDriver(
        &ready, sizeof ready,
        "USBTransport::protoResponse: Failed to send payload on tdFromRtpQ queue, errno=", "protoResponse");
}

int USBTransport::freeWriteBuffer(unsigned char* buffer, unsigned long length) {
    return os::syscall(sysno::kWriteBufferRelease, buffer, length);
}

void USBTransport::TakeIoHoldoff() {
    semTake(mIoHoldoffSem, WAIT_FOREVER);
}

void USBTransport::GiveIoHoldoff() {
    semGive(mIoHoldoffSem);
}

void USBTransport::MakeLastRead(USBHostRequest* request) {
    if (mLastRead != request) {
        DropLastRead();
        mLastRead = request;
    }
}

void USBTransport::ForgetLastRead(USBHostRequest* request) {
    if (mLastRead == request) {
        mLastRead = nullptr;
    }
}

void USBTransport::DropLastRead() {
    USBHostRequest* const last = mLastRead;
    if (last == nullptr) {
        return;
    }
    mLastRead = nullptr;
    if ((last->mFlags & ClientRequest::kAnswered) == 0 || last->isHold()) {
        last->mFlags |= ClientRequest::kAbandoned;
        return;
    }
    last->mDataWindow.clear();
    delete last;
}

tdCmdResp* USBTransport::ClaimResponseSlot() {
    vxworks_lock(&mResponseRingLock);
    return UsbQueueWaitResponseInsertPoint(pResponseRing);
}

void USBTransport::PublishResponseSlot() {
    UsbQueueFinishResponseInsert(pResponseRing, sizeof(tdCmdResp));
    semGive(SharedResponseSem);
    vxworks_unlock(&mResponseRingLock);
}

void USBTransport::AbandonResponseSlot() {
    vxworks_unlock(&mResponseRingLock);
}

uint32_t USBTransport::DescribeReadData(DataWindow& window, char const* elementTrace) {
    if (!describableInPlace(window)) {
        copyIntoReadBuffers(window);
    }
    unsigned char* p = nullptr;
    unsigned long length = 0;
    uint32_t entries = 0;
    for (auto it = window.begin(p, length); !it.AtEnd(); it.GetNext(p, length), ++entries) {
        if (tracing(hrmTraceVRBHFlow)) {
            hrmTraceVRBHFlow << elementTrace << entries << " with buffer base "
                             << HexPrint(wireAddress(p), true) << ", length=" << length << std::endl;
        }
        usbSgListSetEntry(pSgList, entries, uint32_t(length), wireAddress(p));
    }
    usbSgListSetCount(pSgList, entries);
    return entries;
}

// The copy lies in whole 32 KiB blocks of "/readbuffer": at most 16 for the largest read.
void USBTransport::copyIntoReadBuffers(DataWindow& window) {
    MemoryPool* const pool = ReadBufferPool();
    unsigned long const length = window.GetLength();
    unsigned long const blockBytes = pool->mEntrySize;
    DataStore* const store = pool->GetBlocks((length + blockBytes - 1) / blockBytes);
    unsigned long offset = 0;
    for (DataBlock& block : store->mStore) {
        unsigned long const bytes = std::min(blockBytes, length - offset);
        DataWindow piece(window, offset, bytes);
        DataBuffer flat{uint32_t(bytes), block.GetData()};
        piece.Read(flat);
        offset += bytes;
    }
    DataWindow copy;
    copy.InitializeAndTransferStore(store, 0, length);
    window = copy;
}
