// The host-write side of the J1 journal. The request handler hands it each host write: the write
// becomes what later reads of its blocks see (CacheHostWrite) and is staged as a J1 tag
// (StageHostWrite), the hand-over after which the journal's side owns the request. The
// write dispatchers take post-write units from it (PostWriteRequest) and finish them
// (PostWriteComplete). At each pack load it maps the write partition, keeps the pool that owns
// the write buffers while they are in use (made at the first load) and empties the J1 tag table
// (LoadDiskPack), and lays the partition out empty (LoadDiskPack2). Staged tags are not replayed after a
// restart: the journal sits in NVRAM region 0, which a power loss does not keep; a completed flush is the
// host's durability point. One instance (GetInstance); the loads run on the system manager's task while no
// host command is in flight, the staging calls on the request handler task, the unit operations on the write
// dispatchers.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/PerfAccumulator.h"
#include "util/StatusCode.h"

class ClientRequest;
class HostLbaTracker;
class PostWriteElem;
struct WJTAG;
class WJMemoryPool;

// The J1 drain latencies (J1Tag::WaitForJ1Empty), shown by the host request manager's "perf".
extern PerfAccumulator j1FlushPerfAccumulator;

class WriteJournal {
  public:
    static WriteJournal* GetInstance();

    WriteJournal(WriteJournal const&) = delete;
    WriteJournal& operator=(WriteJournal const&) = delete;

    // Clears the count. Success.
    StatusCode Initialize();

    // The pool over the write partition is made at the first load and kept for every later one
    // (stores made before may still refer to it), the partition recorded for the driver at each
    // load; the J1 tag table is emptied with the current pack's id in its header (a different id
    // is traced). InitFailed when the partition cannot be mapped.
    StatusCode LoadDiskPack();
    // Lays the write partition out anew: every buffer block free. Success.
    StatusCode LoadDiskPack2();

    // A host write's steps. CacheHostWrite: its data referenced, added to the host-data cache
    // (later reads of its blocks see it), stale read-ahead dropped; the request stays the caller's.
    // The cache's failure (no reference kept), else Success. ReserveTag: a free J1 tag for it,
    // waiting while every tag is taken (a full table holds the write back, and with it its
    // answer). StageHostWrite: the write staged in that tag (or, null, in one it waits for). That
    // hands the request over: a write dispatcher may write it and release it
    // (TopEnd::ReleaseRequest, the record then freed) before the call returns, so the caller never
    // touches it again; whatever its answer needs is done before.
    StatusCode CacheHostWrite(ClientRequest& request);
    WJTAG* ReserveTag();
    void StageHostWrite(ClientRequest& request, unsigned long sequence, WJTAG* tag);
    // Both steps, for a request the caller does not answer after staging (a split write's piece).
    StatusCode ProcessHostWrite(ClientRequest& request, unsigned long sequence);
    // Waits for work and fills the unit (budget in sectors; 0: one stream). Success.
    StatusCode PostWriteRequest(PostWriteElem& unit, unsigned long budget);
    // The unit's ranges leave the host-data cache, its tags are retired: the last invalidation's
    // status.
    StatusCode PostWriteComplete(PostWriteElem& unit);

    // The write buffers' pool; null before the first load.
    WJMemoryPool* CurrentPool() const { return pWJMemoryPool; }
    // Staged writes less post-write units taken.
    uint32_t count() const { return mCount; }

  private:
    static constexpr unsigned long kWritePartition = 0x10012001;
    static constexpr unsigned long kWritePartitionBytes = 0x900200;

    WriteJournal() = default;

    StatusCode addToCache(ClientRequest& request);

    std::atomic<uint32_t> mCount{0};
    std::atomic<WJMemoryPool*> pWJMemoryPool{nullptr};
    HostLbaTracker* pHostLbaTracker = nullptr;
};
