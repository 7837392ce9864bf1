/*
 * Presents one byte range made of panes, each a slice of a reference-counted store, so that
 * windows can be cut, joined and copied without moving data. Every change to the pane list updates
 * the pane count and the window length with it. The iterator turns panes into contiguous segments,
 * and the copy, clear and compare loops work through them in pieces that fit every walk involved.
 * Parity calls go to a table of functions that must be registered first. The builders deal the
 * bytes of one or several windows out to others as further panes over the same stores.
 */
#include "util/DataWindow.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <ostream>

#include "util/DataAssert.h"
#include "util/DataWindowCursor.h"
#include "util/HexPrint.h"
#include "util/StreamFormatGuard.h"
#include "util/Trace.h"

uint32_t debugLevel = 0;
uint32_t debugModules = 0;

namespace {

constexpr uint32_t kXOR2DDebugLevel = 0x8000;
constexpr uint32_t kXOR2DDebugModule = 0x400000;
// Sizes the array of cursors in buildXOR2DWindows, which checks the number of sources against it
// before using the array.
constexpr unsigned long kMaxXOR2DSources = 16;

// Takes the expression as text because the condition reported is worded differently from the one
// tested: CHECK_WALKS tests AtEnd() and names a pair of iterators.
void reportWalkEnd(char const* file, int line, char const* function, char const* expression) {
    reportUnaryAssertion(file, line, function, expression);
}

// Both cursors must have bytes left while `remaining` bytes are still wanted.
#define CHECK_WALKS(src, dest)                                                  \
    do {                                                                        \
        if ((src).AtEnd()) {                                                    \
            reportWalkEnd(__FILE__, __LINE__, __func__, "itSrc != itSrcEnd");   \
        }                                                                       \
        if ((dest).AtEnd()) {                                                   \
            reportWalkEnd(__FILE__, __LINE__, __func__, "itDest != itDestEnd"); \
        }                                                                       \
    } while (0)

// A position inside a window counted in panes, for the builders: pieces are cut at every pane
// boundary they meet.
class PaneCursor {
  public:
    PaneCursor() = default;
    explicit PaneCursor(DataWindow& window) { Start(window); }

    // Keeps iterators into the window's pane list, so those panes must stay in place while the
    // cursor is in use. On an empty window both iterators are equal, and a Take of more than 0
    // bytes fails.
    void Start(DataWindow& window) {
        mPane = window.mPaneList.begin();
        mEnd = window.mPaneList.end();
        mPosition = 0;
    }

    // Takes `length` bytes piece by piece. The observer hears, for each piece, Starting(bytes taken
    // so far), Moved(new pane length) at each change of pane, then Piece(store, offset, length).
    template <typename Observer>
    void Take(unsigned long length, Observer&& observer) {
        unsigned long taken = 0;
        while (taken < length) {
            observer.Starting(taken);
            // The change of pane is put off until more bytes are wanted, so a Take that ends
            // exactly at the window's last byte needs no further pane. Being a loop, it also steps
            // over empty panes.
            while (mPane != mEnd && mPosition == mPane->mPaneLength) {
                ++mPane;
                mPosition = 0;
                if (mPane != mEnd) {
                    observer.Moved(mPane->mPaneLength);
                }
            }
            DATA_ASSERT(mPane != mEnd);
            // A piece ends at the pane's end or when the request is met. With panes of 1,000 and
            // 500 bytes, a Take of 1,200 yields pieces of 1,000 and 200 and leaves the position at
            // 200 in the second pane.
            unsigned long const piece =
                std::min<unsigned long>(mPane->mPaneLength - mPosition, length - taken);
            observer.Piece(*mPane->pStore, mPane->mPaneOffset + mPosition, piece);
            mPosition += static_cast<uint32_t>(piece);
            taken += piece;
        }
    }

  private:
    dList<DataWindow::DataPane>::iterator mPane;
    dList<DataWindow::DataPane>::iterator mEnd;
    uint32_t mPosition = 0;
};

// Appends every piece to one window (or, without one, passes over the bytes).
struct Appender {
    DataWindow* window;
    void Starting(unsigned long) {}
    void Moved(uint32_t) {}
    void Piece(DataStore& store, unsigned long offset, unsigned long length) {
        if (window != nullptr) {
            window->add(store, offset, length);
        }
    }
};

// Both masks must have their bit set; either one alone leaves the builder's output off.
bool xor2DDebug() {
    return (debugLevel & kXOR2DDebugLevel) != 0 && (debugModules & kXOR2DDebugModule) != 0;
}

// One line of the builder's debug output on the debug stream, when switched on.
#define XOR2D_DEBUG(...)                           \
    do {                                           \
        if (xor2DDebug()) {                        \
            dbgPrintf("+DataWindow", __VA_ARGS__); \
        }                                          \
    } while (0)

// Appends a stripe block to `window` (or passes over it, without one), with the builder's debug
// lines.
struct StripeBlockDebug {
    DataWindow* window;
    void Starting(unsigned long taken) {
        XOR2D_DEBUG(window != nullptr ? "buildXOR2DWindows bytes copied in current stripeBlock = %u\n"
                                      : "buildXOR2DWindows bytes skipped in current stripeBlock = %u\n",
                    static_cast<unsigned>(taken));
    }
    void Moved(uint32_t length) {
        XOR2D_DEBUG("buildXOR2DWindows moving to next pane\n");
        XOR2D_DEBUG("buildXOR2DWindows new pane length = %u\n", length);
    }
    void Piece(DataStore& store, unsigned long offset, unsigned long length) {
        XOR2D_DEBUG(window != nullptr ? "buildXOR2DWindows copying %u bytes\n"
                                      : "buildXOR2DWindows skipping %u bytes\n",
                    static_cast<unsigned>(length));
        Appender{window}.Piece(store, offset, length);
    }
};

}  // namespace

// ---- DataBuffer

std::ostream& operator<<(std::ostream& os, DataBuffer const& buffer) {
    StreamFormatGuard guard(os);
    os << "DB: buffer 0x" << std::hex << std::setfill('0') << std::setw(8)
       << reinterpret_cast<uintptr_t>(&buffer) << " len = " << std::dec << buffer.length << " pData = 0x"
       << std::hex << std::setw(8) << reinterpret_cast<uintptr_t>(buffer.pData) << std::endl;
    return os;
}

// ---- DataPane

DataWindow::DataPane::DataPane(DataStore& store, unsigned long offset, unsigned long length)
    : pStore(&store), mPaneOffset(static_cast<uint32_t>(offset)), mPaneLength(static_cast<uint32_t>(length)) {
    // The sum is checked at full width, before the reference is taken. The pane stores its offset
    // and length in 32 bits, which is enough once they are known to lie within the store's own
    // 32-bit length.
    DATA_ASSERT_BINARY(store.GetLength(), >=, offset + length);
    store.IncRef();
}

DataWindow::DataPane::DataPane(DataPane const& other)
    : dNode(), ObjectPool<DataPane>(), pStore(nullptr), mPaneOffset(0), mPaneLength(0) {
    // The list node base was default-constructed above, so the copy does not take over the other
    // pane's links and can be added to a list of its own.
    InitPane(other);
}

DataWindow::DataPane& DataWindow::DataPane::operator=(DataPane const& other) {
    // Without this test, a pane holding the last reference would destroy its store in DecRef and
    // then take it up again in InitPane. Two different panes over one store are no problem, since
    // `other` holds a reference of its own. The list links are left alone, so the pane keeps its
    // place in its window.
    if (this == &other) {
        return *this;
    }
    if (pStore != nullptr) {
        pStore->DecRef();
    }
    InitPane(other);
    return *this;
}

DataWindow::DataPane::~DataPane() {
    if (pStore != nullptr) {
        pStore->DecRef();
    }
}

void DataWindow::DataPane::InitPane(DataPane const& other) {
    // Overwrites pStore without giving an old reference back, so the caller must have done that
    // already or start from a null store.
    pStore = other.pStore;
    if (pStore != nullptr) {
        pStore->IncRef();
    }
    mPaneOffset = other.mPaneOffset;
    mPaneLength = other.mPaneLength;
}

DataStore::position DataWindow::DataPane::begin() {
    unsigned char* p;
    unsigned long len;
    return begin(p, len);
}

DataStore::position DataWindow::DataPane::begin(unsigned char*& p, unsigned long& len) {
    DATA_ASSERT(pStore);
    DataStore::position const at = pStore->begin(mPaneOffset, p, len);
    // The store reports the bytes up to the block's end, which may lie beyond the pane. In a
    // 512-byte block, a pane of 100 bytes at offset 0 gets 100 rather than 512, and one at offset
    // 500 gets 12.
    len = std::min<unsigned long>(len, mPaneLength);
    return at;
}

DataStore::position DataWindow::DataPane::end() {
    DATA_ASSERT(pStore);
    return pStore->end(mPaneOffset, mPaneLength);
}

// ---- iterator

// Finds the block of the pane's first byte, from the current block when the pane lies further on
// in the same store.
void DataWindow::iterator::EnterPane(unsigned char*& p, unsigned long& len) {
    DataPane& pane = *mPane;
    DATA_ASSERT(pane.pStore);
    // The next pane's record, while this pane's bytes are worked on: walks over many small panes
    // (the parity engines') would otherwise wait on each record in turn.
    __builtin_prefetch(pane.pNext);
    // The store comparison must come first: block iterators of different lists may not be
    // compared. The search may go on from the current block only if the pane starts at or after
    // that block's first byte; otherwise it starts again at the store's first block.
    bool const onward =
        mBlockStore == pane.pStore && mBlock != pane.pStore->mStore.end() && pane.mPaneOffset >= mBlockStart;
    mBlock = onward ? pane.pStore->begin(pane.mPaneOffset, p, len, mBlock, mBlockStart)
                    : pane.pStore->begin(pane.mPaneOffset, p, len);
    if (mBlock != pane.pStore->mStore.end()) {
        // Works back from the address to the block's own offset in the store. With 512-byte
        // blocks, a pane at 700 starts 188 bytes into its block, so mBlockStart is 512; a
        // following pane at 600 can then reuse the block, and one at 400 cannot. When no block was
        // found, p is null and this is skipped.
        mBlockStart = pane.mPaneOffset - static_cast<uint32_t>(p - mBlock->GetData());
    }
    mBlockStore = pane.pStore;
    len = std::min<unsigned long>(len, pane.mPaneLength);
    mOffset = pane.mPaneOffset;
    mLength = static_cast<uint32_t>(len);
}

DataWindow::iterator& DataWindow::iterator::GetNext(unsigned char*& p, unsigned long& len) {
    DataPane& pane = *mPane;
    uint32_t const paneEnd = pane.mPaneOffset + pane.mPaneLength;
    // Moves past the segment just handed out. A pane of 600 bytes at offset 500 over 512-byte
    // blocks gives segments of 12, 512 and 76 bytes; after the third, mOffset is 1,100, the pane's
    // end, and the next pane is entered.
    mOffset += mLength;
    if (mOffset < paneEnd) {
        // The segment ended at its block's end: the next block starts here.
        ++mBlock;
        mBlockStart = mOffset;
        p = mBlock->GetData();
        len = std::min<unsigned long>(mBlock->GetLength(), paneEnd - mOffset);
        mLength = static_cast<uint32_t>(len);
        return *this;
    }
    ++mPane;
    // On reaching the end, p and len keep the values of the last segment, so a caller must test
    // AtEnd() before using them. An empty pane in mid-window is not skipped but comes out as a
    // segment of length 0.
    if (mPane == pWindow->mPaneList.end()) {
        // end()'s block position: after the block of the pane's last byte. An empty pane has no
        // last byte, so its position is computed from the store.
        mBlock = pane.mPaneLength != 0 ? std::next(mBlock) : pane.end();
        mOffset = 0;
        mLength = 0;
        return *this;
    }
    EnterPane(p, len);
    return *this;
}

// ---- construction

DataWindow::DataWindow() : mNumPanes(0), mWindowLength(0) {}

DataWindow::DataWindow(DataStore& store, unsigned long offset, unsigned long length) : DataWindow() {
    DATA_ASSERT_BINARY(store.GetLength(), >=, offset + length);
    AppendPane(store, offset, length);
}

DataWindow::DataWindow(DataWindow& window, unsigned long offset, unsigned long length) : DataWindow() {
    DATA_ASSERT_BINARY(window.GetLength(), >=, offset + length);
    auto pane = window.mPaneList.begin();
    unsigned long toSkip = offset;
    // A pane that ends exactly at the offset is skipped too, so the slice does not open with an
    // empty pane. For panes of 1,000 and 500 bytes and the range of 300 at 900, toSkip stays 900
    // and the loop below takes 100 bytes and then 200.
    while (pane != window.mPaneList.end() && pane->mPaneLength <= toSkip) {
        toSkip -= pane->mPaneLength;
        ++pane;
    }
    unsigned long inPane = toSkip;
    unsigned long covered = 0;
    // The length check above guarantees that panes last until `length` is covered, so there is no
    // test for the list's end. Each new pane takes its own reference, so the slice outlives the
    // source window.
    while (covered < length) {
        unsigned long const take = std::min<unsigned long>(pane->mPaneLength - inPane, length - covered);
        AppendPane(*pane->pStore, pane->mPaneOffset + inPane, take);
        covered += take;
        inPane = 0;
        ++pane;
    }
}

DataWindow::DataWindow(unsigned long numBlocks, unsigned long blockSize, unsigned long offset,
                       unsigned long length)
    : DataWindow() {
    DATA_ASSERT_BINARY(numBlocks * blockSize, >=, offset + length);
    auto* store = new DataStore(numBlocks, blockSize);
    AppendPane(*store, offset, length);
    // Gives back the creator's reference, leaving the pane's as the only one, so the store goes
    // with its last pane. Doing this before AppendPane would destroy the store while it is still
    // needed.
    store->DecRef();
}

DataWindow::DataWindow(unsigned long size, unsigned long offset, unsigned long length) : DataWindow() {
    DATA_ASSERT_BINARY(size, >=, offset + length);
    auto* store = new DataStore(size);
    AppendPane(*store, offset, length);
    store->DecRef();
}

DataWindow::DataWindow(DataWindow const& other) : DataWindow() {
    AppendCopies(other);
}

DataWindow& DataWindow::operator=(DataWindow const& other) {
    // Deleting the panes first would otherwise empty the very window to be copied. Stores shared
    // by both windows survive the deletion, because the other window's panes hold their own
    // references.
    if (this == &other) {
        return *this;
    }
    DeletePanes();
    AppendCopies(other);
    return *this;
}

DataWindow::~DataWindow() {
    if (mNumPanes != 0) {
        DeletePanes();
    }
}

void DataWindow::clear() {
    if (mNumPanes != 0) {
        DeletePanes();
    }
    mNumPanes = 0;
    mWindowLength = 0;
}

void DataWindow::AppendPane(DataStore& store, unsigned long offset, unsigned long length) {
    // The list takes charge of the pane, which DeletePanes later deletes along with its reference
    // to the store. Count and length follow in the same place, so panes should be added through
    // here or AppendCopies.
    mPaneList.add(*new DataPane(store, offset, length));
    ++mNumPanes;
    mWindowLength += static_cast<uint32_t>(length);
}

// Copies as many panes as `other` has now, so a window may add itself.
void DataWindow::AppendCopies(DataWindow const& other) {
    // Fixed before the first pane is added. A window of 2 panes added to itself ends with 4;
    // walking to the list's end instead would keep meeting the panes just appended.
    uint32_t const count = other.mNumPanes;
    dNode* node = other.mPaneList.pHead;
    for (uint32_t i = 0; i < count; ++i, node = node->pNext) {
        auto* pane = new DataPane(*static_cast<DataPane*>(node));
        mPaneList.add(*pane);
        ++mNumPanes;
        mWindowLength += pane->mPaneLength;
    }
}

void DataWindow::DeletePanes() {
    mPaneList.clearAndDelete();
    mNumPanes = 0;
    mWindowLength = 0;
}

// ---- building and trimming

DataWindow& DataWindow::add(DataStore& store) {
    return add(store, 0, store.GetLength());
}

DataWindow& DataWindow::add(DataStore& store, unsigned long offset, unsigned long length) {
    DATA_ASSERT_BINARY(store.GetLength(), >=, offset + length);
    AppendPane(store, offset, length);
    return *this;
}

DataWindow& DataWindow::add(DataWindow& other) {
    AppendCopies(other);
    return *this;
}

int32_t DataWindow::cropFront(DataWindow& dst, unsigned long numBytes) {
    unsigned long moved = 0;
    uint32_t whole = 0;
    auto pane = mPaneList.begin();
    // Counts the panes that fit whole. For panes of 1,000 and 500 bytes and a request of 1,200,
    // that is one pane, and `pane` is left at the second.
    while (pane != mPaneList.end() && moved + pane->mPaneLength <= numBytes) {
        moved += pane->mPaneLength;
        ++whole;
        ++pane;
    }
    if (whole > 0) {
        // Relinks the panes themselves, so their store references go along unchanged. `pane` is
        // not part of the range moved and remains valid for the split below.
        dst.mPaneList.splice(dst.mPaneList.end(), mPaneList, mPaneList.begin(), pane);
        mNumPanes -= whole;
        mWindowLength -= static_cast<uint32_t>(moved);
        dst.mNumPanes += whole;
        dst.mWindowLength += static_cast<uint32_t>(moved);
    }
    // Splits the pane in which the request ends. In the same example dst gets its first 200 bytes
    // as a new pane with its own reference, and 300 remain here, starting 200 further on. A window
    // that is too short gives up all it has, and the smaller total is returned.
    if (moved < numBytes && pane != mPaneList.end()) {
        auto const rest = static_cast<uint32_t>(numBytes - moved);
        dst.AppendPane(*pane->pStore, pane->mPaneOffset, rest);
        pane->mPaneOffset += rest;
        pane->mPaneLength -= rest;
        mWindowLength -= rest;
        moved = numBytes;
    }
    return static_cast<int32_t>(moved);
}

void DataWindow::InitializeAndTransferStore(DataStore* pNewStore, unsigned long offset,
                                            unsigned long length) {
    DATA_ASSERT_BINARY(pNewStore->GetLength(), >=, offset + length);
    // The caller's reference is still held at this point, so the store survives even if the old
    // panes were over it. The DecRef below uses that reference up, and the caller must not rely on
    // it afterwards.
    DeletePanes();
    AppendPane(*pNewStore, offset, length);
    pNewStore->DecRef();
}

void DataWindow::InitializeAndShareStore(DataStore* pNewStore, unsigned long offset, unsigned long length) {
    InitializeAndTransferStore(pNewStore, offset, length);
    // Replaces the reference the transfer used up; the new pane keeps the store alive in between.
    // The caller ends up with the reference it came with.
    pNewStore->IncRef();
}

// ---- walking

DataWindow::iterator DataWindow::begin(unsigned char*& p, unsigned long& len) {
    // An empty window has no pane to enter, so p and len are set here for callers that use them
    // without comparing iterators.
    if (mPaneList.pHead == nullptr) {
        p = nullptr;
        len = 0;
        return end();
    }
    iterator it;
    it.pWindow = this;
    it.mPane = mPaneList.begin();
    it.EnterPane(p, len);
    return it;
}

DataWindow::iterator DataWindow::begin() {
    unsigned char* p;
    unsigned long len;
    return begin(p, len);
}

DataWindow::iterator DataWindow::end() {
    iterator it;
    it.pWindow = this;
    it.mPane = mPaneList.end();
    // The position is that of the last pane's end in its store. An empty window has no store to
    // ask, so nullStore supplies a block iterator that is still valid to hold.
    it.mBlock =
        mPaneList.pTail == nullptr ? nullStore.mStore.end() : static_cast<DataPane*>(mPaneList.pTail)->end();
    return it;
}

// ---- copies

StatusCode DataWindow::Read(DataBuffer& buffer, unsigned long offset, unsigned long length) {
    DATA_ASSERT_BINARY(offset, ==, 0);
    // A length beyond the window is cut to it without an error: reading a 512-byte window into a
    // 1,024-byte buffer leaves the second half of the buffer untouched and still returns Success.
    CopyFlat(buffer.pData, std::min<unsigned long>(length, mWindowLength), false);
    return StatusCode::Success;
}

StatusCode DataWindow::Read(DataBuffer& buffer) {
    return Read(buffer, 0, buffer.length);
}

StatusCode DataWindow::Read(DataBlock& block) {
    DataBuffer buffer{block.GetLength(), block.GetData()};
    return Read(buffer);
}

StatusCode DataWindow::Write(DataBuffer& buffer, unsigned long offset, unsigned long length) {
    DATA_ASSERT_BINARY(offset, ==, 0);
    // Cut to the window's length in the same way, so surplus bytes in the buffer are ignored. The
    // bytes land in the stores' blocks and show through every window over them.
    CopyFlat(buffer.pData, std::min<unsigned long>(length, mWindowLength), true);
    return StatusCode::Success;
}

StatusCode DataWindow::Write(DataBuffer& buffer) {
    return Write(buffer, 0, buffer.length);
}

StatusCode DataWindow::Write(DataBlock& block) {
    DataBuffer buffer{block.GetLength(), block.GetData()};
    return Write(buffer);
}

// Copies the window's first `count` bytes to flat memory, or with intoWindow from it.
void DataWindow::CopyFlat(unsigned char* flat, unsigned long count, bool intoWindow) {
    for (DataWindowCursor window(*this); count > 0 && !window.AtEnd();) {
        // The window side is in segments and the flat side is not, so the segment alone limits a
        // piece. From the start of a 512-byte block, 700 bytes within one pane are copied as 512
        // and 188.
        unsigned long const n = std::min(window.Available(), count);
        if (intoWindow) {
            std::memcpy(window.Data(), flat, n);
        } else {
            std::memcpy(flat, window.Data(), n);
        }
        flat += n;
        count -= n;
        window.Advance(n);
    }
}

void DataWindow::Write(DataWindow& source) {
    unsigned long const length = source.GetLength();
    DATA_ASSERT_BINARY(this->GetLength(), ==, length);
    DataWindowCursor src(source);
    DataWindowCursor dest(*this);
    for (unsigned long remaining = length; remaining > 0;) {
        CHECK_WALKS(src, dest);
        // The two windows may be cut differently, so a piece ends where either segment does.
        // Source segments of 512 and 512 against destination segments of 300 and 724 are copied as
        // 300, 212 and 512.
        unsigned long const n = std::min({src.Available(), dest.Available(), remaining});
        std::memmove(dest.Data(), src.Data(), n);  // the windows may share a store
        src.Advance(n);
        dest.Advance(n);
        remaining -= n;
    }
}

void DataWindow::ZeroInit() {
    DataWindowCursor src(*this);
    for (unsigned long remaining = mWindowLength; remaining > 0;) {
        // One walk serves as both source and destination here, so the same cursor is tested twice.
        CHECK_WALKS(src, src);
        unsigned long const n = std::min(src.Available(), remaining);
        std::memset(src.Data(), 0, n);
        src.Advance(n);
        remaining -= n;
    }
}

StatusCode DataWindow::CompareContents(DataWindow& reference) {
    unsigned long const length = reference.GetLength();
    DATA_ASSERT_BINARY(this->GetLength(), ==, length);
    DataWindowCursor src(reference);
    DataWindowCursor dest(*this);
    for (unsigned long remaining = length; remaining > 0;) {
        CHECK_WALKS(src, dest);
        unsigned long const n = std::min({src.Available(), dest.Available(), remaining});
        if (std::memcmp(dest.Data(), src.Data(), n) != 0) {
            unsigned long at = 0;
            // Needs no limit of its own: memcmp has found a difference within these n bytes, so
            // the loop stops before passing them.
            while (dest.Data()[at] == src.Data()[at]) {
                ++at;
            }
            // Rounds down to a multiple of 4 within the current piece, so a difference at byte 10
            // is reported at 8. Adding the segment offset makes it an index from the segment's
            // start, which is what the dump uses.
            unsigned long const word = at & ~3ul;
            ReportCompareError(dest.Segment(), dest.SegmentLength(), dest.SegmentOffset() + word,
                               src.Segment(), src.SegmentLength(), src.SegmentOffset() + word);
            return StatusCode::InternalError;
        }
        src.Advance(n);
        dest.Advance(n);
        remaining -= n;
    }
    return StatusCode::Success;
}

void DataWindow::ReportCompareError(unsigned char* segment, unsigned long segmentLength, unsigned long offset,
                                    unsigned char* referenceSegment, unsigned long referenceLength,
                                    unsigned long referenceOffset) {
    auto dumpAround = [](unsigned char* data, unsigned long length, unsigned long at) {
        // Shows up to 32 bytes either side, kept within the segment. In 512 bytes, position 100
        // dumps 68 to 132, position 8 dumps 0 to 40 and position 500 dumps 468 to 512. The test
        // keeps the unsigned subtraction from wrapping below 0.
        unsigned long const from = at > 32 ? at - 32 : 0;
        unsigned long const to = std::min(at + 32, length);
        hexDump(data + from, to - from, coutTrace);
    };
    coutTrace << "Compare error, window offset = " << offset << std::endl;
    coutTrace << "This Window contents:" << std::endl;
    dumpAround(segment, segmentLength, offset);
    coutTrace << "Reference Window contents:" << std::endl;
    dumpAround(referenceSegment, referenceLength, referenceOffset);
}

// ---- consistency

void DataWindow::Validate() {
    unsigned long sum = 0;
    for (auto itStart = mPaneList.begin(); itStart != mPaneList.end(); ++itStart) {
        // Each store is checked before the pane is measured against it, because the pane's check
        // relies on the store's length being right.
        itStart->pStore->Validate();
        DATA_ASSERT_BINARY((itStart->pStore)->GetLength(), >=, itStart->mPaneOffset + itStart->mPaneLength);
        sum += itStart->mPaneLength;
    }
    DATA_ASSERT_BINARY(mWindowLength, ==, sum);

    unsigned long totalLen = 0;
    unsigned char* p;
    unsigned long len;
    // Adds the segments up by walking the actual blocks, which tests the iterator as well as the
    // recorded pane lengths summed above.
    for (iterator it = begin(p, len); !it.AtEnd(); it.GetNext(p, len)) {
        totalLen += len;
    }
    // The details are printed before the fatal check below. The second walk repeats the first one
    // segment by segment with a running total, to show where the two lengths part.
    if (totalLen != GetLength()) {
        std::printf("DataWindow length mismatch: mWindowLength=%lu, totalLen=%lu\n",
                    static_cast<unsigned long>(mWindowLength), totalLen);
        unsigned long running = 0;
        for (iterator it = begin(p, len); !it.AtEnd(); it.GetNext(p, len)) {
            running += len;
            std::printf("Current DataPane=0x%08lx, blockLength=%lu, totalLen=%lu\n",
                        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&*it.mBlock)), len, running);
        }
        std::printf("DataWindow length mismatch: mWindowLength=%lu, totalLen=%lu\n",
                    static_cast<unsigned long>(mWindowLength), totalLen);
        coutTrace << "Dump of DataWindow:" << *this;
    }
    DATA_ASSERT_BINARY(totalLen, ==, this->GetLength());
}

// ---- parity

namespace {

DataWindow::ParityEngines parityEngines{};
std::atomic<bool> parityEnginesSet{false};

DataWindow::ParityEngines const& engines() {
    // The acquire load pairs with the release store in SetParityEngines: a task that sees the flag
    // set also sees the complete table. Parity work before registration is fatal.
    if (!parityEnginesSet.load(std::memory_order_acquire)) {
        reportUnaryAssertion(__FILE__, __LINE__, "DataWindow", "parityEnginesSet");
    }
    return parityEngines;
}

}  // namespace

void DataWindow::SetParityEngines(ParityEngines const& engines) {
    // The table must be filled before the flag is raised, or another task could call through an
    // incomplete one. The copy itself is not locked, so registration belongs before any parity
    // work.
    parityEngines = engines;
    parityEnginesSet.store(true, std::memory_order_release);
}

StatusCode DataWindow::XOR(DataWindow& source) {
    // As in the other parity calls, this window goes first and the engine's status is returned
    // unchanged; no lengths are checked on this side.
    return engines().xorWindow(*this, source);
}

StatusCode DataWindow::XOR(DataWindow& a, DataWindow& b, bool accumulate) {
    return engines().xorTwo(*this, a, b, accumulate);
}

StatusCode DataWindow::XOR(DataWindow& a, DataWindow& b, DataWindow& c, bool accumulate) {
    return engines().xorThree(*this, a, b, c, accumulate);
}

StatusCode DataWindow::XOR(DataWindow** sources, unsigned int count) {
    return engines().xorMany(*this, sources, count);
}

StatusCode DataWindow::PQ(DataWindow& q, DataWindow** sources, unsigned int count) {
    return engines().pq(*this, q, sources, count);
}

StatusCode DataWindow::XOR2D(DataWindow& diagonal, DataWindow** sources, unsigned int count,
                             unsigned long blockSize) {
    return engines().xor2D(*this, diagonal, sources, count, blockSize);
}

// ---- builders

void DataWindow::buildStripeWindows(unsigned long offset, unsigned long unitSize, unsigned long numUnits,
                                    std::vector<DataWindow>& windows, unsigned long numWindows,
                                    unsigned long first) {
    DATA_ASSERT_BINARY(first, <, numWindows);
    DATA_ASSERT_BINARY(windows.size(), >=, numWindows);
    PaneCursor cursor(*this);
    // Passes over the leading bytes with no window to append to, leaving the cursor where the
    // first unit starts.
    cursor.Take(offset, Appender{nullptr});
    unsigned long target = first;
    for (unsigned long unit = 0; unit < numUnits; ++unit) {
        // Deals the units out in turn. With 3 windows, first = 1 and 5 units, they go to windows
        // 1, 2, 0, 1 and 2. Panes are appended to what a window already holds, and a unit that
        // crosses a pane boundary becomes several panes. A window too short for all units fails
        // inside Take.
        cursor.Take(unitSize, Appender{&windows[target]});
        if (++target == numWindows) {
            target = 0;
        }
    }
}

void DataWindow::buildXOR2DWindows(unsigned long stripeBlockSize, DataWindow** src, DataWindow** dest,
                                   unsigned long numSrcWindows) {
    XOR2D_DEBUG("buildXOR2DWindows: stripeBlockSize = %lu\n", stripeBlockSize);
    XOR2D_DEBUG("buildXOR2DWindows: numSrcWindows = %lu\n", numSrcWindows);
    // Must come before src[0] is read for the line count, as there is no first source in this
    // case.
    if (numSrcWindows == 0) {
        return;
    }
    DATA_ASSERT_BINARY(numSrcWindows, <=, kMaxXOR2DSources);
    // Guards the division below, and keeps each Take moving forward.
    DATA_ASSERT_BINARY(stripeBlockSize, >, 0);
    PaneCursor cursors[kMaxXOR2DSources];
    for (unsigned long s = 0; s < numSrcWindows; ++s) {
        cursors[s].Start(*src[s]);
    }

    // Taken from the first source alone and rounded down: 2,148 bytes in blocks of 512 give 4
    // lines and leave 100 bytes unused. Every other source must hold as many blocks, or its Take
    // fails.
    unsigned long const lines = src[0]->GetLength() / stripeBlockSize;
    unsigned long target = 0;
    unsigned long source = 0;
    for (unsigned long line = 0; line < lines; ++line) {
        XOR2D_DEBUG("buildXOR2DWindows processing line %u\n", static_cast<unsigned>(line));
        XOR2D_DEBUG("buildXOR2DWindows processing target window %u\n", static_cast<unsigned>(target));
        for (unsigned long i = 0; i + 1 < numSrcWindows; ++i) {
            XOR2D_DEBUG("buildXOR2DWindows processing source window %u\n", static_cast<unsigned>(source));
            cursors[source].Take(stripeBlockSize, StripeBlockDebug{dest[target]});
            if (++source == numSrcWindows) {
                source = 0;
            }
        }
        XOR2D_DEBUG("buildXOR2DWindows processing source window %u\n", static_cast<unsigned>(source));
        // Passes over one block of the remaining source, so that each cursor moves on by exactly
        // one block per line and all stay level.
        cursors[source].Take(stripeBlockSize, StripeBlockDebug{nullptr});
        if (++target == numSrcWindows - 1) {
            target = 0;
        }
        if (++source == numSrcWindows) {
            source = 0;
        }
    }
}

// ---- printers

std::ostream& operator<<(std::ostream& os, DataWindow::DataPane& pane) {
    os << "DP: " << HexPrint(reinterpret_cast<uintptr_t>(&pane), true) << " : Offset=" << pane.mPaneOffset
       << " Length=" << pane.mPaneLength << std::endl;
    os << "DataStore in DataPane: " << HexPrint(reinterpret_cast<uintptr_t>(pane.pStore), true) << std::endl;
    // A pane may have no store, in which case its address line above shows null and there is
    // nothing more to print.
    if (pane.pStore != nullptr) {
        os << *pane.pStore;
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, DataWindow& window) {
    StreamFormatGuard guard(os);
    os << "DW: 0x" << std::hex << std::setfill('0') << std::setw(8) << reinterpret_cast<uintptr_t>(&window)
       << std::dec << " contains pane list "
       << HexPrint(reinterpret_cast<uintptr_t>(&window.mPaneList), true);
    bool const hasPanes = window.mPaneList.pHead != nullptr;
    if (hasPanes) {
        os << " window offset: " << window.mPaneList.begin()->mPaneOffset
           << " window length: " << window.GetLength();
    }
    os << std::endl;
    if (!hasPanes) {
        return os;
    }
    os << "List of valid DataBlocks in DataWindow:" << std::endl;
    unsigned char* p;
    unsigned long len;
    unsigned int segment = 0;
    // Lists the contiguous pieces a walk would see, so one block can appear more than once if
    // several panes cover it.
    for (DataWindow::iterator it = window.begin(p, len); !it.AtEnd(); it.GetNext(p, len), ++segment) {
        os << "DB " << std::setfill(' ') << std::setw(4) << segment
           << ": pAddr = " << HexPrint(reinterpret_cast<uintptr_t>(p), true)
           << " length = " << HexPrint(len, true) << std::endl;
    }
    os << std::endl << "List of DataPanes in DataWindow:" << std::endl;
    for (auto pane = window.mPaneList.begin(); pane != window.mPaneList.end(); ++pane) {
        // Each pane prints its entire store, so a store shared by several panes is repeated for
        // each of them.
        os << *pane << std::endl;
    }
    return os;
}
