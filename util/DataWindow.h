// The unit in which data moves between the layers: a DataWindow is an ordered list of panes, each
// naming a byte range of one DataStore and holding one reference on it. Building, splitting,
// joining and trimming windows only makes, moves and deletes panes; only Read, Write, the word-wise
// operations and the parity engines touch the bytes. A window is walked as segments, the part of
// one pane inside one block: contiguous memory that never crosses a block or a pane boundary.
// A window and its panes belong to one task at a time and are not locked.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "util/DataStore.h"
#include "util/ObjectPool.h"
#include "util/StatusCode.h"
#include "util/dList.h"

// A flat buffer for copies in and out of windows.
struct DataBuffer {
    uint32_t length;
    uint8_t* pData;
};

std::ostream& operator<<(std::ostream& os, DataBuffer const& buffer);

class DataWindow {
  public:
    // One slice [mPaneOffset, mPaneOffset + mPaneLength) of a store, holding one reference on it.
    class DataPane : public dNode, public ObjectPool<DataPane> {
      public:
        // Requires the range inside the store.
        DataPane(DataStore& store, unsigned long offset, unsigned long length);
        DataPane(DataPane const& other);
        DataPane& operator=(DataPane const& other);
        ~DataPane() override;

        // Takes other's store (one more reference), offset and length; for a pane without a store.
        void InitPane(DataPane const& other);
        // The store's block holding the pane's first byte; p and len describe the pane's first
        // segment.
        DataStore::position begin();
        DataStore::position begin(unsigned char*& p, unsigned long& len);
        // The store's position after the block holding the pane's last byte.
        DataStore::position end();

        DataStore* pStore;
        uint32_t mPaneOffset;
        uint32_t mPaneLength;
    };

    // A position in the window's segment sequence. Equal iterators name the same pane and block.
    class iterator {
      public:
        // Steps to the next segment and gives its address and length. From the last segment it
        // becomes equal to end() and leaves p and len as they were.
        iterator& GetNext(unsigned char*& p, unsigned long& len);
        // Whether the iterator has stepped past the last pane (cheaper than comparing with end()).
        bool AtEnd() const { return mPane == pWindow->mPaneList.end(); }

        friend bool operator==(iterator const& a, iterator const& b) {
            return a.mPane == b.mPane && a.mBlock == b.mBlock;
        }

        dList<DataPane>::iterator mPane;
        DataStore::position mBlock;
        DataWindow* pWindow = nullptr;
        uint32_t mOffset = 0;
        uint32_t mLength = 0;

      private:
        friend class DataWindow;
        void EnterPane(unsigned char*& p, unsigned long& len);

        // The store offset of mBlock's first byte, so that entering a later pane of the same store
        // continues the block walk instead of starting over.
        DataStore* mBlockStore = nullptr;
        uint32_t mBlockStart = 0;
    };

    DataWindow();
    // One pane over [offset, offset + length) of store (a pane also when length is 0).
    DataWindow(DataStore& store, unsigned long offset, unsigned long length);
    // Bytes [offset, offset + length) of window, sharing its stores; no panes when length is 0.
    DataWindow(DataWindow& window, unsigned long offset, unsigned long length);
    // A new store of numBlocks owned blocks whose only reference is the window's one pane.
    DataWindow(unsigned long numBlocks, unsigned long blockSize, unsigned long offset, unsigned long length);
    // The same over a new DataStore(size) of 32 KiB blocks.
    DataWindow(unsigned long size, unsigned long offset, unsigned long length);
    DataWindow(DataWindow const& other);
    DataWindow& operator=(DataWindow const& other);
    virtual ~DataWindow();

    // Deletes every pane (their store references go back); the window is empty.
    void clear();

    DataWindow& add(DataStore& store);
    // Appends one pane; requires the range inside the store.
    DataWindow& add(DataStore& store, unsigned long offset, unsigned long length);
    // Appends a pane for every pane of other (one more reference each).
    DataWindow& add(DataWindow& other);
    // Moves the first numBytes bytes of this window to the end of dst: whole panes are relinked,
    // a pane the count ends inside is split. Answers the bytes moved (less only when this window was
    // shorter).
    int32_t cropFront(DataWindow& dst, unsigned long numBytes);
    // Makes the window one pane over the range of a store made with `new`, taking over the
    // caller's reference.
    void InitializeAndTransferStore(DataStore* pNewStore, unsigned long offset, unsigned long length);
    // The same, the caller keeping its reference.
    void InitializeAndShareStore(DataStore* pNewStore, unsigned long offset, unsigned long length);
    uint32_t GetLength() const { return mWindowLength; }

    // The first segment (p and len); a window without panes answers end(), null and 0.
    iterator begin(unsigned char*& p, unsigned long& len);
    iterator begin();
    iterator end();

    // Flat copies of the first min(length, window length) bytes; offset must be 0. Success.
    StatusCode Read(DataBuffer& buffer, unsigned long offset, unsigned long length);
    StatusCode Read(DataBuffer& buffer);
    StatusCode Read(DataBlock& block);
    StatusCode Write(DataBuffer& buffer, unsigned long offset, unsigned long length);
    StatusCode Write(DataBuffer& buffer);
    StatusCode Write(DataBlock& block);
    // Copies source's bytes into this window; the lengths must be equal. Segment boundaries of
    // both windows must fall on multiples of 4 bytes.
    void Write(DataWindow& source);
    void ZeroInit();
    // Success when the bytes equal reference's (same length required); else InternalError after
    // reporting the first unequal word on coutTrace.
    StatusCode CompareContents(DataWindow& reference);
    // Fatal unless every pane lies in its (valid) store and the lengths add up.
    void Validate();

    // The parity engines over windows (zone/XORWindow.h), which the zone layer hands over from a
    // static constructor; the core runtime has none of its own.
    struct ParityEngines {
        StatusCode (*xorWindow)(DataWindow& dst, DataWindow& src);
        StatusCode (*xorTwo)(DataWindow& dst, DataWindow& a, DataWindow& b, bool accumulate);
        StatusCode (*xorThree)(DataWindow& dst, DataWindow& a, DataWindow& b, DataWindow& c, bool accumulate);
        StatusCode (*xorMany)(DataWindow& dst, DataWindow** sources, unsigned int count);
        StatusCode (*pq)(DataWindow& p, DataWindow& q, DataWindow** sources, unsigned int count);
        StatusCode (*xor2D)(DataWindow& horizontal, DataWindow& diagonal, DataWindow** sources,
                            unsigned int count, unsigned long blockSize);
    };
    static void SetParityEngines(ParityEngines const& engines);

    // Parity: each hands its arguments to the parity engine of the same name and answers its code;
    // a parity operation before the engines are handed over is a fatal assertion.
    StatusCode XOR(DataWindow& source);
    StatusCode XOR(DataWindow& a, DataWindow& b, bool accumulate);
    StatusCode XOR(DataWindow& a, DataWindow& b, DataWindow& c, bool accumulate);
    StatusCode XOR(DataWindow** sources, unsigned int count);
    StatusCode PQ(DataWindow& q, DataWindow** sources, unsigned int count);
    StatusCode XOR2D(DataWindow& diagonal, DataWindow** sources, unsigned int count, unsigned long blockSize);

    // Cuts numUnits pieces of unitSize bytes from byte `offset` on and appends them round-robin to
    // windows[first], windows[first + 1], ... wrapping after windows[numWindows - 1]. Requires
    // numWindows windows, first < numWindows and enough bytes.
    void buildStripeWindows(unsigned long offset, unsigned long unitSize, unsigned long numUnits,
                            std::vector<DataWindow>& windows, unsigned long numWindows, unsigned long first);
    // Appends the stripe blocks of line l of sources 0 .. n-2 to dest[l mod (n - 1)]; the blocks of
    // source n-1 are passed over. The parity engines do not use it: a view built so mixes lines,
    // and a double-parity line's Q must depend on its own line alone. Requires n - 1 destinations (n at most
    // 16) and sources of at least as many whole stripe blocks as src[0] has.
    static void buildXOR2DWindows(unsigned long stripeBlockSize, DataWindow** src, DataWindow** dest,
                                  unsigned long numSrcWindows);

    dList<DataPane> mPaneList;
    uint32_t mNumPanes;
    uint32_t mWindowLength;

  private:
    void AppendPane(DataStore& store, unsigned long offset, unsigned long length);
    void AppendCopies(DataWindow const& other);
    void DeletePanes();
    void CopyFlat(unsigned char* flat, unsigned long count, bool intoWindow);
    void ReportCompareError(unsigned char* segment, unsigned long segmentLength, unsigned long offset,
                            unsigned char* referenceSegment, unsigned long referenceLength,
                            unsigned long referenceOffset);
};

std::ostream& operator<<(std::ostream& os, DataWindow::DataPane& pane);
std::ostream& operator<<(std::ostream& os, DataWindow& window);

// Global masks that switch on the debug output of buildXOR2DWindows (level bit 0x8000 with module
// bit 0x400000).
extern uint32_t debugLevel;
extern uint32_t debugModules;
