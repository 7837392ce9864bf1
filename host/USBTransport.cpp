/*
 * Carries commands, answers and read data between this process and the transport driver over two
 * message queues, two shared rings, a shared scatter-gather list and system calls. Commands come
 * in through receiveCommand on the normal path or takeRingCommand on the fast path; answers leave
 * through sendResponse or through a response ring slot that is claimed and then published. Read
 * data travels in neither: DescribeReadData lists its addresses, and the record behind the list
 * stays the last read until it is replaced, forgotten or dropped. Initialize has to open the
 * command queue before the receivers that use it start.
 */
#include "host/USBTransport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>

#include "host/ReadBufferPool.h"
#include "host/USBHostRequest.h"
#include "host/UsbQueue.h"
#include "platform/Clock.h"
#include "platform/MessageQueues.h"
#include "platform/SharedData.h"
#include "platform/Syscalls.h"
#include "platform/Tasks.h"
#include "platform/WritePartition.h"
#include "util/Assert.h"
#include "util/DataWindow.h"
#include "util/DrivePackInfo.h"
#include "util/HexPrint.h"
#include "util/MemoryPool.h"
#include "util/OsWrappers.h"
#include "util/Trace.h"
#include "util/Traces.h"

namespace {

constexpr int kRegionOptions = 0;
constexpr MMU_ATTR kRegionAttributes = 347;
// Both queues are opened with this shape: two messages deep, each message up to 0x40000 bytes (256
// KiB).
constexpr int kQueueMessages = 2;
constexpr size_t kQueueMessageBytes = 0x40000;

constexpr int kReceiverPriority = 100;
constexpr size_t kReceiverStack = 8192;
constexpr int kMediaBounceSeconds = 5;
constexpr size_t kSerialBytes = 256;

// 0x6901's states and 0x6907's commands.
constexpr uint32_t kStateEnabled = 0;
constexpr uint32_t kStateDisabled = 1;
constexpr uint32_t kStateSerialNumber = 2;
constexpr uint32_t kStateMediaAccessible = 3;
constexpr uint32_t kStateMediaInaccessible = 4;
// These four belong to the command call and overlap the state numbers above: 2 is the serial
// number in one set and "allowed" in the other, so a constant must go only to its own call.
constexpr uint32_t kForcedOn = 0;
constexpr uint32_t kForcedOff = 1;
constexpr uint32_t kAllowed = 2;
constexpr uint32_t kNotAllowed = 3;

bool tracing(Trace& trace) {
    return Trace::IsEnabled() && trace.IsTracing();
}

void traceError(char const* text) {
    if (tracing(hrmTraceErrorFlow)) {
        hrmTraceErrorFlow << text << std::endl;
    }
}

// The error number arrives by value, so the caller has read errno before any stream output here
// can change it.
void traceError(char const* text, int error) {
    if (tracing(hrmTraceErrorFlow)) {
        hrmTraceErrorFlow << text << error << std::endl;
    }
}

// sdOpen delivers the mapping through its last argument, so its own result serves only as the
// success test; a failed open gives null.
void* openDriverRegion(char const* name, size_t size) {
    void* address = nullptr;
    if (sdOpen(name, kRegionOptions, 0, size, 0, kRegionAttributes, &address) == nullptr) {
        return nullptr;
    }
    return address;
}

// Keeps the low 32 bits only, which is the whole address just for memory below 4 GiB; this is why
// DescribeReadData checks its pieces with inArena first.
uint32_t wireAddress(unsigned char const* p) {
    return uint32_t(reinterpret_cast<uintptr_t>(p));
}

bool inArena(unsigned char const* p, unsigned long length) {
    auto const at = reinterpret_cast<uintptr_t>(p);
    // The length is compared with the room left rather than added to the address, so a huge length
    // cannot wrap round and pass. A piece that ends exactly at kArenaEnd is accepted.
    return at >= kArenaBase && at <= kArenaEnd && length <= kArenaEnd - at;
}

// Whether every piece of the window can go into the list as it lies.
bool describableInPlace(DataWindow& window) {
    unsigned char* p = nullptr;
    unsigned long length = 0;
    uint32_t pieces = 0;
    for (auto it = window.begin(p, length); !it.AtEnd(); it.GetNext(p, length)) {
        // Counting before comparing lets exactly kUsbSgMaxEntries pieces through and refuses the
        // next one; a single piece outside the arena is enough to force the copy of the whole
        // window.
        if (++pieces > kUsbSgMaxEntries || !inArena(p, length)) {
            return false;
        }
    }
    return true;
}

}  // namespace

USBTransport* USBTransport::GetInstance() {
    // The language runs this initialiser once even when several tasks arrive together; the later
    // ones wait until the constructor has finished.
    static USBTransport* const instance = new USBTransport;
    return instance;
}

USBTransport::USBTransport() {
    pSgList = static_cast<UsbSgList*>(openDriverRegion("/usbSgList", kUsbSgListBytes));
    if (pSgList == nullptr) {
        reportPtrAssertion("usbtran", __LINE__, "USBTransport", "sgLoc", pSgList, "asserted to be ",
                           "!=", "0", nullptr);
    }
    // One region holds both rings, so a failed open leaves both pointers null and the two checks
    // below report it.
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
    // Both semaphores are made here, not in Initialize, so they exist as soon as the instance can
    // be reached.
    vxworks_binary_init(&mIoHoldoffSem);
    vxworks_mutex_init(&mResponseRingLock, "mUsbResponseRing");
}

StatusCode USBTransport::Initialize() {
    if (mInitialised) {
        traceError("USBTransport::initialize: ERROR called > 1 times!");
        return StatusCode::InitFailed;
    }
    // The order matters: the normal-path receiver waits on mToRtpQ from its first call, so the
    // queues must be open before it is spawned.
    if (!openQueues() || !startReceivers()) {
        return StatusCode::InitFailed;
    }
    // Set only after both steps succeeded; from then on another call is refused at the top.
    mInitialised = true;
    if (tracing(hrmTraceVRBMFlow)) {
        hrmTraceVRBMFlow << "<<<< USBTransport::initialize\n";
    }
    return StatusCode::Success;
}

bool USBTransport::openQueues() {
    mToRtpQ = msgQOpen("/tdToRtpQ", kQueueMessages, kQueueMessageBytes, MSG_Q_PRIORITY, 0, nullptr);
    if (mToRtpQ == nullptr) {
        traceError("USBTransport::Initialize: Failed to open tdToRtpQ queue, errno=", errno);
        return false;
    }
    if (fromDriverQueue() == nullptr) {
        traceError("USBTransport::Initialize: Failed to open tdFromRtpQ queue, errno=", errno);
        return false;
    }
    return true;
}

// The normal-path receiver, the fast path's semaphores, then the fast-path receiver.
bool USBTransport::startReceivers() {
    mReceiverTask = taskSpawn("USBtxShim", kReceiverPriority, VX_FP_TASK, kReceiverStack, USBtxShimThread);
    if (mReceiverTask == TASK_ID(ERROR)) {
        traceError("HRManager::Initialise: Fatal error spawning 'up' task, errno=", errno);
        return false;
    }
    // The fast-path receiver sleeps on SharedCommandSem whenever the request ring is empty, so the
    // semaphores must exist before its task is spawned below.
    if (CreateDataFastPathSemaphores() != 1) {
        traceError("HRManager::Initialise: Fatal error creating shared semaphores for FAST PATH!");
        return false;
    }
    mReceiverTask = taskSpawn("USBtxData", kReceiverPriority, VX_FP_TASK, kReceiverStack, USBtxDataThread);
    if (mReceiverTask == TASK_ID(ERROR)) {
        traceError("HRManager::Initialise: Fatal error spawning 'up' task, errno=", errno);
        return false;
    }
    return true;
}

StatusCode USBTransport::call(int number, uintptr_t a1, uintptr_t a2, uintptr_t a3) const {
    // A result of zero is success; every other value becomes InternalError, so callers cannot tell
    // the driver's reasons apart.
    return os::syscall(number, a1, a2, a3) == 0 ? StatusCode::Success : StatusCode::InternalError;
}

StatusCode USBTransport::reportState(uint32_t state, uint32_t argument) {
    return call(sysno::kTransportState, state, argument);
}

StatusCode USBTransport::transportEnable(bool allow) {
    StatusCode const status = reportState(allow ? kStateEnabled : kStateDisabled);
    // A refused call leaves the flag at its former value, which mediaAccess later reads to decide
    // whether to bounce.
    if (status == StatusCode::Success) {
        mTransportEnabled = allow;
    }
    return status;
}

StatusCode USBTransport::forceTransportEnable(bool allow) {
    StatusCode const status = call(sysno::kTransportCommand, allow ? kForcedOn : kForcedOff);
    if (status == StatusCode::Success) {
        mTransportEnabled = allow;
    }
    return status;
}

StatusCode USBTransport::fakeTransportEnable(bool allow) {
    return call(sysno::kTransportCommand, allow ? kAllowed : kNotAllowed);
}

StatusCode USBTransport::mediaAccess(bool allow) {
    if (mTransportEnabled) {
        (void)transportEnable(false);  // a bounce: the transport is enabled again just below
        // Blocks the calling task for the whole bounce: at 60 ticks a second this is 300 ticks.
        // With the transport disabled there is no wait.
        taskDelay(kMediaBounceSeconds * sysClkRateGet());
        (void)transportEnable(true);  // the state kept is the one asked for; a refusal is traced by the call
    }
    return reportState(allow ? kStateMediaAccessible : kStateMediaInaccessible);
}

StatusCode USBTransport::serSerial(unsigned long number) {
    return reportState(kStateSerialNumber, uint32_t(number));
}

StatusCode USBTransport::setMaxLun(unsigned char max) {
    // The largest value accepted is 15. The cast in the trace makes the value print as a number,
    // since an unsigned char would print as a character.
    if (max >= kMaxLuns) {
        if (tracing(hrmTraceErrorFlow)) {
            hrmTraceErrorFlow << "USBTransport::setMaxLun: new max > " << kMaxLuns << " at " << unsigned(max)
                              << std::endl;
        }
        return StatusCode::InternalError;
    }
    return call(sysno::kSetLunCount, max);
}

StatusCode USBTransport::setMaxLba(unsigned char lun, unsigned long long maxLba) {
    if (lun >= kMaxLuns) {
        if (tracing(hrmTraceErrorFlow)) {
            hrmTraceErrorFlow << "USBTransport::setMaxLba: lun grater than " << kMaxLuns << " at "
                              << unsigned(lun) << std::endl;
        }
        return StatusCode::InternalError;
    }
    // The limit is applied before the split. The call takes the address as two 32-bit halves, high
    // first: 0x100000005 goes as 1 and 5.
    maxLba = std::min<unsigned long long>(maxLba, SystemDrivePackInfo.mMaxLBA);
    return call(sysno::kSetLunSize, lun, uint32_t(maxLba >> 32), uint32_t(maxLba));
}

StatusCode USBTransport::getSerialNum(char* buffer, int length) const {
    if (length < 1) {
        return StatusCode::InternalError;
    }
    // The call fills a local buffer of full size, so a caller's shorter buffer is never written
    // past its end; starting from zeros gives the caller an empty string if nothing is filled in.
    char serial[kSerialBytes] = {};
    StatusCode const status = call(sysno::kSerialNumber, reinterpret_cast<uintptr_t>(serial));
    // A length of 20 copies 20 bytes and then overwrites index 19 with the zero; a length of 300
    // copies 256 and ends at index 255.
    size_t const copied = std::min(size_t(length), kSerialBytes);
    std::memcpy(buffer, serial, copied);
    buffer[copied - 1] = '\0';
    return status;
}

StatusCode USBTransport::getBattBootState(bool& on) const {
    uint32_t state = 0;
    StatusCode const status = call(sysno::kBatteryAtBoot, reinterpret_cast<uintptr_t>(&state));
    if (status == StatusCode::Success) {
        // Only the value 1 counts as on; any other state reads as off.
        on = state == 1;
    }
    return status;
}

void USBTransport::profileShow(std::ostream&) {}

void USBTransport::receiveCommand(TD_COMMAND_BLOCK& block) {
    for (;;) {
        // One byte longer than a block, because msgQReceive cuts a long message to the buffer and
        // returns the cut size. A 40-byte message gives 33 here and is rejected, where an exact
        // buffer would make it look like a valid 32.
        uint8_t message[sizeof block + 1];
        int const received =
            msgQReceive(mToRtpQ, reinterpret_cast<char*>(message), sizeof message, WAIT_FOREVER);
        if (received == int(sizeof block)) {
            std::memcpy(&block, message, sizeof block);
            return;
        }
        // Saved at once, since the trace output below may change errno.
        int const error = errno;
        if (tracing(hrmTraceErrorFlow)) {
            hrmTraceErrorFlow << "USBHostRequest::rxCmd: Failed to receive on tdToRtpQ queue, errno=" << error
                              << std::endl;
            hrmTraceErrorFlow << "usbtran, error, sizeof(TD_COMMAND_BLOCK) = " << sizeof block
                              << ", rv = " << received << ": dropped" << std::endl;
        }
        // A message of the wrong size has already been taken off the queue, so only a failed
        // receive needs the pause before the next try.
        if (received < 0) {
            taskDelay(1);  // a failing queue is not spun on
        }
    }
}

bool USBTransport::receiveMessage(uint8_t* buffer, size_t bytes, int ticks) {
    // The extra byte exposes an overlong message as in receiveCommand, so the caller's buffer must
    // have room for it.
    int const received = msgQReceive(mToRtpQ, reinterpret_cast<char*>(buffer), bytes + 1, ticks);
    // The sign is tested first: -1 converted to size_t would be a very large number.
    return received >= 0 && size_t(received) == bytes;
}

void USBTransport::takeRingCommand(TD_COMMAND_BLOCK& block) {
    TD_COMMAND_BLOCK* slot = nullptr;
    // The ring is asked again after each take, so a give left over from a command already consumed
    // costs just one more turn of the loop.
    while (UsbQueueGetNextRequest(pRequestRing, slot) == 0) {
        semTake(SharedCommandSem, WAIT_FOREVER);
    }
    // Copied out so that the caller works on its own block, not on shared ring memory.
    block = *slot;
}

MSG_Q_ID USBTransport::fromDriverQueue() {
    // A failed open leaves the member null, so the next call tries again.
    if (mFromRtpQ == nullptr) {
        mFromRtpQ = msgQOpen("/tdFromRtpQ", kQueueMessages, kQueueMessageBytes, MSG_Q_PRIORITY, 0, nullptr);
    }
    return mFromRtpQ;
}

// One message to the driver, waiting forever for room; a failed send traces `failure` and the
// errno and is fatal in `function`.
void USBTransport::sendToDriver(void const* message, size_t bytes, char const* failure,
                                char const* function) {
    // msgQSend copies the message into the queue, so callers may pass a local variable, as
    // sendSgListReady does.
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
    // A binary semaphore has no owner and does not nest: a task that takes it twice without a give
    // blocks itself for ever.
    semTake(mIoHoldoffSem, WAIT_FOREVER);
}

void USBTransport::GiveIoHoldoff() {
    semGive(mIoHoldoffSem);
}

void USBTransport::MakeLastRead(USBHostRequest* request) {
    // Naming the same record again must change nothing; without this test the record would be
    // dropped and then kept as a dangling pointer.
    if (mLastRead != request) {
        DropLastRead();
        mLastRead = request;
    }
}

void USBTransport::ForgetLastRead(USBHostRequest* request) {
    // Does nothing when another record has since become the last read, so a record on its way out
    // cannot clear its successor.
    if (mLastRead == request) {
        mLastRead = nullptr;
    }
}

void USBTransport::DropLastRead() {
    USBHostRequest* const last = mLastRead;
    if (last == nullptr) {
        return;
    }
    // Cleared before either outcome, so the member never points at a record that is freed here or
    // left to someone else.
    mLastRead = nullptr;
    // Such a record is still in use elsewhere, and deleting it now would leave that user with
    // freed memory; the mark passes the duty to free it on.
    if ((last->mFlags & ClientRequest::kAnswered) == 0 || last->isHold()) {
        last->mFlags |= ClientRequest::kAbandoned;
        return;
    }
    last->mDataWindow.clear();
    delete last;
}

tdCmdResp* USBTransport::ClaimResponseSlot() {
    // The lock stays held on return, so each claim must be followed by exactly one publish or
    // abandon. While the ring is full, other producers wait behind this one.
    vxworks_lock(&mResponseRingLock);
    return UsbQueueWaitResponseInsertPoint(pResponseRing);
}

void USBTransport::PublishResponseSlot() {
    // The slot is finished before the semaphore is given, so a woken consumer finds it in the
    // ring; the lock goes last, keeping the next producer off the insert point until then.
    UsbQueueFinishResponseInsert(pResponseRing, sizeof(tdCmdResp));
    semGive(SharedResponseSem);
    vxworks_unlock(&mResponseRingLock);
}

void USBTransport::AbandonResponseSlot() {
    vxworks_unlock(&mResponseRingLock);
}

uint32_t USBTransport::DescribeReadData(DataWindow& window, char const* elementTrace) {
    // Decided for the whole window before the first entry is written, so the list never mixes
    // original pieces with copied ones.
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
    // Written after the entries it covers; an empty window gives a count of zero.
    usbSgListSetCount(pSgList, entries);
    return entries;
}

// The copy lies in whole 32 KiB blocks of "/readbuffer": at most 16 for the largest read.
void USBTransport::copyIntoReadBuffers(DataWindow& window) {
    MemoryPool* const pool = ReadBufferPool();
    unsigned long const length = window.GetLength();
    unsigned long const blockBytes = pool->mEntrySize;
    // Rounds up to whole blocks: 100000 bytes in 32768-byte blocks need 4, the last of them
    // holding 1696.
    DataStore* const store = pool->GetBlocks((length + blockBytes - 1) / blockBytes);
    unsigned long offset = 0;
    for (DataBlock& block : store->mStore) {
        unsigned long const bytes = std::min(blockBytes, length - offset);
        DataWindow piece(window, offset, bytes);
        DataBuffer flat{uint32_t(bytes), block.GetData()};
        (void)piece.Read(flat);  // the pieces are the store's block size
        offset += bytes;
    }
    DataWindow copy;
    copy.InitializeAndTransferStore(store, 0, length);
    // The old window is the source of every piece read above, so it is replaced only once the copy
    // is complete.
    window = copy;
}
