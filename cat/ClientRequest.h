// A host command as the CAT and the layers above it see it: its blocks, its data, its transaction
// and its answer's status. The host request records (host/HostRequest.h) build on it.
#pragma once

#include <cstdint>

#include "services/IOTracker.h"
#include "util/DataWindow.h"
#include "util/PerfAccumulator.h"
#include "util/StatusCode.h"

class CacheTrackerObject;
class DataStore;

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
