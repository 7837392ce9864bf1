// The process's end of the channel to the host transport driver (wire formats:
// platform/TransportWire.h). This form holds what the answers to the host need: the driver's two
// shared regions (opened, and both rings emptied, when the object is first reached), the I/O
// holdoff semaphore with the transport's last read, the normal path's answer and ready messages,
// the response ring's producer side, the scatter-gather list, and the return of write buffers.
// The receiver tasks, Initialize and the other system-call wrappers come with the host request
// manager. One instance (GetInstance), never destroyed.
//
// Concurrency: the I/O holdoff semaphore (binary, created full) guards mLastRead and the
// scatter-gather list; the receivers take it around their handling of the last read, and every
// answer but the early acknowledgement takes it. Several commands are in flight at once, so a read's
// answer and a write's early acknowledgement can be produced together: every producer of the
// response ring holds the response ring lock from its insert point until it publishes or abandons
// the slot. That lock is taken before the holdoff semaphore, never while holding it.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "platform/TransportWire.h"
#include "platform/Types.h"

class DataWindow;
class USBHostRequest;

class USBTransport {
  public:
    // Builds the object on the first call: opens "/usbSgList" and "/usbCmdResp" (a missing one is a
    // fatal assertion naming "sgLoc", "sharedReqQLoc" or "sharedResponseQ") and empties both rings.
    static USBTransport* GetInstance();

    USBTransport(USBTransport const&) = delete;
    USBTransport& operator=(USBTransport const&) = delete;

    // The transfer profile (debug request 4): prints nothing.
    void profileShow(std::ostream& out);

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
    USBTransport();

    MSG_Q_ID fromDriverQueue();
    void sendToDriver(void const* message, size_t bytes, char const* failure, char const* function);
    void copyIntoReadBuffers(DataWindow& window);

    MSG_Q_ID mFromRtpQ = nullptr;  // "/tdFromRtpQ"
    USBHostRequest* mLastRead = nullptr;
    UsbSgList* pSgList = nullptr;
    UsbRequestRing* pRequestRing = nullptr;
    UsbResponseRing* pResponseRing = nullptr;
    SEM_ID mIoHoldoffSem = nullptr;
    SEM_ID mResponseRingLock = nullptr;
};
