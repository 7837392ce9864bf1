// The writes the host was told had succeeded whose data then never reached the disks: a write is
// answered before its write-behind (or before its staging, at receipt), so the host learns of such
// a loss only from a later SYNC CACHE's answer. Each loss belongs to the initiator that sent the
// write, and is reported once, to a SYNC CACHE of that initiator received after the write was
// answered: a SYNC CACHE of another initiator, or one that came before the answer, neither fails
// for it nor clears it.
//
// Every write told it succeeded is numbered, in the order of those answers; a SYNC CACHE notes the
// last number at its receipt, and covers the writes up to it.
//
// One instance (GetInstance), never destroyed; every call is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "util/PlainMutex.h"
#include "util/StatusCode.h"

class ClientRequest;

class LostWrites {
  public:
    static LostWrites* GetInstance();

    LostWrites() = default;
    LostWrites(LostWrites const&) = delete;
    LostWrites& operator=(LostWrites const&) = delete;

    // The host is told now that `write` succeeded: it gets its number (once; call it before the
    // answer goes).
    void answered(ClientRequest& write);
    // The last number given: what a SYNC CACHE received now covers.
    uint64_t lastAnswered() const { return mLastAnswered.load(); }
    // `write` is done with, its status final: a loss when the host had been told it succeeded
    // and it failed since.
    void retired(ClientRequest const& write);
    // A SYNC CACHE of `initiator` that covers the writes numbered up to `covered`: WriteError when
    // one of that initiator's losses among them was not reported yet (they count as reported from
    // here on), else Success.
    StatusCode report(uint32_t initiator, uint64_t covered);

  private:
    // An initiator's unreported losses lie in [first, last].
    struct Span {
        uint64_t first;
        uint64_t last;
    };

    std::atomic<uint64_t> mLastAnswered{0};
    PlainMutex mLock;
    std::map<uint32_t, Span> mLosses GUARDED_BY(mLock);
};
