#include "host/SplitWrite.h"

#include "host/HRManager.h"
#include "host/TopEnd.h"
#include "util/Assert.h"
#include "util/DataStore.h"

namespace {

// A slice of a host write's buffer. It holds a reference on the write's own store until it goes,
// so that the buffer goes back to the transport only once no piece, cache entry or read answer
// still shows it.
class SliceStore : public DataStore {
  public:
    SliceStore(DataStore& whole, unsigned char* data, unsigned long length)
        : DataStore(data, length), mWhole(whole) {
        mWhole.IncRef();
    }
    ~SliceStore() override { mWhole.DecRef(); }
    SliceStore(SliceStore const&) = delete;
    SliceStore& operator=(SliceStore const&) = delete;

  private:
    DataStore& mWhole;
};

}  // namespace

WritePiece::WritePiece(SplitWrite& split, ClientRequest const& whole, AdjustedRun const& run)
    : mSplit(split) {
    mLun = whole.mLun;
    mLba = run.internalLba;
    mLength = run.count;
    mFlags = kValid | kWrite | kProtocol | kHrmIo;
    mStatus = StatusCode::Success;
    mIOTracker.renewID();
}

void WritePiece::protoRelease() {
    SplitWrite& split = mSplit;
    StatusCode const status = mStatus;
    delete this;
    split.PieceDone(status);
}

SplitWrite::SplitWrite(ClientRequest& whole, size_t pieces) : mWhole(whole), mLeft(pieces + 1) {}

WritePiece* SplitWrite::MakePiece(AdjustedRun const& run) {
    auto* const piece = new WritePiece(*this, mWhole, run);
    if (DataStore* const store = mWhole.mDataStore) {
        unsigned long const offset = static_cast<unsigned long>(run.hostOffset) * 512;
        unsigned long const bytes = static_cast<unsigned long>(run.count) * 512;
        unsigned char* data = nullptr;
        unsigned long contiguous = 0;
        (void)store->begin(offset, data, contiguous);  // data and contiguous are checked below
        if (data == nullptr || contiguous < bytes) {
            reportUnaryAssertion(__FILE__, __LINE__, "MakePiece", "one block of the write holds the piece");
        }
        piece->mDataStore = new SliceStore(*store, data, bytes);
    }
    return piece;
}

void SplitWrite::Abandon(WritePiece& piece, StatusCode status) {
    if (piece.mDataStore != nullptr) {
        piece.mDataStore->DecRef();
        piece.mDataStore = nullptr;
    }
    delete &piece;
    PieceDone(status);
}

void SplitWrite::PieceDone(StatusCode status) {
    if (status != StatusCode::Success) {
        StatusCode expected = StatusCode::Success;
        (void)mFailure.compare_exchange_strong(expected, status);  // the first failure is the answer
    }
    if (--mLeft == 0) {
        finish();
    }
}

// Every piece is released: the host's request is answered (unless it was at staging) with the
// first failure, then released. One answered at staging carries it too: the failure of a piece
// written behind is a loss of the host's write.
void SplitWrite::finish() {
    mWhole.mStatus = mFailure.load();
    TopEnd::GetInstance()->ReleaseRequest(mWhole);
    delete this;
}
