// Hexadecimal printers for the managers' dumps: the HexPrint manipulator, and hexDump and byteDump,
// which show memory as 32-bit words or bytes beside its characters. No shared state; the caller
// owns the stream.
#pragma once

#include <concepts>
#include <cstdint>
#include <iosfwd>

// A number in fixed-width hexadecimal: "0x" and 8 digits (narrow: the low 32 bits) or 16 digits.
// Built from an integer, it is narrow when the integer's type has at most 32 bits.
struct HexPrint {
    HexPrint(uint64_t value, bool narrow) : mValue(value), mNarrow(narrow) {}
    template <std::integral Integer>
    HexPrint(Integer value) : mValue(static_cast<uint64_t>(value)), mNarrow(sizeof(Integer) <= 4) {}

    uint64_t mValue;
    bool mNarrow;
};

// Leaves the stream in decimal, right-adjusted and with fill '0'.
std::ostream& operator<<(std::ostream& os, HexPrint const& hex);

// The len / 4 whole 32-bit words at data (4-byte aligned), 8 to a line after the line's byte offset,
// then " |" and the line's 32 bytes as characters ('.' for unprintable ones, blanks past len) and
// "|". Nothing for len below 4. Each line is flushed; the stream is left in decimal.
void hexDump(unsigned char* data, unsigned long len, std::ostream& os);

// "all values in hex", then 16 bytes to a line after an 8-digit offset, each byte as 2 digits and a
// blank, then the same bytes as characters. Leaves the stream in hexadecimal with fill '0'.
void byteDump(void const* data, unsigned long len, std::ostream& os);
