/*
 * Checks the XOR and parity code from the vector routines up to the window forms and the xorPerf
 * command. The lowest tests call each unit's routines on flat buffers and compare with
 * byte-by-byte results; the window tests use windows split into panes, where runs must be cut at
 * the boundaries of the windows taking part. Failure tests compare the exact text on standard
 * output as well as the status, so a capture is started before the call and read right after it.
 * The command's test reads the speed report from the same stream once the time stamps are removed.
 */
#include "zone/XORWindow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunCommand.h"
#include "support/WindowFixtures.h"
#include "util/Trace.h"
#include "zone/XORBlockEngine.h"

namespace {

using kovtest::Bytes;
using kovtest::contents;
using kovtest::fragmentedWindow;
using kovtest::patternBytes;
using kovtest::qOf;
using kovtest::randomPanes;
using Lengths = std::vector<unsigned long>;

constexpr unsigned long kStripe = 4096;

// Returns the pane lengths in list order. contents() joins the panes into one run of bytes and
// hides the cuts, so tests that care where a piece was split compare this list as well.
Lengths paneLengths(DataWindow& window) {
    Lengths lengths;
    for (auto it = window.mPaneList.begin(); it != window.mPaneList.end(); ++it) {
        lengths.push_back(it->mPaneLength);
    }
    return lengths;
}

Bytes slice(Bytes const& bytes, size_t from, size_t length) {
    return Bytes(bytes.begin() + from, bytes.begin() + from + length);
}

void append(Bytes& to, Bytes const& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Bytes past length are ignored, which lets callers pass buffers with an extra guard byte. With no
// source the result is all zeros.
Bytes xorOf(std::vector<Bytes const*> const& sources, size_t length) {
    Bytes result(length, 0);
    for (Bytes const* source : sources) {
        for (size_t i = 0; i < length; ++i) {
            result[i] ^= (*source)[i];
        }
    }
    return result;
}

// A fragmented window of `length` bytes whose last 3 bytes sit in a store of their own, so runs
// end off the engine's word.
DataWindow oddTailed(size_t length, uint32_t seed, unsigned long blockSize) {
    // length must be at least 3, or the unsigned subtraction wraps. With 20003 the random panes
    // cover 20000 bytes and the tail the rest.
    DataWindow window = fragmentedWindow(randomPanes(length - 3, seed), blockSize);
    auto* tail = new DataStore(1, 512);
    window.add(*tail, 100, 3);
    // Drops the creator's reference after add has given the pane its own; doing it earlier would
    // release the store before the window could hold it.
    tail->DecRef();
    return window;
}

TEST(StripeWindowsTest, UnitsGoRoundRobinFromTheFirstWindow) {
    Bytes const bytes = patternBytes(24576, 1);
    DataWindow source(24576, 0, 24576);
    kovtest::fill(source, bytes);
    std::vector<DataWindow> windows(3);
    source.buildStripeWindows(0, 4096, 6, windows, 3, 1);

    int const units[3][2] = {{2, 5}, {0, 3}, {1, 4}};
    for (int w = 0; w < 3; ++w) {
        Bytes expected = slice(bytes, units[w][0] * 4096, 4096);
        append(expected, slice(bytes, units[w][1] * 4096, 4096));
        EXPECT_EQ(contents(windows[w]), expected) << w;
        EXPECT_EQ(paneLengths(windows[w]), (Lengths{4096, 4096})) << w;
        EXPECT_EQ(windows[w].mNumPanes, 2u);
    }
    // The pieces share the source's store instead of copying it: six units of one pane each add
    // six references to the source's own.
    EXPECT_EQ(source.mPaneList.begin()->pStore->mRefCount, 7);  // one per piece, one for the source
}

TEST(StripeWindowsTest, PiecesAreCutAtPaneBoundaries) {
    Bytes const bytes = patternBytes(12288, 2);
    DataWindow source = fragmentedWindow({6000, 4096, 2192}, 8192, &bytes);
    DataWindow::DataPane& second = *std::next(source.mPaneList.begin());

    // The unit at 4096 straddles the first pane boundary.
    std::vector<DataWindow> windows(2);
    source.buildStripeWindows(0, 4096, 3, windows, 2, 0);
    EXPECT_EQ(paneLengths(windows[0]), (Lengths{4096, 1904, 2192}));
    EXPECT_EQ(paneLengths(windows[1]), (Lengths{1904, 2192}));
    EXPECT_EQ(contents(windows[1]), slice(bytes, 4096, 4096));

    // An offset that ends exactly at a pane boundary starts at the next pane's first byte.
    std::vector<DataWindow> more(1);
    source.buildStripeWindows(6000, 4096, 1, more, 1, 0);
    ASSERT_EQ(more[0].mNumPanes, 1u);
    EXPECT_EQ(more[0].mPaneList.begin()->pStore, second.pStore);
    EXPECT_EQ(more[0].mPaneList.begin()->mPaneOffset, second.mPaneOffset);
}

TEST(XOR2DWindowsTest, EachLineGoesToOneDestinationWithoutTheLastSource) {
    constexpr unsigned long kLines = 12;
    std::vector<Bytes> bytes;
    std::vector<DataWindow> sources;
    for (uint32_t s = 0; s < 4; ++s) {
        bytes.push_back(patternBytes(kLines * kStripe + 100, 10 + s));  // a short remainder is not used
        sources.push_back(fragmentedWindow(randomPanes(kLines * kStripe + 100, s, 6000), 32768, &bytes[s]));
    }
    DataWindow* src[4] = {&sources[0], &sources[1], &sources[2], &sources[3]};
    DataWindow dests[3];
    DataWindow* dest[3] = {&dests[0], &dests[1], &dests[2]};
    DataWindow::buildXOR2DWindows(kStripe, src, dest, 4);

    for (unsigned long t = 0; t < 3; ++t) {
        Bytes expected;
        for (unsigned long line = t; line < kLines; line += 3) {
            for (int s = 0; s < 3; ++s) {
                append(expected, slice(bytes[s], line * kStripe, kStripe));
            }
        }
        EXPECT_EQ(dests[t].GetLength(), 12 * kStripe) << t;
        EXPECT_EQ(contents(dests[t]), expected) << t;
    }

    // A single source is also the last one, so nothing is left to copy and the destination stays
    // without panes.
    DataWindow untouched;
    DataWindow* one[1] = {&untouched};
    DataWindow::buildXOR2DWindows(kStripe, src, one, 1);
    EXPECT_EQ(untouched.mNumPanes, 0u);
}

TEST(XOR2DWindowsTest, DebugOutputFollowsTheCursor) {
    DataWindow first = fragmentedWindow({300, 724}, 4096);
    DataWindow second(1024, 0, 1024);
    DataWindow* src[2] = {&first, &second};
    DataWindow out;
    DataWindow* dest[1] = {&out};
    debugLevel = 0x8000;
    debugModules = 0x400000;
    testing::internal::CaptureStdout();
    DataWindow::buildXOR2DWindows(512, src, dest, 2);
    std::string const text = testing::internal::GetCapturedStdout();
    debugLevel = 0;
    debugModules = 0;

    std::string expected;
    for (char const* line : {
             "buildXOR2DWindows: stripeBlockSize = 512",
             "buildXOR2DWindows: numSrcWindows = 2",
             "buildXOR2DWindows processing line 0",
             "buildXOR2DWindows processing target window 0",
             "buildXOR2DWindows processing source window 0",
             "buildXOR2DWindows bytes copied in current stripeBlock = 0",
             "buildXOR2DWindows copying 300 bytes",
             "buildXOR2DWindows bytes copied in current stripeBlock = 300",
             "buildXOR2DWindows moving to next pane",
             "buildXOR2DWindows new pane length = 724",
             "buildXOR2DWindows copying 212 bytes",
             "buildXOR2DWindows processing source window 1",
             "buildXOR2DWindows bytes skipped in current stripeBlock = 0",
             "buildXOR2DWindows skipping 512 bytes",
             "buildXOR2DWindows processing line 1",
             "buildXOR2DWindows processing target window 0",
             "buildXOR2DWindows processing source window 0",
             "buildXOR2DWindows bytes copied in current stripeBlock = 0",
             "buildXOR2DWindows copying 512 bytes",
             "buildXOR2DWindows processing source window 1",
             "buildXOR2DWindows bytes skipped in current stripeBlock = 0",
             "buildXOR2DWindows skipping 512 bytes",
         }) {
        expected += std::string("+DataWindow: ") + line + "\n";
    }
    EXPECT_EQ(text, expected);
    EXPECT_EQ(paneLengths(out), (Lengths{300, 212, 512}));

    // Without both bits nothing is written.
    debugLevel = 0x8000;
    // debugModules is still 0 from the reset above, so the level mask is tried alone.
    testing::internal::CaptureStdout();
    DataWindow quiet;
    DataWindow* quietDest[1] = {&quiet};
    DataWindow::buildXOR2DWindows(512, src, quietDest, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    debugLevel = 0;
}

// Ends the capture a test began with CaptureStdout and returns its text. The capture works below
// std::cout, on the file descriptor, so text still held in the stream's own buffer would miss it
// and turn up later in the output; hence the flush first.
std::string capturedStdout() {
    std::cout.flush();
    return testing::internal::GetCapturedStdout();
}

// Every vector unit the processor runs gives the bytes of a plain XOR, for lengths with and without
// a tail, and with the destination one of the sources.
TEST(XORBlockTest, EveryUnitGivesThePlainXOR) {
    using xor_engine::Unit;
    for (Unit unit : {Unit::Portable, Unit::SSE2, Unit::AVX2, Unit::AVX512}) {
        // Running a unit the processor lacks would stop the whole test program with an illegal
        // instruction, so such units are passed over.
        if (!xor_engine::Available(unit)) {
            continue;
        }
        xor_engine::Routines const& routines = xor_engine::RoutinesOf(unit);
        // Vectors are 16, 32 or 64 bytes wide. 128 is a whole number of them for each unit, while
        // 124 and 133 leave a tail; 3 and 4 are shorter than the narrowest vector, and 0 must
        // write nothing at all.
        for (size_t length : {0ul, 3ul, 4ul, 124ul, 128ul, 133ul, 4096ul, 4096ul + 252ul}) {
            std::string const what = std::string(xor_engine::Name(unit)) + " " + std::to_string(length);
            // One byte more than the length is allocated everywhere, so a routine that writes too
            // far changes a guard byte that the comparison includes.
            Bytes const a = patternBytes(length + 1, 1), b = patternBytes(length + 1, 2),
                        c = patternBytes(length + 1, 3);
            Bytes dest(length + 1, 0xEE);
            routines.xor3(a.data(), b.data(), c.data(), dest.data(), length);
            Bytes expected = xorOf({&a, &b, &c}, length);
            expected.push_back(0xEE);  // the byte after the length is not written
            EXPECT_EQ(dest, expected) << what;

            // dest still holds the three-way result, so xor2 must overwrite it rather than add to
            // it.
            routines.xor2(a.data(), b.data(), dest.data(), length);
            expected = xorOf({&a, &b}, length);
            expected.push_back(0xEE);
            EXPECT_EQ(dest, expected) << what;

            Bytes into = c;
            // xorInto changes its second argument, so the guard here is c's own last byte and not
            // the filler.
            routines.xorInto(a.data(), into.data(), length);
            expected = xorOf({&a, &c}, length);
            expected.push_back(c[length]);
            EXPECT_EQ(into, expected) << what;

            // In place: b ^= b, and dest = dest ^ a ^ b.
            Bytes self = a;
            routines.xorInto(self.data(), self.data(), length);
            EXPECT_EQ(Bytes(self.begin(), self.begin() + length), Bytes(length, 0)) << what;
            Bytes acc = c;
            // The destination is also the first source, so each step must read its input before
            // storing over it.
            routines.xor3(acc.data(), a.data(), b.data(), acc.data(), length);
            EXPECT_EQ(Bytes(acc.begin(), acc.begin() + length), xorOf({&a, &b, &c}, length)) << what;
        }
    }
    EXPECT_TRUE(xor_engine::Available(xor_engine::Selected()));
}

// Every vector unit the processor runs gives the portable unit's P and Q, and those are the plain
// XOR and the field arithmetic's, over widths, lengths with and without tails, and sources, P and Q
// at odd addresses.
TEST(XORBlockTest, EveryUnitGivesThePortablePAndQ) {
    using xor_engine::Unit;
    // The portable unit is compared with itself too; the checks against xorOf and qOf below are
    // what tie it to the arithmetic.
    xor_engine::Routines const& portable = xor_engine::RoutinesOf(Unit::Portable);
    for (Unit unit : {Unit::Portable, Unit::SSE2, Unit::AVX2, Unit::AVX512}) {
        if (!xor_engine::Available(unit)) {
            continue;
        }
        xor_engine::Routines const& routines = xor_engine::RoutinesOf(unit);
        for (unsigned count : {1u, 2u, 3u, 4u, 6u, 8u, 16u}) {
            for (size_t length : {0ul, 7ul, 64ul, 200ul, 256ul, 4096ul, 4096ul + 333ul}) {
                for (size_t skew : {0ul, 1ul, 5ul, 32ul}) {
                    std::string const what = std::string(xor_engine::Name(unit)) + " " +
                                             std::to_string(count) + " x " + std::to_string(length) + " +" +
                                             std::to_string(skew);
                    std::vector<Bytes> sources;
                    std::vector<unsigned char const*> at;
                    for (unsigned i = 0; i < count; ++i) {
                        // Offsets reach at most 63, so 64 spare bytes keep each skewed source
                        // inside its buffer.
                        sources.push_back(patternBytes(length + 64, 40 + i));
                    }
                    for (unsigned i = 0; i < count; ++i) {
                        // With skew 5 the first sources start at offsets 5, 10 and 15, so they are
                        // misaligned differently from each other; with skew 32 they alternate
                        // between 32 and 0.
                        at.push_back(sources[i].data() + (skew * (i + 1)) % 64);
                    }
                    // P and Q off the vector word too, each at its own offset.
                    size_t const pAt = skew % 2, qAt = (skew * 3) % 64;
                    // With skew 5, P starts at 1 and Q at 15. The filler stands before each start
                    // and in one guard byte after each end.
                    Bytes p(pAt + length + 1, 0xEE), q(qAt + length + 1, 0xEE);
                    // Copies taken before the run give the portable unit the same filler, so
                    // comparing whole buffers also compares the bytes around the results.
                    Bytes p0 = p, q0 = q;
                    routines.pq(at.data(), count, p.data() + pAt, q.data() + qAt, length);
                    portable.pq(at.data(), count, p0.data() + pAt, q0.data() + qAt, length);
                    EXPECT_EQ(p, p0) << what;
                    EXPECT_EQ(q, q0) << what;
                    std::vector<Bytes> flat;
                    std::vector<Bytes const*> all;
                    for (unsigned i = 0; i < count; ++i) {
                        flat.emplace_back(at[i], at[i] + length);
                    }
                    // A second loop, because flat may move its elements while it grows and
                    // pointers taken earlier would dangle.
                    for (Bytes const& b : flat) {
                        all.push_back(&b);
                    }
                    EXPECT_EQ(slice(p, pAt, length), xorOf(all, length)) << what;
                    EXPECT_EQ(slice(q, qAt, length), qOf(flat, length)) << what;
                    EXPECT_EQ(q[qAt + length], 0xEE) << what << ": the byte after the length is not written";
                    EXPECT_EQ(slice(q, 0, qAt), Bytes(qAt, 0xEE)) << what << ": nor any byte before it";
                }
            }
        }
    }
}

// The window forms follow the finer segment boundaries of windows of 4 KiB blocks against windows
// of one 32 KiB block, and give the XOR of the same bytes laid flat.
TEST(XORWindowTest, FragmentedWindowsGiveTheFlatXOR) {
    constexpr size_t kLength = 70000;
    std::vector<Bytes> bytes;
    std::vector<DataWindow> windows;
    for (uint32_t i = 0; i < 5; ++i) {
        bytes.push_back(patternBytes(kLength, 100 + i));
        // Even windows have 4096-byte blocks and odd ones 32768, and each has its own pane
        // lengths, so the windows of one call rarely end a run at the same byte.
        windows.push_back(fragmentedWindow(randomPanes(kLength, 200 + i), i % 2 ? 32768 : 4096, &bytes[i]));
    }
    Bytes const& d = bytes[0];
    DataWindow& dst = windows[0];
    auto reset = [&] { kovtest::fill(dst, d); };

    EXPECT_EQ(XORWindow(dst, windows[1]), StatusCode(StatusCode::Success));
    EXPECT_EQ(contents(dst), xorOf({&d, &bytes[1]}, kLength));

    reset();
    EXPECT_EQ(dst.XOR(windows[1], windows[2], false), StatusCode(StatusCode::Success));
    EXPECT_EQ(contents(dst), xorOf({&bytes[1], &bytes[2]}, kLength));
    reset();
    EXPECT_EQ(dst.XOR(windows[1], windows[2], true), StatusCode(StatusCode::Success));
    EXPECT_EQ(contents(dst), xorOf({&d, &bytes[1], &bytes[2]}, kLength));

    reset();
    EXPECT_EQ(dst.XOR(windows[1], windows[2], windows[3], false), StatusCode(StatusCode::Success));
    EXPECT_EQ(contents(dst), xorOf({&bytes[1], &bytes[2], &bytes[3]}, kLength));
    reset();
    EXPECT_EQ(dst.XOR(windows[1], windows[2], windows[3], true), StatusCode(StatusCode::Success));
    EXPECT_EQ(contents(dst), xorOf({&d, &bytes[1], &bytes[2], &bytes[3]}, kLength));

    // dst holds d again, yet d is not part of the expected XOR: the list form replaces the old
    // bytes. For count 2, resize drops the third source from the expectation.
    for (unsigned count : {2u, 3u}) {
        reset();
        DataWindow* sources[] = {&windows[2], &windows[3], &windows[4]};
        EXPECT_EQ(dst.XOR(sources, count), StatusCode(StatusCode::Success));
        std::vector<Bytes const*> flat = {&bytes[2], &bytes[3], &bytes[4]};
        flat.resize(count);
        EXPECT_EQ(contents(dst), xorOf(flat, kLength)) << count;
    }

    // A window XORed with itself clears.
    EXPECT_EQ(XORWindow(windows[1], windows[1]), StatusCode(StatusCode::Success));
    EXPECT_EQ(contents(windows[1]), Bytes(kLength, 0));
}

TEST(XORWindowTest, OnlyTwoOrThreeSourcesAndNothingWrittenOtherwise) {
    constexpr size_t kLength = 8192;
    std::vector<DataWindow> sources;
    for (uint32_t i = 0; i < 4; ++i) {
        Bytes const bytes = patternBytes(kLength, i);
        sources.push_back(fragmentedWindow({4096, 4096}, 4096, &bytes));
    }
    DataWindow* list[] = {&sources[0], &sources[1], &sources[2], &sources[3]};
    Bytes const before = patternBytes(kLength, 9);
    DataWindow dst(kLength, 0, kLength);
    kovtest::fill(dst, before);
    for (unsigned count : {1u, 4u}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(XORWindow(dst, list, count), StatusCode(StatusCode::InternalError));
        // The first message comes from the block step, the second from the window walk around it.
        // One pair is expected although each source has two panes, so the walk must stop at its
        // first failure.
        EXPECT_EQ(capturedStdout(), "XORWindow: Unsupported source count for XOR = " + std::to_string(count) +
                                        "\nXORWindow: XOR failed\n");
        EXPECT_EQ(contents(dst), before) << count;
    }

    unsigned char a[128] = {1}, b[128] = {2}, out[128] = {};
    unsigned char* flat[] = {a, b, a, b};
    testing::internal::CaptureStdout();
    // Called directly, the block step reports the count without the window form's closing message.
    EXPECT_EQ(XORBlock(flat, 4, out, 128), StatusCode(StatusCode::InternalError));
    EXPECT_EQ(capturedStdout(), "XORWindow: Unsupported source count for XOR = 4\n");
    EXPECT_EQ(out[0], 0);

    // An empty first source walks nothing: Success, the destination untouched.
    DataWindow empty;
    DataWindow* none[] = {&empty, &sources[1], &sources[2], &sources[3]};
    // The first source sets the length of the walk, so an empty one yields no run. The count is
    // refused in the block step, which is then not reached, and even 4 sources give Success.
    EXPECT_EQ(XORWindow(dst, none, 4), StatusCode(StatusCode::Success));
    EXPECT_EQ(XORWindow(dst, empty), StatusCode(StatusCode::Success));
    EXPECT_EQ(contents(dst), before);
}

TEST(PQWindowTest, PAndQMatchTheFieldArithmetic) {
    constexpr size_t kLength = 20003;  // not a multiple of the vectors
    std::vector<Bytes> bytes;
    std::vector<DataWindow> sources;
    for (uint32_t i = 0; i < 16; ++i) {
        bytes.push_back(patternBytes(kLength, 300 + i));
        sources.push_back(oddTailed(kLength, 400 + i, 4096));
        kovtest::fill(sources.back(), bytes[i]);
    }
    for (unsigned count : {1u, 2u, 4u, 16u}) {
        // P is fragmented with an odd tail and Q is one piece, so the two outputs break into runs
        // at different places.
        DataWindow p = oddTailed(kLength, 7, 32768);
        DataWindow q(kLength, 0, kLength);
        std::vector<DataWindow*> src;
        std::vector<Bytes const*> flat;
        for (unsigned i = 0; i < count; ++i) {
            src.push_back(&sources[i]);
            flat.push_back(&bytes[i]);
        }
        EXPECT_EQ(p.PQ(q, src.data(), count), StatusCode(StatusCode::Success));
        EXPECT_EQ(contents(p), xorOf(flat, kLength)) << count;
        EXPECT_EQ(contents(q), qOf(std::vector<Bytes>(bytes.begin(), bytes.begin() + count), kLength))
            << count;
    }
}

// Data windows of `lines` 4 KiB lines, fragmented, with their bytes.
struct Line {
    // The loops are separate because each later one takes addresses of elements the earlier one
    // added. Merged into one, a push_back could move the elements of bytes or windows and leave
    // the pointers in list dangling.
    Line(unsigned count, unsigned long lines) {
        for (unsigned i = 0; i < count; ++i) {
            bytes.push_back(patternBytes(lines * kStripe, 500 + i));
        }
        for (unsigned i = 0; i < count; ++i) {
            windows.push_back(fragmentedWindow(randomPanes(lines * kStripe, 600 + i), 32768, &bytes[i]));
        }
        for (unsigned i = 0; i < count; ++i) {
            list.push_back(&windows[i]);
        }
    }
    // bytes[i], windows[i] and list[i] belong to the same source. list points into windows, so
    // windows must not grow after construction, and a copied Line would still point at the windows
    // of the one it was copied from.
    std::vector<Bytes> bytes;
    std::vector<DataWindow> windows;
    std::vector<DataWindow*> list;
};

// P and Q of every byte position follow the field arithmetic for the data widths of the
// double-parity kinds, whatever the number of lines, and lines given one at a time get the P and Q
// they get given together.
TEST(XOR2DWindowTest, EachLinesPAndQAreItsOwnBytesAlone) {
    for (unsigned count : {2u, 3u, 4u, 6u, 8u, 16u}) {
        for (unsigned long lines : {1ul, 2ul, 5ul}) {
            std::string const what = std::to_string(count) + " x " + std::to_string(lines);
            Line line(count, lines);
            size_t const length = lines * kStripe;
            DataWindow horizontal = fragmentedWindow(randomPanes(length, 9), 4096);
            DataWindow diagonal(length + 4096, 0, length + 4096);
            // The diagonal window is 4096 bytes longer than the lines need; the 0x77 filler there
            // reveals a write beyond them.
            kovtest::fill(diagonal, Bytes(length + 4096, 0x77));
            // The last argument is 512 here and 4096 in the call for single lines below, and the
            // same P and Q are expected from both.
            EXPECT_EQ(horizontal.XOR2D(diagonal, line.list.data(), count, 512),
                      StatusCode(StatusCode::Success));
            std::vector<Bytes const*> all;
            for (Bytes const& b : line.bytes) {
                all.push_back(&b);
            }
            EXPECT_EQ(contents(horizontal), xorOf(all, length)) << what;
            Bytes const q = contents(diagonal);
            EXPECT_EQ(Bytes(q.begin(), q.begin() + length), qOf(line.bytes, length)) << what;
            EXPECT_EQ(Bytes(q.begin() + length, q.end()), Bytes(4096, 0x77)) << "nothing past the lines";

            // Each line on its own, through views of the same windows.
            for (unsigned long l = 0; l < lines; ++l) {
                std::vector<DataWindow> one;
                std::vector<DataWindow*> list;
                for (DataWindow& w : line.windows) {
                    one.emplace_back(w, l * kStripe, kStripe);
                }
                for (DataWindow& w : one) {
                    list.push_back(&w);
                }
                DataWindow p(kStripe, 0, kStripe), lineQ(kStripe, 0, kStripe);
                EXPECT_EQ(XOR2DWindow(p, lineQ, list.data(), count, 4096), StatusCode(StatusCode::Success));
                EXPECT_EQ(contents(p), slice(contents(horizontal), l * kStripe, kStripe)) << what << " " << l;
                EXPECT_EQ(contents(lineQ), slice(q, l * kStripe, kStripe)) << what << " " << l;
            }
        }
    }
}

TEST(XOR2DWindowTest, NoSourceOrMoreThanSixteenWriteNothing) {
    // Seventeen real windows back the list, so the larger count is refused as a count and no entry
    // is missing.
    Line line(17, 1);
    for (unsigned count : {0u, 17u}) {
        DataWindow horizontal(kStripe, 0, kStripe);
        DataWindow diagonal(kStripe, 0, kStripe);
        Bytes const before = patternBytes(kStripe, 77);
        kovtest::fill(horizontal, before);
        kovtest::fill(diagonal, before);
        testing::internal::CaptureStdout();
        EXPECT_EQ(XOR2DWindow(horizontal, diagonal, line.list.data(), count, 4096),
                  StatusCode(StatusCode::InternalError));
        // The message about the count comes first, then XOR2DWindow's own with the status by name.
        // Both outputs must keep their bytes, so the refusal has to come before the first write.
        EXPECT_EQ(capturedStdout(), "XORWindow: Unsupported source count for XOR = " + std::to_string(count) +
                                        "\nXORWindow: XOR2DWindow failed to generate horizontal parity - "
                                        "StatusCode=StatusCode::InternalError\n");
        EXPECT_EQ(contents(horizontal), before) << count;
        EXPECT_EQ(contents(diagonal), before) << count;
    }
}

TEST(XORPerfTest, TheStatisticIsNeverSampled) {
    std::ostringstream cleared;
    // With only the last flag set nothing is printed; with only the first set the heading appears
    // even though there is nothing to list. XORs done by earlier tests in the same process must
    // not add samples.
    XORPerfInfo(cleared, false, true);
    EXPECT_EQ(cleared.str(), "");
    std::ostringstream shown;
    XORPerfInfo(shown, true, false);
    EXPECT_EQ(shown.str(), "XOR timings:\n(no samples)\n\n");
}

// The console trace's lines without their time stamps.
std::vector<std::string> traceLines(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Cuts after the first colon and space, so the stamp itself must not contain that pair; a
        // line without it is kept whole. The results line ends in a colon with no space after it,
        // so its text survives.
        size_t const stamp = line.find(": ");
        lines.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
    }
    return lines;
}

TEST(XORPerfTest, TheCommandReportsTwoAndThreeSources) {
    testing::internal::CaptureStdout();
    // The extra words must not change the outcome. The heading comes back with the command's
    // result while the measurements go to standard output, which is why both are collected.
    auto const [result, heading] = kovtest::runCommand("xorPerf extra words");
    std::vector<std::string> const lines = traceLines(capturedStdout());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(heading, "\nXOR speed test\n--------------\n");
    // Three lines for each of two runs. The assertion guards the indexing below: two sources fill
    // entries 0 to 2, three sources entries 3 to 5.
    ASSERT_EQ(lines.size(), 6u);
    for (unsigned run = 0; run < 2; ++run) {
        EXPECT_EQ(lines[3 * run], "XOR test results for 50000 XORs of " + std::to_string(run + 2) +
                                      " source buffers of 32768 bytes each:");
        EXPECT_EQ(lines[3 * run + 1].rfind("Total run time = ", 0), 0u) << lines[3 * run + 1];
        std::string const& rate = lines[3 * run + 2];
        ASSERT_EQ(rate.rfind("XOR rate = ", 0), 0u) << rate;
        EXPECT_GT(rate.size(), std::string("XOR rate = MiB/s").size()) << rate;
        // The number starts at 11, right after the prefix, and must run up to the five characters
        // of the unit. For "XOR rate = 900MiB/s" the size is 19 and the first non-digit is at 14,
        // which is 19 - 5.
        EXPECT_EQ(rate.find_first_not_of("0123456789", 11), rate.size() - 5) << rate;
        EXPECT_EQ(rate.substr(rate.size() - 5), "MiB/s");
    }

    testing::internal::CaptureStdout();
    std::ostringstream unused;
    // Four sources are refused by the XOR, so the run must end with the failure line and print no
    // results. The stream passed in stays empty because the messages go to the trace.
    measureXORPerf(4, unused);
    std::vector<std::string> const failed = traceLines(capturedStdout());
    EXPECT_EQ(failed.back(), "XOR test failed, error = StatusCode::InternalError");
    for (std::string const& line : failed) {
        EXPECT_EQ(line.find("XOR test results"), std::string::npos) << line;
    }
    EXPECT_EQ(unused.str(), "");
}

}  // namespace
