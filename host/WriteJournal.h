// The host-write side of the J1 journal. This is its least form, for the start-up sequence (its
// start does nothing yet) and the receivers: at each pack load it maps the write partition and
// makes the pool that owns the write buffers while they are in use (LoadDiskPack), and lays the
// partition out empty (LoadDiskPack2). The write journal completes it with the staging of host
// writes. One instance (GetInstance); the loads run on the system manager's task while no host
// command is in flight, the pool is read by the receivers.
#pragma once

#include <atomic>

#include "util/PerfAccumulator.h"
#include "util/StatusCode.h"

class WJMemoryPool;

// The J1 drain latencies (J1Tag::WaitForJ1Empty), shown by the host request manager's "perf".
extern PerfAccumulator j1FlushPerfAccumulator;

class WriteJournal {
  public:
    static constexpr unsigned long kWritePartition = 0x10012001;
    static constexpr unsigned long kWritePartitionBytes = 0x900200;

    static WriteJournal* GetInstance();

    WriteJournal(WriteJournal const&) = delete;
    WriteJournal& operator=(WriteJournal const&) = delete;

    // Starts its tasks: none in this form. Success.
    StatusCode Initialize();

    // A pool over the write partition becomes the current one (a pool of an earlier load stays:
    // stores made before may still refer to it). InitFailed when the partition cannot be mapped.
    StatusCode LoadDiskPack();
    // Lays the write partition out anew: every buffer block free. Success.
    StatusCode LoadDiskPack2();

    // The current pack's pool; null before the first load.
    WJMemoryPool* CurrentPool() const { return pWJMemoryPool; }

  private:
    WriteJournal() = default;

    std::atomic<WJMemoryPool*> pWJMemoryPool{nullptr};
};
