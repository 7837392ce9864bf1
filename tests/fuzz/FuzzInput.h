// What the fuzz targets share: a reader over the fuzzer's bytes (fields little-endian, zeros past
// the end, so any input decodes) and a check that aborts, so that libFuzzer reports the input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace kovfuzz {

class Input {
  public:
    Input(uint8_t const* data, size_t size) : mData(data), mSize(size) {}

    size_t Left() const { return mSize - mAt; }
    bool Empty() const { return mAt == mSize; }

    uint64_t Le(size_t width) {
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i) {
            value |= uint64_t(mAt < mSize ? mData[mAt++] : 0) << (8 * i);
        }
        return value;
    }
    uint8_t U8() { return uint8_t(Le(1)); }
    uint32_t U32() { return uint32_t(Le(4)); }
    uint64_t U64() { return Le(8); }

    // The next `count` bytes, zeros where the input ends.
    std::vector<uint8_t> Bytes(size_t count) {
        std::vector<uint8_t> bytes(count);
        size_t const have = std::min(count, Left());
        if (have != 0) {
            std::memcpy(bytes.data(), mData + mAt, have);
        }
        mAt += have;
        return bytes;
    }
    std::vector<uint8_t> Rest() { return Bytes(Left()); }

  private:
    uint8_t const* mData;
    size_t mSize;
    size_t mAt = 0;
};

// A view over a heap block of exactly its size, so a read past it is a sanitizer report.
template <class View>
std::unique_ptr<View> HeapView(std::vector<uint8_t> const& bytes) {
    auto view = std::make_unique<View>();
    if (!bytes.empty()) {
        std::memcpy(view->Address(), bytes.data(), std::min(bytes.size(), sizeof(View)));
    }
    return view;
}

[[noreturn]] inline void Fail(char const* what, char const* file, int line) {
    std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", file, line, what);
    std::abort();
}

}  // namespace kovfuzz

#define FUZZ_CHECK(cond)                                \
    do {                                                \
        if (!(cond)) {                                  \
            ::kovfuzz::Fail(#cond, __FILE__, __LINE__); \
        }                                               \
    } while (0)
