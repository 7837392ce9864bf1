// Windows with chosen layouts over known bytes, for the buffer and parity tests: the same bytes can
// be laid flat or cut into panes over many stores, so a result can be checked against a flat
// computation.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "util/DataStore.h"
#include "util/DataWindow.h"

namespace kovtest {

using Bytes = std::vector<uint8_t>;

// n bytes that differ from those of any other seed.
inline Bytes patternBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b) {
        c = static_cast<uint8_t>(rng());
    }
    return b;
}

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1, bit by bit.
inline uint8_t gfMul(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    while (b != 0) {
        if (b & 1) {
            product ^= a;
        }
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
        b >>= 1;
    }
    return product;
}

// The Q parity of the sources' first `length` bytes: the sum of 2^i times source i.
inline Bytes qOf(std::vector<Bytes> const& sources, size_t length) {
    Bytes q(length, 0);
    uint8_t coefficient = 1;
    for (Bytes const& source : sources) {
        for (size_t i = 0; i < length; ++i) {
            q[i] ^= gfMul(coefficient, source[i]);
        }
        coefficient = gfMul(coefficient, 2);
    }
    return q;
}

// The window's bytes, read flat.
inline Bytes contents(DataWindow& window) {
    Bytes b(window.GetLength());
    DataBuffer buffer{static_cast<uint32_t>(b.size()), b.data()};
    EXPECT_EQ(window.Read(buffer), StatusCode::Success);
    return b;
}

inline void fill(DataWindow& window, Bytes const& bytes) {
    DataBuffer buffer{static_cast<uint32_t>(bytes.size()), const_cast<uint8_t*>(bytes.data())};
    EXPECT_EQ(window.Write(buffer), StatusCode::Success);
}

// A window whose i-th pane has paneLengths[i] bytes, each pane over a new store of blockSize-byte
// blocks at an offset inside it (so panes start inside blocks and cross block boundaries). The
// window holds the stores' only references. Filled with `bytes` when given.
inline DataWindow fragmentedWindow(std::vector<unsigned long> const& paneLengths, unsigned long blockSize,
                                   Bytes const* bytes = nullptr) {
    DataWindow window;
    unsigned long skew = 0;
    for (unsigned long length : paneLengths) {
        skew = (skew + 1028) % blockSize;  // a multiple of 4, different for each pane
        unsigned long const blocks = (skew + length) / blockSize + 1;
        auto* store = new DataStore(blocks, blockSize);
        window.add(*store, skew, length);
        store->DecRef();
    }
    if (bytes != nullptr) {
        fill(window, *bytes);
    }
    return window;
}

// Pane lengths (multiples of 4) that add up to total, cut at random.
inline std::vector<unsigned long> randomPanes(unsigned long total, uint32_t seed, unsigned long most = 9000) {
    std::mt19937 rng(seed);
    std::vector<unsigned long> panes;
    while (total > 0) {
        unsigned long length = std::min<unsigned long>(total, 4 * (1 + rng() % (most / 4)));
        panes.push_back(length);
        total -= length;
    }
    return panes;
}

// The segment lengths of a walk from begin() to end().
inline std::vector<unsigned long> segmentLengths(DataWindow& window) {
    std::vector<unsigned long> lengths;
    unsigned char* p;
    unsigned long len;
    DataWindow::iterator const end = window.end();
    for (DataWindow::iterator it = window.begin(p, len); !(it == end); it.GetNext(p, len)) {
        lengths.push_back(len);
    }
    return lengths;
}

}  // namespace kovtest
