/*
 * Formats numbers and memory as fixed-width hexadecimal text. hexDump sends its offsets and words
 * through the HexPrint operator, which returns the stream to decimal after each value; byteDump
 * sets hexadecimal once and formats its bytes itself. Both show characters through the same
 * printable filter.
 */
#include "util/HexPrint.h"

#include <cstring>
#include <iomanip>
#include <ostream>

namespace {

char printable(unsigned char c) {
    return c >= 32 && c <= 126 ? static_cast<char>(c) : '.';
}

}  // namespace

std::ostream& operator<<(std::ostream& os, HexPrint const& hex) {
    // With showbase on, the stream would count a prefix of its own within the width: 0x12 would
    // come out as 0x00000x12.
    os.unsetf(std::ios::showbase);
    os.setf(std::ios::right, std::ios::adjustfield);
    os << "0x" << std::hex << std::setfill('0');
    if (hex.mNarrow) {
        // A width lasts for one output only, so it is set again for each number, while fill and
        // base persist.
        os << std::setw(8) << static_cast<uint32_t>(hex.mValue);
    } else {
        os << std::setw(16) << hex.mValue;
    }
    return os << std::dec;
}

void hexDump(unsigned char* data, unsigned long len, std::ostream& os) {
    constexpr unsigned long kWordsPerLine = 8;
    constexpr unsigned long kBytesPerLine = 4 * kWordsPerLine;
    os.unsetf(std::ios::showbase);
    os.setf(std::ios::right, std::ios::adjustfield);
    unsigned long const words = len / 4;
    for (unsigned long w = 0; w < words; w += kWordsPerLine) {
        os << HexPrint(static_cast<uint32_t>(w * 4)) << ": ";
        for (unsigned long i = w; i < w + kWordsPerLine; ++i) {
            if (i < words) {
                uint32_t word;
                // Copies the word in the machine's own byte order.
                std::memcpy(&word, data + 4 * i, sizeof word);
                os << HexPrint(word) << " ";
            } else {
                // Eleven blanks, the width of "0x", 8 digits and a blank, keep the character
                // column aligned on a short last line.
                os << "           ";
            }
        }
        os << " |";
        for (unsigned long b = w * 4; b < w * 4 + kBytesPerLine; ++b) {
            // Tested against len, not words: with len 38 the second line has one word but the
            // characters of bytes 32 to 37.
            os << (b < len ? printable(data[b]) : ' ');
        }
        os << "|" << std::dec << std::endl;
    }
}

void byteDump(void const* data, unsigned long len, std::ostream& os) {
    constexpr unsigned long kBytesPerLine = 16;
    auto const* bytes = static_cast<unsigned char const*>(data);
    os.unsetf(std::ios::showbase);
    os << std::hex << std::setfill('0') << "all values in hex\n";
    for (unsigned long o = 0; o < len; o += kBytesPerLine) {
        unsigned long const end = o + kBytesPerLine < len ? o + kBytesPerLine : len;
        os << std::setw(8) << o << ": ";
        for (unsigned long b = o; b < end; ++b) {
            // Without the cast the stream would write the byte as a character instead of a number.
            os << std::setw(2) << static_cast<unsigned>(bytes[b]) << " ";
        }
        for (unsigned long b = o; b < end; ++b) {
            os << printable(bytes[b]);
        }
        os << "\n";
    }
}
