/*
 * Tests the fixed-endian integer fields by comparing their raw memory with their host values in
 * both directions. Two helpers copy bytes into a field and out of it, so the stored order is
 * examined without going through the field's own conversions. A packed record then shows that
 * fields of mixed width and order can sit side by side, and the last test covers stream output.
 */
#include "util/ByteOrder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

namespace {

// The byte list must be exactly as long as the field, since the copy takes the field's size and
// not the list's.
template <typename Field>
Field fromBytes(std::vector<uint8_t> const& bytes) {
    Field field;
    EXPECT_EQ(bytes.size(), sizeof field);
    std::memcpy(&field, bytes.data(), sizeof field);
    return field;
}

template <typename Field>
std::vector<uint8_t> bytesOf(Field const& field) {
    std::vector<uint8_t> bytes(sizeof field);
    std::memcpy(bytes.data(), &field, sizeof field);
    return bytes;
}

template <typename Field>
std::string printed(Field const& field) {
    std::ostringstream out;
    out << field;
    return out.str();
}

// A record laid out from these fields has no padding and no alignment.
struct Record {
    uint8_t tag;
    BE16 a;
    LE32 b;
    BE64 c;
    LE64 d;
    BE32 e;
    LE16 f;
};
// The sizes add up to 29 bytes, so any padding would break the build here rather than shift the
// offsets in the record test.
static_assert(sizeof(Record) == 1 + 2 + 4 + 8 + 8 + 4 + 2 && alignof(Record) == 1);

}  // namespace

TEST(ByteOrder, StoredBytesGiveTheirHostValues) {
    std::vector<uint8_t> const four = {0x12, 0x34, 0x56, 0x78};
    std::vector<uint8_t> const eight = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02};
    // The same four bytes read as 0x12345678 in big-endian order and as 0x78563412 in
    // little-endian order; the expected texts are those numbers in decimal.
    EXPECT_EQ(printed(fromBytes<BE32>(four)), "305419896");
    EXPECT_EQ(printed(fromBytes<LE32>(four)), "2018915346");
    // The high word is 1 and the low word 2, giving 2^32 + 2.
    EXPECT_EQ(printed(fromBytes<BE64>(eight)), "4294967298");
    EXPECT_EQ(uint64_t(fromBytes<LE64>(eight)), 0x0200000001000000u);
    EXPECT_EQ(uint16_t(fromBytes<BE16>({0x12, 0x34})), 0x1234u);
    EXPECT_EQ(uint16_t(fromBytes<LE16>({0x12, 0x34})), 0x3412u);
    // The top bit is a value bit, not a sign.
    EXPECT_EQ(printed(fromBytes<BE16>({0xFF, 0xFE})), "65534");
    EXPECT_EQ(printed(fromBytes<LE64>(std::vector<uint8_t>(8, 0xFF))), "18446744073709551615");
}

TEST(ByteOrder, HostValuesAreStoredInTheFieldsOrder) {
    EXPECT_EQ(bytesOf(BE32(0x12345678)), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(bytesOf(LE32(0x12345678)), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(bytesOf(BE64(0x0102030405060708)), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(bytesOf(LE64(0x0102030405060708)), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(bytesOf(BE16(0xABCD)), (std::vector<uint8_t>{0xAB, 0xCD}));
    EXPECT_EQ(bytesOf(LE16(0xABCD)), (std::vector<uint8_t>{0xCD, 0xAB}));
    // A default-constructed field holds zero rather than indeterminate bytes.
    EXPECT_EQ(bytesOf(LE32()), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(ByteOrder, PackedRecordFieldsReadAndWriteInPlace) {
    Record r;
    r.tag = 0xEE;
    r.a = 0x0102;
    r.b = 0x03040506;
    r.c = 0x0708090A0B0C0D0E;
    r.d = 0x1112131415161718;
    r.e = 0x21222324;
    r.f = 0x3132;
    // The tag is at offset 0, then a at 1, b at 3, c at 7, d at 15, e at 23 and f at 27; the
    // little-endian b, d and f appear with their bytes reversed.
    std::vector<uint8_t> const expected = {0xEE, 0x01, 0x02, 0x06, 0x05, 0x04, 0x03, 0x07, 0x08, 0x09,
                                           0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x18, 0x17, 0x16, 0x15, 0x14,
                                           0x13, 0x12, 0x11, 0x21, 0x22, 0x23, 0x24, 0x32, 0x31};
    EXPECT_EQ(bytesOf(r), expected);
    Record copy;
    std::memcpy(&copy, expected.data(), sizeof copy);
    EXPECT_EQ(uint64_t(copy.c), 0x0708090A0B0C0D0Eu);
    EXPECT_EQ(uint16_t(copy.f), 0x3132u);
}

TEST(ByteOrder, PrintersUseTheStreamsFormat) {
    std::ostringstream out;
    // The hex flag is set once and holds for all three fields, which print without a prefix or
    // leading zeros.
    out << std::hex << BE32(0xCAFE) << " " << LE16(0x1F) << " " << BE64(0x123456789A);
    EXPECT_EQ(out.str(), "cafe 1f 123456789a");
}
