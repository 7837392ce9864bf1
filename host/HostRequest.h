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

#include "cat/ClientRequest.h"
#include "platform/Types.h"
#include "util/PerfAccumulator.h"
#include "util/StatusCode.h"

class HRManager;

// The latency samples of the answers, shown by the host request manager's "perf".
extern PerfAccumulator readClientReqPerfAccumulator;
extern PerfAccumulator mgmtClientReqPerfAccumulator;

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
