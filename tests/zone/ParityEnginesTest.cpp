/*
 * Checks the parity engine and the DataWindow code around it against byte-by-byte arithmetic on
 * flat buffers. The window tests lay known patterns into windows, often split into panes of uneven
 * length, run an operation and compare contents() with what the local helpers compute from the
 * same patterns. The stripe tests also check where panes are cut and how many references a store
 * holds. One test calls the engine directly through os::syscall for its refusals and errno values.
 */
#include "zone/ParityEngines.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Syscalls.h"
#include "support/WindowFixtures.h"

namespace {

using kovtest::Bytes;
using kovtest::contents;
using kovtest::fragmentedWindow;
using kovtest::patternBytes;
using kovtest::randomPanes;
using Lengths = std::vector<unsigned long>;

constexpr unsigned long kStripe = 4096;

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

// The accumulator starts at zero, the neutral value of XOR, so a single source comes back
// unchanged and a source listed twice cancels out. Each source must hold at least length bytes.
Bytes xorOf(std::vector<Bytes const*> const& sources, size_t length) {
    Bytes result(length, 0);
    for (Bytes const* source : sources) {
        for (size_t i = 0; i < length; ++i) {
            result[i] ^= (*source)[i];
        }
    }
    return result;
}

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1, bit by bit.
uint8_t gfMul(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    while (b != 0) {
        if (b & 1) {
            product ^= a;
        }
        // Doubles a. When its top bit is set the shift leaves eight bits, and XOR with 0x1D, the
        // low byte of the polynomial, brings the result back into the field. For a = 0x80 and b =
        // 2 the first pass turns a into 0x1D, the second adds it, and the product is 0x1D.
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
        b >>= 1;
    }
    return product;
}

// Q weights source i by 2 to the power i before XORing, so unlike P it depends on the order of the
// sources.
Bytes qOf(std::vector<Bytes> const& sources, size_t length) {
    Bytes q(length, 0);
    uint8_t coefficient = 1;
    for (Bytes const& source : sources) {
        for (size_t i = 0; i < length; ++i) {
            q[i] ^= gfMul(coefficient, source[i]);
        }
        // The weights run 1, 2, 4 up to 128 for the first eight sources; the ninth gets 0x1D
        // because doubling 128 wraps through the polynomial.
        coefficient = gfMul(coefficient, 2);
    }
    return q;
}

// A fragmented window of `length` bytes whose last 3 bytes sit in a store of their own, so runs
// end off the engine's word.
DataWindow oddTailed(size_t length, uint32_t seed, unsigned long blockSize) {
    DataWindow window = fragmentedWindow(randomPanes(length - 3, seed), blockSize);
    auto* tail = new DataStore(1, 512);
    window.add(*tail, 100, 3);
    tail->DecRef();
    return window;
}

TEST(StripeWindowsTest, UnitsGoRoundRobinFromTheFirstWindow) {
    Bytes const bytes = patternBytes(24576, 1);
    DataWindow source(24576, 0, 24576);
    kovtest::fill(source, bytes);
    std::vector<DataWindow> windows(3);
    source.buildStripeWindows(0, 4096, 6, windows, 3, 1);

    // Unit u lands in window (1 + u) % 3, as the last argument makes window 1 the first to be
    // served. Units 0 to 5 thus go to windows 1, 2, 0, 1, 2, 0, and each row lists one window's
    // units in order.
    int const units[3][2] = {{2, 5}, {0, 3}, {1, 4}};
    for (int w = 0; w < 3; ++w) {
        Bytes expected = slice(bytes, units[w][0] * 4096, 4096);
        append(expected, slice(bytes, units[w][1] * 4096, 4096));
        EXPECT_EQ(contents(windows[w]), expected) << w;
        EXPECT_EQ(paneLengths(windows[w]), (Lengths{4096, 4096})) << w;
        EXPECT_EQ(windows[w].mNumPanes, 2u);
    }
    EXPECT_EQ(source.mPaneList.begin()->pStore->mRefCount, 7);  // one per piece, one for the source
}

TEST(StripeWindowsTest, PiecesAreCutAtPaneBoundaries) {
    Bytes const bytes = patternBytes(12288, 2);
    DataWindow source = fragmentedWindow({6000, 4096, 2192}, 8192, &bytes);
    DataWindow::DataPane& second = *std::next(source.mPaneList.begin());

    // The unit at 4096 straddles the first pane boundary.
    std::vector<DataWindow> windows(2);
    source.buildStripeWindows(0, 4096, 3, windows, 2, 0);
    // Pane boundaries lie at 6000 and 10096. The unit at 4096 takes 1904 bytes up to 6000 and 2192
    // after it; the unit at 8192 takes 1904 bytes up to 10096 and then the last 2192.
    EXPECT_EQ(paneLengths(windows[0]), (Lengths{4096, 1904, 2192}));
    EXPECT_EQ(paneLengths(windows[1]), (Lengths{1904, 2192}));
    EXPECT_EQ(contents(windows[1]), slice(bytes, 4096, 4096));

    // An offset that ends exactly at a pane boundary starts at the next pane's first byte.
    std::vector<DataWindow> more(1);
    source.buildStripeWindows(6000, 4096, 1, more, 1, 0);
    // One pane means no empty piece was left from the pane that ends at 6000. The assertion stops
    // the test on failure because the next lines read the first pane.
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
    // Four sources go with three destinations. Line n goes to destination n % 3, and within a line
    // the blocks follow source order; the fourth source contributes nothing.
    DataWindow::buildXOR2DWindows(kStripe, src, dest, 4);

    for (unsigned long t = 0; t < 3; ++t) {
        Bytes expected;
        for (unsigned long line = t; line < kLines; line += 3) {
            for (int s = 0; s < 3; ++s) {
                append(expected, slice(bytes[s], line * kStripe, kStripe));
            }
        }
        // Each destination gets a third of the lines but three blocks from each, 4 * 3 = 12
        // stripes, so it is as long as the whole lines of one source.
        EXPECT_EQ(dests[t].GetLength(), 12 * kStripe) << t;
        EXPECT_EQ(contents(dests[t]), expected) << t;
    }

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
    // Both masks are globals, so they are cleared before the checks to keep the tests that follow
    // quiet.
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
    testing::internal::CaptureStdout();
    DataWindow quiet;
    DataWindow* quietDest[1] = {&quiet};
    DataWindow::buildXOR2DWindows(512, src, quietDest, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    debugLevel = 0;
}

// The XOR forms on fragmented windows give the XOR of the same bytes laid flat.
TEST(XORWindowTest, FragmentedWindowsGiveTheFlatXOR) {
    constexpr size_t kLength = 70000;
    std::vector<Bytes> bytes;
    std::vector<DataWindow> windows;
    for (uint32_t i = 0; i < 17; ++i) {
        bytes.push_back(patternBytes(kLength, 100 + i));
        windows.push_back(fragmentedWindow(randomPanes(kLength, 200 + i), i % 2 ? 32768 : 4096, &bytes[i]));
    }
    Bytes const& d = bytes[0];
    DataWindow& dst = windows[0];
    auto reset = [&] { kovtest::fill(dst, d); };

    EXPECT_EQ(XORWindow(dst, windows[1]), StatusCode(StatusCode::Success));
    EXPECT_EQ(contents(dst), xorOf({&d, &bytes[1]}, kLength));

    reset();
    // The flag decides whether dst's old bytes take part: false replaces them with the XOR of the
    // sources, true XORs the sources into them.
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

    // There is no reset between passes: the list form ignores what dst held, and leftovers from
    // the previous pass would show up in the comparison if it did not.
    for (unsigned count : {1u, 5u, 16u}) {
        std::vector<DataWindow*> sources;
        std::vector<Bytes const*> flat;
        for (unsigned i = 1; i <= count; ++i) {
            sources.push_back(&windows[i]);
            flat.push_back(&bytes[i]);
        }
        EXPECT_EQ(dst.XOR(sources.data(), count), StatusCode(StatusCode::Success));
        EXPECT_EQ(contents(dst), xorOf(flat, kLength)) << count;
    }

    // A window XORed with itself clears.
    EXPECT_EQ(XORWindow(windows[5], windows[5]), StatusCode(StatusCode::Success));
    EXPECT_EQ(contents(windows[5]), Bytes(kLength, 0));
}

TEST(PQWindowTest, PAndQMatchTheFieldArithmetic) {
    constexpr size_t kLength = 20003;  // not a multiple of the engine's word
    std::vector<Bytes> bytes;
    std::vector<DataWindow> sources;
    for (uint32_t i = 0; i < 16; ++i) {
        bytes.push_back(patternBytes(kLength, 300 + i));
        // Each window has its own seed, so pane boundaries differ from source to source. oddTailed
        // takes no pattern, so fill writes it afterwards.
        sources.push_back(oddTailed(kLength, 400 + i, 4096));
        kovtest::fill(sources.back(), bytes[i]);
    }
    for (unsigned count : {1u, 2u, 4u, 16u}) {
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

TEST(PQWindowTest, TheEngineRefusesBadArguments) {
    unsigned char a[8] = {}, p[8], q[8];
    // Seventeen valid pointers, so a count of 17 is refused for the count itself and not for a
    // null entry.
    unsigned char const* sources[17] = {};
    for (auto& s : sources) {
        s = a;
    }
    struct Case {
        void const* sources;
        unsigned count;
        void* p;
        void* q;
        int error;
    };
    Case const cases[] = {
        {nullptr, 1, p, q, EFAULT},       {sources, 0, p, q, EINVAL},       {sources, 17, p, q, EINVAL},
        {sources, 1, nullptr, q, EFAULT}, {sources, 1, p, nullptr, EFAULT},
    };
    for (Case const& c : cases) {
        // Clearing errno keeps the previous case's value from passing for this one's.
        errno = 0;
        EXPECT_EQ(os::syscall(sysno::kParityPQ, c.sources, c.count, c.p, c.q, 8), -1);
        EXPECT_EQ(errno, c.error);
    }
    // A null inside the list is refused just as a null list is. The XOR call takes the destination
    // first, then sources, count and length, while the PQ call starts with the sources.
    unsigned char const* withNull[2] = {a, nullptr};
    errno = 0;
    EXPECT_EQ(os::syscall(sysno::kParityXor, p, withNull, 2, 8), -1);
    EXPECT_EQ(errno, EFAULT);

    // The chained XOR may write over one of its sources.
    unsigned char x[5] = {1, 2, 3, 4, 5}, y[5] = {1, 1, 1, 1, 1};
    unsigned char const* pair[2] = {x, y};
    // Destination and first source are the same array: 1 ^ 1 = 0, 2 ^ 1 = 3, 3 ^ 1 = 2, 4 ^ 1 = 5,
    // 5 ^ 1 = 4.
    EXPECT_EQ(os::syscall(sysno::kParityXor, x, pair, 2, 5), 0);
    EXPECT_EQ(Bytes(x, x + 5), (Bytes{0, 3, 2, 5, 4}));
}

TEST(XOR2DWindowTest, HorizontalAndDiagonalParity) {
    constexpr unsigned kCount = 3;
    constexpr unsigned long kLines = 12;
    constexpr size_t kLength = kLines * kStripe;
    std::vector<Bytes> bytes;
    std::vector<DataWindow> sources;
    DataWindow* src[kCount];
    for (unsigned i = 0; i < kCount; ++i) {
        bytes.push_back(patternBytes(kLength, 500 + i));
        sources.push_back(fragmentedWindow(randomPanes(kLength, 600 + i), 32768, &bytes[i]));
    }
    // Addresses are taken once sources has stopped growing, since push_back may move its elements.
    for (unsigned i = 0; i < kCount; ++i) {
        src[i] = &sources[i];
    }
    DataWindow horizontal = fragmentedWindow(randomPanes(kLength, 9), 4096);
    DataWindow diagonal(kLength, 0, kLength);
    EXPECT_EQ(horizontal.XOR2D(diagonal, src, kCount, 512), StatusCode(StatusCode::Success));

    EXPECT_EQ(contents(horizontal), xorOf({&bytes[0], &bytes[1], &bytes[2]}, kLength));
    // Diagonal window t holds lines t, t + 3, ... of the data sources, three blocks a line.
    std::vector<Bytes> diagonals(kCount);
    for (unsigned long line = 0; line < kLines; ++line) {
        for (unsigned s = 0; s < kCount; ++s) {
            append(diagonals[line % kCount], slice(bytes[s], line * kStripe, kStripe));
        }
    }
    EXPECT_EQ(contents(diagonal), xorOf({&diagonals[0], &diagonals[1], &diagonals[2]}, kLength));
}

}  // namespace
