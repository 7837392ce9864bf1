// Fields of on-disk records in the byte order their format prescribes, whatever the processor's, and
// with no alignment requirement: a record is a packed sequence of these, read and written in place.
// Plain values, passed like integers; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

namespace byte_order {

// Holds the N bytes of a field and assembles its host value byte by byte, least significant byte
// first when LittleEndian, most significant first otherwise.
template <typename Value, bool LittleEndian>
class Field {
  public:
    static constexpr std::size_t kSize = sizeof(Value);

    constexpr Field() = default;
    constexpr Field(Value value) {
        for (std::size_t i = 0; i < kSize; ++i) {
            mBytes[position(i)] = static_cast<uint8_t>(value >> (8 * i));
        }
    }
    constexpr operator Value() const {
        Value value = 0;
        for (std::size_t i = 0; i < kSize; ++i) {
            value |= static_cast<Value>(mBytes[position(i)]) << (8 * i);
        }
        return value;
    }

  private:
    // Where the byte of significance i (0 least) is stored.
    static constexpr std::size_t position(std::size_t i) { return LittleEndian ? i : kSize - 1 - i; }

    uint8_t mBytes[kSize] = {};
};

// The printers write the host value with the stream's current formatting.
template <typename Value, bool LittleEndian>
std::ostream& operator<<(std::ostream& os, Field<Value, LittleEndian> const& field) {
    return os << static_cast<Value>(field);
}

}  // namespace byte_order

struct LE16 : byte_order::Field<uint16_t, true> {
    using Field::Field;
};
struct LE32 : byte_order::Field<uint32_t, true> {
    using Field::Field;
};
struct LE64 : byte_order::Field<uint64_t, true> {
    using Field::Field;
};
struct BE16 : byte_order::Field<uint16_t, false> {
    using Field::Field;
};
struct BE32 : byte_order::Field<uint32_t, false> {
    using Field::Field;
};
struct BE64 : byte_order::Field<uint64_t, false> {
    using Field::Field;
};

static_assert(sizeof(LE16) == 2 && alignof(LE16) == 1);
static_assert(sizeof(LE32) == 4 && alignof(LE32) == 1);
static_assert(sizeof(LE64) == 8 && alignof(LE64) == 1);
static_assert(sizeof(BE16) == 2 && alignof(BE16) == 1);
static_assert(sizeof(BE32) == 4 && alignof(BE32) == 1);
static_assert(sizeof(BE64) == 8 && alignof(BE64) == 1);
