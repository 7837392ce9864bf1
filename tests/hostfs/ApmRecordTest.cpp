/*
 * Checks how a 512-byte Apple partition map sector is read, built and printed, with no disk
 * involved. A sector is filled byte by byte in big-endian order and then viewed as a record, so a
 * wrong offset or byte order shows up as a wrong answer from a query. One test goes the other way
 * and reads the raw bytes of a free-space record made by its constructor. The tests share no
 * state, so their order does not matter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "HostTables.h"
#include "hostfs/ApmRecord.h"

using hosttables::PutBe;
using hosttables::Sector;
using hosttables::ViewOf;
using testing::HasSubstr;

namespace {

uint32_t be(uint8_t const* at) {
    // Each high byte is widened before its shift: promoted to int, a byte of 0x80 or more shifted
    // by 24 would run into the sign bit.
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}

// A map entry of a type text written over the whole 32-byte field (no zero when it fills it).
Sector entrySector(char const* type, uint32_t status = 0, uint32_t mapBlocks = 4, uint32_t first = 64,
                   uint32_t count = 100) {
    Sector sector{};
    sector[0] = 'P';
    sector[1] = 'M';
    PutBe(sector.data() + 4, 4, mapBlocks);
    PutBe(sector.data() + 8, 4, first);
    PutBe(sector.data() + 12, 4, count);
    std::memcpy(sector.data() + 16, "name", 4);
    // The copy stops at 32 bytes, so a longer text fills bytes 48 to 79 and leaves no terminator
    // inside the field. Shorter texts end at a zero because the sector starts out zeroed.
    std::memcpy(sector.data() + 48, type, std::min<size_t>(std::strlen(type), 32));
    PutBe(sector.data() + 88, 4, status);
    return sector;
}

}  // namespace

TEST(ApmRecords, SignaturesTellTheDriverDescriptorFromAMapEntry) {
    Sector er{};
    er[0] = 'E';
    er[1] = 'R';
    Sector const pm = entrySector("Apple_HFS");
    EXPECT_TRUE(ViewOf<AppleDeviceDescriptor>(er).IsFormatted());
    EXPECT_FALSE(ViewOf<AppleDeviceDescriptor>(pm).IsFormatted());
    EXPECT_TRUE(ViewOf<ApmRecord>(pm).IsFormatted());
    EXPECT_FALSE(ViewOf<ApmRecord>(er).IsFormatted());
}

TEST(ApmRecords, StatusBitsComeFromTheFieldsLastByte) {
    // The status is big-endian at byte 88, so its low byte lands at 91. There 3 gives valid and
    // allocated, and 4 gives in use alone; 0x03000000 puts its 3 in byte 88, where it must count
    // for nothing.
    struct Case {
        uint32_t status;
        bool valid, allocated, inUse;
    } const cases[] = {
        {0, false, false, false},
        {3, true, true, false},
        {7, true, true, true},
        {0x7F, true, true, true},
        {0x03000000, false, false, false},
        {4, false, false, true},
    };
    for (Case const& c : cases) {
        // Held by value, because the sector it is viewed in is a temporary that ends with this
        // statement.
        ApmRecord const entry = ViewOf<ApmRecord>(entrySector("Apple_HFS", c.status));
        EXPECT_EQ(entry.IsValidEntry(), c.valid) << c.status;
        EXPECT_EQ(entry.IsPartitionAllocated(), c.allocated) << c.status;
        EXPECT_EQ(entry.IsPartitionInUse(), c.inUse) << c.status;
    }
}

TEST(ApmRecords, TypeTextsMatchExactlyWithinTheirField) {
    // Near misses surround the two HFS names: a letter short, a letter more, lower case. The last
    // text is cut to its field, so the display has to stop after 32 characters.
    struct Case {
        char const* type;
        bool map, hfs, free;
        char const* display;
    } const cases[] = {
        {"Apple_partition_map", true, false, false, "unknown or system type (Apple_partition_map)"},
        {"Apple_HFS", false, true, false, "HFS+"},
        {"Apple_HFSX", false, true, false, "HFSX"},
        {"Apple_Free", false, false, true, "unknown or system type (Apple_Free)"},
        {"Apple_HFSY", false, false, false, "unknown or system type (Apple_HFSY)"},
        {"Apple_HFSXY", false, false, false, "unknown or system type (Apple_HFSXY)"},
        {"apple_hfs", false, false, false, "unknown or system type (apple_hfs)"},
        {"Apple_HF", false, false, false, "unknown or system type (Apple_HF)"},
        {"Apple_HFSAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false, false, false,
         "unknown or system type (Apple_HFSAAAAAAAAAAAAAAAAAAAAAAA)"},
    };
    for (Case const& c : cases) {
        ApmRecord const entry = ViewOf<ApmRecord>(entrySector(c.type));
        EXPECT_EQ(entry.HasApmFormat(), c.map) << c.type;
        EXPECT_EQ(entry.HasHfsFormat(), c.hfs) << c.type;
        EXPECT_EQ(entry.IsFreeSpace(), c.free) << c.type;
        EXPECT_EQ(entry.GetPartitionType(), c.hfs ? PartitionType_HfsPlus : PartitionType_Other) << c.type;
        std::ostringstream display;
        entry.DisplayPartitionType(display);
        EXPECT_EQ(display.str(), c.display);
    }
}

TEST(ApmRecords, EntryNumbersAreLbasLessOneAndAFreeSpaceEntryKeepsTheLow32Bits) {
    EXPECT_EQ(ApmRecord::GetPartitionNum(1), 0u);
    EXPECT_EQ(ApmRecord::GetPartitionNum(63), 62u);
    EXPECT_EQ(ApmRecord::GetLba(0), 1u);
    EXPECT_EQ(ApmRecord::GetLba(62), 63u);

    // A start of 2^32 + 16 does not fit the 32-bit field at byte 8, so 16 is what remains.
    ApmRecord const free((1ull << 32) + 16, 16);
    uint8_t bytes[512];
    std::memcpy(bytes, &free, sizeof bytes);
    EXPECT_EQ(be(bytes + 8), 16u);
    EXPECT_EQ(be(bytes + 12), 16u);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(bytes + 48)), "Apple_Free");
    EXPECT_TRUE(free.IsFreeSpace());
    EXPECT_EQ(be(bytes + 88), 0u);
    EXPECT_EQ(be(bytes + 4), 0u);
    EXPECT_FALSE(free.IsFormatted()) << "no signature";
}

TEST(ApmRecords, DumpPrintsOneFieldPerLineAndRestoresTheStream) {
    std::ostringstream out;
    // Hex is set beforehand to show two things: Dump still prints 64 and 100 in decimal, and the
    // 255 written afterwards comes out as ff.
    out << std::hex;
    ViewOf<ApmRecord>(entrySector("Apple_HFS", 3, 4, 64, 100)).Dump(out);
    out << 255;
    // Labels are padded to 30 columns and values right-aligned in 33, so "signature " gets 20
    // spaces and PM has 31 before it. A label over 30 characters would make the unsigned
    // subtraction wrap.
    auto row = [](std::string const& label, std::string const& value) {
        return label + std::string(30 - label.size(), ' ') + std::string(33 - value.size(), ' ') + value +
               "\n";
    };
    EXPECT_EQ(out.str(), row("signature ", "PM") + row("blocks in map ", "4") +
                             row("start of partition ", "64") + row("num blocks in partition ", "100") +
                             row("name ", "name") + row("type ", "Apple_HFS") +
                             row("status valid flag ", "1") + row("status allocated flag ", "1") +
                             row("status in use flag ", "0") + "ff");
}
