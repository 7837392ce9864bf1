// The host request records: one host command (a read, a write, a management command) from the
// moment a receiver task takes it from the transport driver until its answer has gone back and its
// data is no longer needed. The host I/O path, the CAT, host write snooping and the management
// protocol see a request only as a ClientRequest; HostRequest adds the protocol operations the host
// request manager routes answers and releases to; the transport's own record (USBHostRequest)
// implements them.
//
// A record belongs to one task at a time, and a hand-over is the last thing its giver does with it:
// the receiver posts it to the request handler; the handler stages a write in the write journal
// (WriteJournal::StageHostWrite) or queues a read for the read dispatchers (TopEnd::PushToReadQueue),
// and from that call on the record is theirs: a write dispatcher may write and free it, a read
// dispatcher answer and free it, before the call returns. So whatever the handler's part of the
// answer needs (status, kHold, an early answer) is done before the hand-over, and nothing after it
// reads or writes the record. A split write hands over its pieces; the host's request itself stays
// alive on the handler's own count (SplitWrite::PieceDone) until the handler has answered it. An
// answer (HRManager::putResponse) without kHold also frees the record; with kHold set the holder
// frees it later (HRManager::releaseRequest). The flag word is not locked, and the transport's last
// read is guarded by the transport's I/O holdoff semaphore.
#pragma once

#include <cstdint>

#include "journal/IOTracker.h"
#include "platform/Types.h"
#include "util/DataWindow.h"
#include "util/PerfAccumulator.h"
#include "util/StatusCode.h"

class CacheTrackerObject;
class DataStore;
class HRManager;

// The latency samples of the answers, shown by the host request manager's "perf".
extern PerfAccumulator readClientReqPerfAccumulator;
extern PerfAccumulator mgmtClientReqPerfAccumulator;

class ClientRequest {
  public:
    // Bits of mFlags.
    enum Flag : uint32_t {
        kValid = 0x1,  // filled from a command and offered for admission
        kRead = 0x2,   // also a management answer that carries data ("promoted")
        kWrite = 0x4,
        kProtocol = 0x8,      // HRManager::putResponse calls protoResponse
        kSyncCache = 0x10,    // a fast-path command's SYNC CACHE flag
        kPassThrough = 0x20,  // the command block's flag 0x20
        kMgmt = 0x40,
        kCache = 0x80,      // must be clear when the record is released
        kHold = 0x100,      // held by its user: an answer does not free it
        kAnswered = 0x200,  // the answer went to the driver
        kFromTransport = 0x400,
        kFastPath = 0x800,        // came through the request ring
        kAnsweredEarly = 0x1000,  // a fast-path write acknowledged at receipt
        kHrmIo = 0x2000,          // admitted by the host request manager
        kAbandoned = 0x80000000,  // the driver gave this read up: its answer is not sent
    };

    // An empty record: no flags, result LastStatusCode, a read-only transaction of its own.
    ClientRequest();
    ClientRequest(ClientRequest const&) = delete;
    ClientRequest& operator=(ClientRequest const&) = delete;
    // Ends the transaction and the window; the data store is not touched (its owner releases it).
    ~ClientRequest() = default;

    bool isValid() const { return (mFlags & kValid) != 0; }
    bool isRead() const { return (mFlags & kRead) != 0; }
    bool isWrite() const { return (mFlags & kWrite) != 0; }
    bool isMgmt() const { return (mFlags & kMgmt) != 0; }
    bool isHold() const { return (mFlags & kHold) != 0; }
    bool isCache() const { return (mFlags & kCache) != 0; }
    bool isHrmIo() const { return (mFlags & kHrmIo) != 0; }

    uint64_t mLba;                      // host LBA of the first block (the aligned LBA once snooped)
    uint32_t mLun;                      // 0 to 15
    uint32_t mReserved;                 // cleared when the record is filled
    uint32_t mLength;                   // 512-byte blocks; for a management request the CDB length
    uint32_t mResidual;                 // bytes of the host's transfer that carry no data
    DataWindow mDataWindow;             // data going to the host
    DataStore* mDataStore;              // a write's data in its write buffer; a management CDB and payload
    CacheTrackerObject* mCacheTracker;  // a read's locked view of the host-data cache
    IOTracker mIOTracker;
    StatusCode mStatus;
    uint32_t mFlags;
    uint32_t mReceivedLength;  // the length as the driver gave it
    uint32_t mPayloadBytes;    // a management request's payload as the host sent it (0: none)
    uint32_t mInitiator;       // who sent it, as the command block names them
    uint64_t mAnsweredAt;      // a write told it succeeded: its number among such answers (0: not)
};

// A latency sample's timer: started when the record is built and again when a receiver recognises a
// read or management command, sampled by its answer.
struct RequestTimer {
    // Starts now.
    void start();
    // Adds the microseconds since start to the accumulator; above the threshold also writes the
    // message and the duration (its most significant unit) on the console trace.
    void sample();

    PerfAccumulator* pAccumulator;
    uint64_t mStart;  // time-base ticks
    char const* pMessage;
    uint32_t mThreshold;  // microseconds
};

class HostRequest : public ClientRequest {
  public:
    // The timers with their accumulators, messages and 3-second thresholds, started now; the queue
    // entry is the record's own address.
    HostRequest();

    // Admission of a read or write (the receivers): true when it was queued for the request
    // handler (or dropped as "hrm.corruptWrite" asks, answered as written). False with mStatus
    // DiskNotReady while the pack is not ready (a write answered at receipt goes on: it was
    // admitted then) or InternalError above 1024 blocks; the caller then answers it. A write waits
    // the write throttle first, outside one-at-a-time mode.
    bool putRequest();
    // Admission of a management request: false above 0x80000 bytes, else queued for "tMgmt".
    bool putMgmtRequest();
    // Post the record on 'down' / 'mgmtDown', waiting for room; a failed post answers it with
    // InternalError.
    void stageReq();
    void stageMgmtReq();

    // Sends the answer of the request to the host. This base has no transport: a call is a broken
    // record, reported as malformed and fatal.
    virtual void protoResponse();
    // The record's holder is done with it. Fatal here as protoResponse.
    virtual void protoRelease();
    virtual ~HostRequest() = default;

    RequestTimer mReadTiming;
    RequestTimer mMgmtTiming;
    HostRequest* mQueueEntry;  // the message the host request manager's queues carry

  private:
    bool dropCorruptedWrite(HRManager& hrm);
    void post(MSG_Q_ID queue, char const* failure);
};
