// The J1 tag table: the host writes staged in NVRAM until the write dispatchers have put them on
// the disks. This is its least form, for the start-up sequence and a host SYNC CACHE: no write is
// staged yet, so starting it does nothing, the table is always empty and a drain only flushes the
// disks' write caches. The write journal completes it. One instance (GetInstance); any task may
// drain.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>

#include "util/StatusCode.h"

class J1Tag {
  public:
    static J1Tag* GetInstance();

    J1Tag(J1Tag const&) = delete;
    J1Tag& operator=(J1Tag const&) = delete;

    // Creates the post-write worker's semaphores (with false): none in this form. Success.
    StatusCode Initialize(bool);
    // Maps the tag table in NVRAM at a pack load: nothing to map in this form. Success.
    StatusCode LoadDiskPack();

    // Tags allocated: none in this form.
    unsigned numTagsAllocated() const { return 0; }
    // "state j1": the tags allocated and the coalescing limit.
    void Dump(std::ostream& out, bool verbose) const;
    // Wakes the post-write worker (with true): there is none to wake in this form.
    void WakeWorker(bool) {}

    // How many 30-tick rounds a write dispatcher waits to gather more staged writes: 0 while
    // standby or the over-temperature halt drains the table, else kCoalescingRounds.
    static constexpr uint32_t kCoalescingRounds = 5;
    std::atomic<uint32_t> mCoalescingLimit{kCoalescingRounds};
    // Blocks until no tag is allocated, then flushes every ready disk's write cache; the drain's
    // duration goes into j1FlushPerfAccumulator.
    void WaitForJ1Empty();

  private:
    J1Tag() = default;
};
