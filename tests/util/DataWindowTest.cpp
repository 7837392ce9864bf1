/*
 * Checks windows, which are ordered lists of panes where each pane names a byte range of a
 * reference-counted store. The tests build a window over known bytes, then walk, copy, cut or
 * compare it and check the result against a flat byte vector holding the same data. Reading goes
 * by segments, the runs of bytes that stay within one pane and one block, so pane lengths and
 * segment lengths are checked separately. The store's reference count is the shared state: it
 * rises by one per pane, which lets the tests prove that windows share bytes and give them back.
 */
#include "util/DataWindow.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "support/WindowFixtures.h"

namespace {

using kovtest::Bytes;
using kovtest::contents;
using kovtest::fill;
using kovtest::fragmentedWindow;
using kovtest::patternBytes;
using kovtest::segmentLengths;
using Lengths = std::vector<unsigned long>;

// Returns the addresses of the list's own panes, not copies, so a test can tell a pane that was
// relinked into another window from one that was made anew. The pointers are good only while those
// panes exist.
std::vector<DataWindow::DataPane*> panesOf(DataWindow& window) {
    std::vector<DataWindow::DataPane*> panes;
    for (auto it = window.mPaneList.begin(); it != window.mPaneList.end(); ++it) {
        panes.push_back(&*it);
    }
    return panes;
}

// Zero-length panes appear here as 0, and a pane that crosses a block boundary still counts once,
// unlike in the segment lengths.
Lengths paneLengths(DataWindow& window) {
    Lengths lengths;
    for (DataWindow::DataPane* pane : panesOf(window)) {
        lengths.push_back(pane->mPaneLength);
    }
    return lengths;
}

// Two 32 KiB blocks, filled with a pattern.
struct TwoBlockStore : ::testing::Test {
    DataStore store{2, 32768};
    Bytes bytes = patternBytes(65536, 1);
    // The window is local, so its pane's reference is gone before the test body starts and the
    // counts checked there begin from the fixture's own 1.
    void SetUp() override {
        DataWindow whole(store, 0, store.GetLength());
        fill(whole, bytes);
    }
    void TearDown() override { EXPECT_EQ(store.mRefCount, 1); }  // every pane gave its reference back
};

// Block 0 ends at offset 32768, so the pane 30000+5536 gives 32768 - 30000 = 2768 bytes there and
// the other 2768 in block 1. In the third case only the middle pane is split: 32760+16 has 8 bytes
// on each side of the boundary. An empty pane still yields one segment of length 0 instead of
// being skipped.
TEST_F(TwoBlockStore, SegmentsNeverCrossABlockOrAPane) {
    struct Case {
        std::vector<std::pair<unsigned long, unsigned long>> panes;  // offset, length
        Lengths segments;
    };
    Case const cases[] = {
        {{{30000, 5536}}, {2768, 2768}},  // starts inside block 0, ends in block 1
        {{{0, 65536}}, {32768, 32768}},   // whole blocks
        {{{100, 8}, {32760, 16}, {65000, 536}}, {8, 8, 8, 536}},
        {{{32768, 0}}, {0}},             // an empty pane: one empty segment
        {{{4, 4}, {32768, 0}}, {4, 0}},  // the last pane empty, at a block boundary
        {{{65536, 0}}, {0}},             // an empty pane at the store's end
    };
    for (Case const& c : cases) {
        DataWindow window;
        for (auto [offset, length] : c.panes) {
            window.add(store, offset, length);
        }
        EXPECT_EQ(segmentLengths(window), c.segments);
        window.Validate();

        // Stepping past the last segment reaches end() and leaves the address and length alone.
        unsigned char* p;
        unsigned long len;
        // begin() already delivers the first segment, so the loop makes one step fewer than there
        // are segments and stops on the last one.
        DataWindow::iterator it = window.begin(p, len);
        for (size_t i = 1; i < c.segments.size(); ++i) {
            it.GetNext(p, len);
        }
        unsigned char* const lastP = p;
        it.GetNext(p, len);
        EXPECT_TRUE(it == window.end());
        EXPECT_EQ(p, lastP);
        EXPECT_EQ(len, c.segments.back());
    }
}

TEST_F(TwoBlockStore, SegmentAddressesAreTheStoresBytes) {
    DataWindow window;
    // Window order is the order of the add calls, not store order: the second pane lies before the
    // first one in the store.
    window.add(store, 30000, 5536).add(store, 12, 100);
    unsigned char* p;
    unsigned long len;
    DataWindow::iterator it = window.begin(p, len);
    EXPECT_EQ(0, std::memcmp(p, bytes.data() + 30000, len));
    it.GetNext(p, len);
    // The first segment took 2768 bytes from offset 30000, so the next one starts at 32768, the
    // first byte of block 1.
    EXPECT_EQ(p, std::next(store.mStore.begin())->GetData());
    it.GetNext(p, len);
    EXPECT_EQ(0, std::memcmp(p, bytes.data() + 12, 100));
    Bytes expected(bytes.begin() + 30000, bytes.begin() + 35536);
    expected.insert(expected.end(), bytes.begin() + 12, bytes.begin() + 112);
    EXPECT_EQ(contents(window), expected);
}

TEST(DataWindowTest, EmptyWindowWalksToTheEndAndCopiesNothing) {
    DataWindow empty;
    // A non-null pointer and a length of 5 go in, so the checks below prove that begin() on an
    // empty window overwrites both, whereas GetNext() at the end leaves them as they were.
    unsigned char* p = reinterpret_cast<unsigned char*>(&empty);
    unsigned long len = 5;
    EXPECT_TRUE(empty.begin(p, len) == empty.end());
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(len, 0u);

    // The fill value shows whether anything was copied: both calls must succeed although the
    // window has no bytes to give or take.
    Bytes buffer(16, 0xAB);
    DataBuffer flat{16, buffer.data()};
    EXPECT_EQ(empty.Read(flat), StatusCode(StatusCode::Success));
    EXPECT_EQ(empty.Write(flat), StatusCode(StatusCode::Success));
    EXPECT_EQ(buffer, Bytes(16, 0xAB));
    empty.ZeroInit();
    empty.Validate();
}

TEST_F(TwoBlockStore, SubWindowsShareTheStoresBytes) {
    DataWindow window;
    // The panes hold 1000, 0, 3000 and 24 bytes, so window offsets run from 0 to 4024 and the
    // empty pane sits at offset 1000.
    window.add(store, 0, 1000).add(store, 2000, 0).add(store, 40000, 3000).add(store, 5000, 24);
    Bytes const flat = contents(window);

    // The empty pane inside the range gives a pane of its own.
    DataWindow middle(window, 500, 2000);
    EXPECT_EQ(paneLengths(middle), (Lengths{500, 0, 1500}));
    EXPECT_EQ(contents(middle), Bytes(flat.begin() + 500, flat.begin() + 2500));
    // One reference is the fixture's, four belong to the panes of window and three to those of
    // middle; the empty panes hold one too.
    EXPECT_EQ(store.mRefCount, 1 + 4 + 3);

    // An empty range makes no pane wherever it starts, and 4024, the window's very end, is still a
    // valid start for it.
    for (unsigned long offset : {0ul, 1000ul, 4024ul}) {
        DataWindow none(window, offset, 0);
        EXPECT_EQ(none.mNumPanes, 0u);
        EXPECT_EQ(none.GetLength(), 0u);
    }
    // The empty pane also sits at offset 1000 but is left out, because the range starts there and
    // does not enclose it.
    DataWindow tail(window, 1000, 3024);  // starts exactly at a pane boundary
    EXPECT_EQ(paneLengths(tail), (Lengths{3000, 24}));
    EXPECT_EQ(contents(tail), Bytes(flat.begin() + 1000, flat.end()));
}

TEST_F(TwoBlockStore, CropFrontMovesWholePanesAndSplitsOne) {
    struct Case {
        unsigned long numBytes;
        // The return value is the number of bytes really moved, so it is capped by the window: a
        // request for 5000 from 600 bytes answers 600.
        int32_t moved;
        Lengths dst;
        Lengths rest;
        size_t relinked;  // panes of the source that moved as they are
    };
    // Cropping 350 from panes of 100, 200 and 300 relinks the first two and cuts 50 bytes off the
    // third, leaving 250. When the count ends on a pane boundary, as with 300, no pane is split.
    Case const cases[] = {
        {0, 0, {}, {100, 200, 300}, 0},      {100, 100, {100}, {200, 300}, 1},
        {300, 300, {100, 200}, {300}, 2},    {350, 350, {100, 200, 50}, {250}, 2},
        {50, 50, {50}, {50, 200, 300}, 0},   {600, 600, {100, 200, 300}, {}, 3},
        {5000, 600, {100, 200, 300}, {}, 3},
    };
    for (Case const& c : cases) {
        DataWindow window;
        // The second pane crosses the block boundary at 32768, so the content checks also cover a
        // moved pane that spans two blocks.
        window.add(store, 0, 100).add(store, 32700, 200).add(store, 1000, 300);
        std::vector<DataWindow::DataPane*> const before = panesOf(window);
        Bytes const flat = contents(window);
        DataWindow dst;
        dst.add(store, 7, 0);  // the moved bytes go after what dst holds

        EXPECT_EQ(window.cropFront(dst, c.numBytes), c.moved) << c.numBytes;
        // The leading 0 is the empty pane that dst held before the crop.
        Lengths expectedDst{0};
        expectedDst.insert(expectedDst.end(), c.dst.begin(), c.dst.end());
        EXPECT_EQ(paneLengths(dst), expectedDst) << c.numBytes;
        EXPECT_EQ(paneLengths(window), c.rest) << c.numBytes;
        EXPECT_EQ(dst.mNumPanes, expectedDst.size());
        EXPECT_EQ(window.mNumPanes, c.rest.size());
        std::vector<DataWindow::DataPane*> const moved = panesOf(dst);
        // Index i + 1 skips dst's own pane. Equal addresses prove that whole panes were relinked,
        // while the split pane is checked by length and content only.
        for (size_t i = 0; i < c.relinked; ++i) {
            EXPECT_EQ(moved[i + 1], before[i]);
        }
        EXPECT_EQ(contents(dst), Bytes(flat.begin(), flat.begin() + c.moved));
        EXPECT_EQ(contents(window), Bytes(flat.begin() + c.moved, flat.end()));
        dst.Validate();
        window.Validate();
    }
}

TEST(DataWindowTest, ReadAndWriteCopyAtMostTheWindow) {
    DataWindow window = fragmentedWindow({300, 1024, 4}, 512);
    Bytes const bytes = patternBytes(1328, 2);
    fill(window, bytes);

    // The window has 300 + 1024 + 4 = 1328 bytes, so the last 672 of these 2000 must keep their
    // fill.
    Bytes longer(2000, 0xEE);
    DataBuffer buffer{2000, longer.data()};
    EXPECT_EQ(window.Read(buffer), StatusCode(StatusCode::Success));
    EXPECT_EQ(Bytes(longer.begin(), longer.begin() + 1328), bytes);
    EXPECT_EQ(Bytes(longer.begin() + 1328, longer.end()), Bytes(672, 0xEE));

    Bytes part(10, 0x11);
    DataBuffer head{10, part.data()};
    EXPECT_EQ(window.Write(head, 0, 10), StatusCode(StatusCode::Success));
    Bytes expected = bytes;
    std::fill(expected.begin(), expected.begin() + 10, 0x11);
    EXPECT_EQ(contents(window), expected);

    // Here the block is the shorter side, so 512 bytes are copied although the window has 1328.
    DataBlock block(512);
    std::memset(block.GetData(), 0x5A, 512);
    EXPECT_EQ(window.Write(block), StatusCode(StatusCode::Success));
    EXPECT_EQ(window.Read(block), StatusCode(StatusCode::Success));
    EXPECT_EQ(Bytes(block.GetData(), block.GetData() + 512), Bytes(512, 0x5A));
}

TEST(DataWindowTest, WordWiseCopyZeroAndCompareAcrossLayouts) {
    Bytes const bytes = patternBytes(20000, 3);
    DataWindow flat(20000, 0, 20000);
    fill(flat, bytes);
    // The six panes add up to 20000 bytes, the same as the flat window, but their segments end at
    // other places. Each length is a multiple of four, so no word is divided between panes.
    DataWindow fragmented = fragmentedWindow({4, 5000, 9000, 996, 4000, 1000}, 4096);
    fragmented.ZeroInit();
    EXPECT_EQ(contents(fragmented), Bytes(20000, 0));

    fragmented.Write(flat);
    EXPECT_EQ(contents(fragmented), bytes);
    // Comparing both ways round lets each layout take its turn as the one being walked and as the
    // reference.
    EXPECT_EQ(fragmented.CompareContents(flat), StatusCode(StatusCode::Success));
    EXPECT_EQ(flat.CompareContents(fragmented), StatusCode(StatusCode::Success));

    // The report names the unequal word's offset within this window's segment.
    Bytes changed = bytes;
    // The first two panes end at 4 + 5000 = 5004, so byte 5006 belongs to the first word of the
    // third pane and the report gives offset 0, not 5004.
    changed[5006] ^= 1;  // in the third pane, 2 bytes into it
    fill(fragmented, changed);
    testing::internal::CaptureStdout();
    StatusCode const status = fragmented.CompareContents(flat);
    std::string const report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, StatusCode(StatusCode::InternalError));
    for (char const* line : {"Compare error, window offset = 0\n", ": This Window contents:\n",
                             ": Reference Window contents:\n"}) {
        EXPECT_NE(report.find(line), std::string::npos) << report;
    }
}

TEST(DataWindowTest, CopiesAndAssignmentShareStores) {
    auto* store = new DataStore(1, 4096);
    DataWindow window;
    window.InitializeAndShareStore(store, 100, 200);
    EXPECT_EQ(store->mRefCount, 2);  // the caller's and the pane's
    {
        DataWindow copy(window);
        // Only the panes present at the start may be copied. Following the list while it grows
        // would not end at two panes.
        copy.add(copy);  // a window may add itself
        EXPECT_EQ(paneLengths(copy), (Lengths{200, 200}));
        EXPECT_EQ(store->mRefCount, 4);
        DataWindow& self = copy;  // named twice, so the self-assignment is plainly meant
        copy = self;
        EXPECT_EQ(paneLengths(copy), (Lengths{200, 200}));
        // Assignment drops the two panes copy had and takes one: 4 - 2 + 1 = 3 references.
        copy = window;
        EXPECT_EQ(store->mRefCount, 3);
        copy.clear();
        EXPECT_EQ(copy.GetLength(), 0u);
        EXPECT_EQ(store->mRefCount, 2);
    }
    // Gives up the creator's reference, which leaves the window's pane as the store's last holder.
    store->DecRef();
    // Transfer takes over the creator's reference instead of adding one, so the count stays 1 and
    // the test must not call DecRef() on the new store.
    window.InitializeAndTransferStore(new DataStore(2, 512), 0, 1024);  // the old store goes
    EXPECT_EQ(window.mPaneList.begin()->pStore->mRefCount, 1);
    EXPECT_EQ(window.GetLength(), 1024u);

    // Three blocks of 512 bytes make a store of 1536, of which the window covers the last 1024.
    DataWindow sized(3, 512, 512, 1024);
    EXPECT_EQ(sized.mPaneList.begin()->pStore->mRefCount, 1);
    EXPECT_EQ(sized.mPaneList.begin()->pStore->GetLength(), 1536u);
    // Block 0 gives 32768 - 100 = 32668 bytes and block 1 the remaining 39900 - 32668 = 7232.
    DataWindow big(40000, 100, 39900);
    EXPECT_EQ(segmentLengths(big), (Lengths{32668, 7232}));
}

TEST(DataWindowDeathTest, RangesOutsideTheStoreAreFatal) {
    DataStore store(1, 512);
    // 500 + 13 = 513 is one byte past the store's end.
    EXPECT_DEATH(DataWindow(store, 500, 13), "");
    EXPECT_DEATH(DataWindow().add(store, 0, 513), "");
    DataWindow window(store, 0, 512);
    // The limit is the source window's length, so 1 + 512 is one byte too many.
    EXPECT_DEATH(DataWindow(window, 1, 512), "");
    DataWindow shorter(store, 0, 256);
    // A source window longer than the target is fatal, whereas a flat buffer longer than the
    // window is merely copied in part.
    EXPECT_DEATH(shorter.Write(window), "");
}

TEST(DataWindowTest, PrintsPanesAndSegments) {
    unsigned char buffer[1024];
    DataStore store(buffer, sizeof buffer);
    DataWindow window(store, 512, 256);
    std::ostringstream out;
    out << window;
    // Addresses differ from run to run, so the text is matched in the pieces between them.
    std::string const text = out.str();
    EXPECT_EQ(text.rfind("DW: 0x", 0), 0u) << text;
    EXPECT_NE(
        text.find(" window offset: 512 window length: 256\nList of valid DataBlocks in DataWindow:\nDB    0: "
                  "pAddr = 0x"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find(" length = 0x00000100\n\nList of DataPanes in DataWindow:\nDP: 0x"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" : Offset=512 Length=256\nDataStore in DataPane: 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("DS: 0x"), std::string::npos) << text;

    // A window without panes leaves out both list headings.
    std::ostringstream none;
    DataWindow empty;
    none << empty;
    EXPECT_EQ(none.str().find("List"), std::string::npos);
}

}  // namespace
