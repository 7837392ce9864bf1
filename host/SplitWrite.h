// A host write whose blocks cross from one alignment record into the next does not lie at one run
// of internal LBAs: it is staged as one write per piece, each at its own internal LBA. A piece is
// a request record of its own (in the 32-bit arena, as the J1 tags name their requests) over its
// slice of the host's buffer, so the journal, the host-data cache and the write dispatchers treat
// it as any staged write. The host's request is answered once, as a staged write is (at staging,
// or in one-at-a-time mode once every piece is on the disks), and released with its last piece.
// Such writes are rare (a write over a partition's first block): one record per piece and no copy.
//
// The request handler makes the pieces and stages them; the write dispatchers release them, each
// on its own task: the count of pieces left and the first failure are atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/AdjustedRuns.h"
#include "host/HostRequest.h"
#include "util/StatusCode.h"

class SplitWrite;

// One piece of a split write. Answering it does nothing (the host's request carries the answer);
// releasing it tells its split write and frees it.
class WritePiece : public HostRequest, public ObjectPool<WritePiece> {
  public:
    static constexpr bool kArenaRecords = true;

    WritePiece(SplitWrite& split, ClientRequest const& whole, AdjustedRun const& run);
    ~WritePiece() override = default;
    WritePiece(WritePiece const&) = delete;
    WritePiece& operator=(WritePiece const&) = delete;

    void protoResponse() override {}
    void protoRelease() override;

  private:
    SplitWrite& mSplit;
};

class SplitWrite {
  public:
    // The split of `whole` (a write whose data store is one block, as the transport makes it)
    // along runs; no piece made yet. The handler holds one count until Staged.
    SplitWrite(ClientRequest& whole, size_t pieces);
    SplitWrite(SplitWrite const&) = delete;
    SplitWrite& operator=(SplitWrite const&) = delete;

    // A new piece record for one run, its data the run's slice of the host's buffer.
    WritePiece* MakePiece(AdjustedRun const& run);
    // A piece that was never staged: its data dropped, the record freed, counted as failed.
    void Abandon(WritePiece& piece, StatusCode status);
    // A piece is released (its status its own): the last one finishes the host's request.
    void PieceDone(StatusCode status);

  private:
    ~SplitWrite() = default;
    void finish();

    ClientRequest& mWhole;
    std::atomic<size_t> mLeft;
    std::atomic<StatusCode> mFailure{StatusCode::Success};
};
