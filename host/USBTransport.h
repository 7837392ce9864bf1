// The process's end of the channel to the host transport driver (wire formats:
// platform/TransportWire.h): the driver's queues and shared regions (the regions opened, and both
// rings emptied, when the object is first reached), the two receiver tasks (normal path
// "USBtxShim", fast path "USBtxData", host/USBHostRequest.h), the wrappers of the driver's system
// calls (LUNs, highest LBAs, transport and media state, serial number, battery at boot, write
// buffers), the I/O holdoff semaphore with the transport's last read, the normal path's answer and
// ready messages, the response ring's producer side and the scatter-gather list. One instance
// (GetInstance), never destroyed.
//
// Concurrency: the I/O holdoff semaphore (binary, created full) guards mLastRead and the
// scatter-gather list, and keeps a read's answer and its ready message together on "/tdFromRtpQ";
// the receivers take it around their handling of the last read, and every answer but the early
// acknowledgement takes it. Several commands are in flight at once, so a read's answer and a
// write's early acknowledgement can be produced together: every producer of the response ring holds
// the response ring lock from its insert point until it publishes or abandons the slot. That lock
// is taken before the holdoff semaphore, never while holding it. The system-call wrappers may be
// called from any task; the transport-enabled flag is the last state one of them set.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>

#include "platform/TransportWire.h"
#include "platform/Types.h"
#include "util/StatusCode.h"

class DataWindow;
class USBHostRequest;

// The receiver tasks' entries: each loops for ever, one fresh record per command.
int USBtxShimThread();
int USBtxDataThread();

class USBTransport {
  public:
    // Builds the object on the first call: opens "/usbSgList" and "/usbCmdResp" (a missing one is a
    // fatal assertion naming "sgLoc", "sharedReqQLoc" or "sharedResponseQ") and empties both rings.
    static USBTransport* GetInstance();

    USBTransport(USBTransport const&) = delete;
    USBTransport& operator=(USBTransport const&) = delete;

    // Opens the driver's queues, starts both receivers and opens the fast path's semaphores (the
    // host request manager's start-up). InitFailed, with the failure on the error trace, when
    // called twice or a step fails.
    StatusCode Initialize();

    // System call 0x6901 with transport enabled (allow) or disabled; on success the flag keeps it.
    StatusCode transportEnable(bool allow);
    // System call 0x6907 with forced on (allow) or off; on success the flag keeps it.
    StatusCode forceTransportEnable(bool allow);
    // System call 0x6907 with allowed or not allowed; the flag is not touched.
    StatusCode fakeTransportEnable(bool allow);
    // Grants (allow) or withdraws the media (0x6901 states 3 and 4). An enabled transport is first
    // taken down for 5 seconds and brought back, so that the host sees the unit go and come back.
    StatusCode mediaAccess(bool allow);
    // The unit's serial number for the driver (0x6901 state 2).
    StatusCode serSerial(unsigned long number);
    // The highest LUN number the host sees (0x6900); above 15 InternalError without a call.
    StatusCode setMaxLun(unsigned char max);
    // A LUN's highest LBA (0x6909), lowered to the pack's when larger; a LUN above 15 gives
    // InternalError without a call.
    StatusCode setMaxLba(unsigned char lun, unsigned long long maxLba);
    // The serial number (0x6908) into buffer: min(length, 256) bytes, the last of them a zero,
    // copied even when the call fails (InternalError; the bytes are then zero). length >= 1.
    StatusCode getSerialNum(char* buffer, int length) const;
    // Whether the NVRAM battery was on at boot (0x690c); InternalError, on untouched, when unknown.
    StatusCode getBattBootState(bool& on) const;
    // The last state transportEnable or forceTransportEnable set.
    bool transportEnabled() const { return mTransportEnabled; }

    // The transfer profile (debug request 4): prints nothing.
    void profileShow(std::ostream& out);

    // The normal-path receiver's side of "/tdToRtpQ": the next 32-byte command block, waiting
    // forever; a message of another size has no transaction id to answer and is dropped with an
    // error trace.
    void receiveCommand(TD_COMMAND_BLOCK& block);
    // The next message, which must be `bytes` long, into buffer (bytes + 1 long), waiting up to
    // `ticks`: false when none came or it had another size (it is consumed either way).
    bool receiveMessage(uint8_t* buffer, size_t bytes, int ticks);
    // The fast-path receiver's side of the request ring: the next command block, taking
    // "/commandsem" while the ring is empty.
    void takeRingCommand(TD_COMMAND_BLOCK& block);

    // Sends one answer on "/tdFromRtpQ", waiting forever for room; a failed send is fatal. The
    // queue is opened here when the transport's initialisation has not opened it yet.
    void sendResponse(tdCmdResp* response);
    // The 4-byte message that tells the driver the scatter-gather list is complete; a failed send
    // is fatal.
    void sendSgListReady();
    // Gives a host write buffer back to the driver (system call 0x6905): the call's result.
    int freeWriteBuffer(unsigned char* buffer, unsigned long length);

    // The I/O holdoff semaphore.
    void TakeIoHoldoff();
    void GiveIoHoldoff();

    // The last read: the record whose data the scatter-gather list describes, kept until the driver
    // moves on. Each of these requires the I/O holdoff semaphore held.
    USBHostRequest* LastRead() const { return mLastRead; }
    // Makes `request` the last read, ending the one before it (DropLastRead).
    void MakeLastRead(USBHostRequest* request);
    // No last read any more if `request` is it.
    void ForgetLastRead(USBHostRequest* request);
    // Ends the last read as the driver's abort notice does: one not yet answered, or held, is
    // marked abandoned (its answer or its holder frees it); any other is emptied and freed.
    void DropLastRead();

    // The response ring's producer side. ClaimResponseSlot takes the response ring lock and answers
    // the insert point, waiting a tick at a time while the ring is full; PublishResponseSlot makes
    // the filled slot visible (length 20), gives "/responsesem" and releases the lock;
    // AbandonResponseSlot releases the lock leaving the slot to the next answer.
    tdCmdResp* ClaimResponseSlot();
    void PublishResponseSlot();
    void AbandonResponseSlot();

    // Writes the scatter-gather list of `window` (entries, then the count) and answers the entry
    // count; `elementTrace` begins each entry's trace line. A window of more pieces than the list
    // holds, or with a piece outside the 32-bit arena, is first copied into "/readbuffer" blocks
    // and replaced by the copy, so every entry is an address the driver can read. Requires the I/O
    // holdoff semaphore held.
    uint32_t DescribeReadData(DataWindow& window, char const* elementTrace);

    UsbRequestRing* RequestRing() const { return pRequestRing; }
    UsbResponseRing* ResponseRing() const { return pResponseRing; }
    UsbSgList* SgList() const { return pSgList; }

  private:
    static constexpr uint32_t kMaxLuns = 16;

    USBTransport();

    StatusCode call(int number, uintptr_t a1 = 0, uintptr_t a2 = 0, uintptr_t a3 = 0) const;
    StatusCode reportState(uint32_t state, uint32_t argument = 0);
    bool openQueues();
    bool startReceivers();
    MSG_Q_ID fromDriverQueue();
    void sendToDriver(void const* message, size_t bytes, char const* failure, char const* function);
    void copyIntoReadBuffers(DataWindow& window);

    MSG_Q_ID mToRtpQ = nullptr;    // "/tdToRtpQ"
    MSG_Q_ID mFromRtpQ = nullptr;  // "/tdFromRtpQ"
    bool mInitialised = false;
    std::atomic<bool> mTransportEnabled{false};
    USBHostRequest* mLastRead = nullptr;
    UsbSgList* pSgList = nullptr;
    UsbRequestRing* pRequestRing = nullptr;
    UsbResponseRing* pResponseRing = nullptr;
    TASK_ID mReceiverTask = 0;  // the receiver spawned last
    SEM_ID mIoHoldoffSem = nullptr;
    SEM_ID mResponseRingLock = nullptr;
};
